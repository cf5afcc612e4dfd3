#pragma once

#include <cstddef>
#include <string>

namespace corvane::FileDescriptorIo {

/// The calls on file descriptors that the log and the configuration reader
/// make, on POSIX systems and on the Windows C runtime alike. Each returns -1
/// and leaves the reason in errno on failure. Files are binary (no newline
/// translation on Windows) and not inherited by child processes.

/// Opens `path` for reading.
int openForReading(const std::string& path);
/// Opens `path` for reading and appending, creating it (0666 before the
/// process's file-creation mask) when absent; an existing file is never truncated.
int openForAppending(const std::string& path);
/// One read of at most `size` bytes; 0 at the end of the file.
std::ptrdiff_t readSome(int descriptor, char* buffer, std::size_t size);
/// One write of at most `size` bytes.
std::ptrdiff_t writeSome(int descriptor, const char* bytes, std::size_t size);
/// 0 or -1.
int close(int descriptor);
/// Whether the file system has something (a file or a directory) at `path`;
/// when not, errno says why.
bool exists(const std::string& path);
/// The descriptor of the standard error stream.
int standardError();

}  // namespace corvane::FileDescriptorIo
