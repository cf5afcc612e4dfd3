#include "process/RotateWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/SystemError.h"

namespace corvane {
namespace {

Result<int> openOrCreateFile(const std::string& filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot + 1 == filename.size()) {
    return {-1, ErrInvalidFilename};
  }
  std::string chosen = filename;
  struct stat status {};
  if (::stat(filename.c_str(), &status) == 0) {
    chosen = timestampFilename(filename, std::time(nullptr));
  }
  const int fd = ::open(chosen.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return {-1, Error::withMessage(describeSystemError("open", chosen, errno))};
  }
  return {fd, {}};
}

}  // namespace

std::string timestampFilename(const std::string& filename, std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[96];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d|%H-%M-%S|%Z", &local);
  const auto dot = filename.rfind('.');
  return fmt::format("{}{}{}.{}", filename.substr(0, dot), logTimestampSeparator, stamp, filename.substr(dot + 1));
}

Result<std::unique_ptr<RotateWriter>> RotateWriter::NewRotateWriter(const std::string& filename) {
  if (filename.find(logTimestampSeparator) != std::string::npos) {
    return {nullptr, ErrInvalidFilename};
  }
  auto [fd, err] = openOrCreateFile(filename);
  if (err) {
    return {nullptr, err};
  }
  return {std::unique_ptr<RotateWriter>(new RotateWriter(filename, fd)), {}};
}

RotateWriter::RotateWriter(std::string filename, int fd) : origFilename_(filename), filename_(std::move(filename)), fp_(fd) {}

RotateWriter::~RotateWriter() { Close(); }

Result<std::size_t> RotateWriter::Write(std::string_view output) {
  std::lock_guard guard(lock_);
  std::size_t total = 0;
  while (total < output.size()) {
    const ssize_t written = ::write(fp_, output.data() + total, output.size() - total);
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
  fp_ = -1;
  if (::close(fd) != 0) {
    return Error::withMessage(describeSystemError("close", filename_, errno));
  }
  return {};
}

}  // namespace corvane
