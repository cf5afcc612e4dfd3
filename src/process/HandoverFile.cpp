/*
 * Passes a text to the program that replaces this one on exec. `write` fills an anonymous memory
 * file and returns its descriptor, leaving it to the caller to put the number into the environment
 * variable; `take` looks there, reads the file to its end and closes it.
 */
#include "process/HandoverFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace corvane {

namespace {

// Reads `errno`, so it must run before a cleanup call such as `close` can change it.
Error systemError(std::string_view step) {
  return Error::withMessage(fmt::format("{}: {}", step, std::strerror(errno)));
}

Result<std::string> readAll(int fd) {
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return {{}, systemError("read hand-over state")};
    }
    if (count == 0) {
      return {std::move(text), {}};
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<int> HandoverFile::write(std::string_view text) {
  // No close-on-exec: the new program reads it.
  const int fd = ::memfd_create("corvane-relay-handover", 0);
  if (fd < 0) {
    return {-1, systemError("memfd_create")};
  }
  // A write may take only part: of 100 bytes with 60 written, the next turn sends the last 40.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      const Error error = systemError("write hand-over state");
      ::close(fd);
      return {-1, error};
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The offset travels with the descriptor: left at the end, the first read in `take` would find
  // nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const Error error = systemError("lseek hand-over state");
    ::close(fd);
    return {-1, error};
  }
  return {fd, {}};
}

std::optional<Result<std::string>> HandoverFile::take() {
  const char* value = std::getenv(variable);
  if (value == nullptr) {
    return std::nullopt;
  }
  // Copied because unsetting the variable may invalidate `value`.
  const std::string text(value);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // Taken before any thread starts: unsetting is safe here and nowhere later.
  ::unsetenv(variable);
  // "7x" parses as 7 but stops before the x, so the end is checked too.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    return Result<std::string>{{}, Error::withMessage(fmt::format("{}=\"{}\" names no descriptor", variable, text))};
  }
  Result<std::string> read = readAll(fd);
  ::close(fd);
  return read;
}

}  // namespace corvane
