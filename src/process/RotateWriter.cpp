/*
 * Opens the relay's log file and writes to it through one owned descriptor. NewRotateWriter picks
 * the name and opens the file for appending, while adopt wraps a descriptor already open. Write
 * then appends under a mutex until Close, called directly or by the destructor.
 */
#include "process/RotateWriter.h"

#include <fmt/format.h>

#include <cerrno>

#include "common/CalendarTime.h"
#include "common/FileDescriptorIo.h"
#include "common/SystemError.h"

namespace corvane {
namespace {

Result<int> openOrCreateFile(const std::string& filename) {
  const auto dot = filename.rfind('.');
  // The stamp goes before the extension, so one must exist: "relay.log" passes, "relay" and
  // "relay." are refused before anything is opened.
  if (dot == std::string::npos || dot + 1 == filename.size()) {
    return {-1, ErrInvalidFilename};
  }
  std::string chosen = filename;
  if (FileDescriptorIo::exists(filename)) {
    chosen = timestampFilename(filename, std::time(nullptr));
  }
  const int fd = FileDescriptorIo::openForAppending(chosen);
  if (fd < 0) {
    return {-1, Error::withMessage(describeSystemError("open", chosen, errno))};
  }
  return {fd, {}};
}

}  // namespace

std::string timestampFilename(const std::string& filename, std::time_t t) {
  const std::tm local = localCalendarTime(t);
  char date[16];
  char time[16];
  char zone[80];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time, sizeof time, "%H-%M-%S", &local);
  std::strftime(zone, sizeof zone, "%Z", &local);
  const auto dot = filename.rfind('.');
  return fmt::format("{}{}{}{}{}{}{}.{}", filename.substr(0, dot), logTimestampSeparator, date, logTimestampSeparator,
                     time, logTimestampSeparator, zone, filename.substr(dot + 1));
}

Result<std::unique_ptr<RotateWriter>> RotateWriter::NewRotateWriter(const std::string& filename) {
  // The whole path is searched, folders included, before any file is created.
  if (filename.find(logTimestampSeparator) != std::string::npos) {
    return {nullptr, ErrInvalidFilename};
  }
  auto [fd, err] = openOrCreateFile(filename);
  if (err) {
    return {nullptr, err};
  }
  return {std::unique_ptr<RotateWriter>(new RotateWriter(filename, fd)), {}};
}

std::unique_ptr<RotateWriter> RotateWriter::adopt(int fd, std::string filename) {
  return std::unique_ptr<RotateWriter>(new RotateWriter(std::move(filename), fd));
}

// origFilename_ is declared first, so it copies the parameter before filename_ moves it away.
RotateWriter::RotateWriter(std::string filename, int fd) : origFilename_(filename), filename_(std::move(filename)), fp_(fd) {}

RotateWriter::~RotateWriter() { Close(); }

Result<std::size_t> RotateWriter::Write(std::string_view output) {
  std::lock_guard guard(lock_);
  std::size_t total = 0;
  while (total < output.size()) {
    // One call may take only part: if 60 of 100 bytes go out, the next starts at offset 60 with 40
    // left.
    const std::ptrdiff_t written = FileDescriptorIo::writeSome(fp_, output.data() + total, output.size() - total);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {total, Error::withMessage(describeSystemError("write", filename_, errno))};
    }
    total += static_cast<std::size_t>(written);
  }
  return {total, {}};
}

Error RotateWriter::Close() {
  if (fp_ < 0) {
    return {};
  }
  const int fd = fp_;
  // Cleared before the close, so a second call returns early even if this close fails, and cannot
  // hit a reused descriptor number.
  fp_ = -1;
  if (FileDescriptorIo::close(fd) != 0) {
    return Error::withMessage(describeSystemError("close", filename_, errno));
  }
  return {};
}

}  // namespace corvane
