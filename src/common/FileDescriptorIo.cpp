/*
 * Gives file descriptor calls one shape on Windows and POSIX, chosen at compile time. The read and
 * write wrappers make one system call each and pass its result on, so short counts and interrupted
 * calls are the caller's to handle by looping.
 */
#include "common/FileDescriptorIo.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>

namespace corvane::FileDescriptorIo {

#ifdef _WIN32

namespace {
// The runtime's calls take an unsigned int count.
unsigned int chunk(std::size_t size) { return static_cast<unsigned int>(std::min<std::size_t>(size, INT_MAX)); }
}  // namespace

int openForReading(const std::string& path) { return ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int openForAppending(const std::string& path) {
  return ::_open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

std::ptrdiff_t readSome(int descriptor, char* buffer, std::size_t size) {
  // A size above INT_MAX is cut down to it, so the caller sees a short read and the count still
  // fits the int that _read returns.
  return ::_read(descriptor, buffer, chunk(size));
}

std::ptrdiff_t writeSome(int descriptor, const char* bytes, std::size_t size) {
  return ::_write(descriptor, bytes, chunk(size));
}

int close(int descriptor) { return ::_close(descriptor); }

bool exists(const std::string& path) {
  struct _stat64 status {};
  return ::_stat64(path.c_str(), &status) == 0;
}

// Text mode, unlike the files: console lines end in CR LF there.
int standardError() { return 2; }

#else

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int openForAppending(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, wherever reading has moved the
  // offset. O_CLOEXEC is set in the open itself, leaving no moment in which a child started by
  // another thread could inherit the descriptor.
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

std::ptrdiff_t readSome(int descriptor, char* buffer, std::size_t size) { return ::read(descriptor, buffer, size); }

std::ptrdiff_t writeSome(int descriptor, const char* bytes, std::size_t size) {
  return ::write(descriptor, bytes, size);
}

// The leading :: is needed: an unqualified call would find this function again and recurse.
int close(int descriptor) { return ::close(descriptor); }

bool exists(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  return ::stat(path.c_str(), &status) == 0;
}

int standardError() { return STDERR_FILENO; }

#endif

}  // namespace corvane::FileDescriptorIo
