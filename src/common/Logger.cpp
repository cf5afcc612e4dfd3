#include "common/Logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace corvane {

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

void Logger::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void Logger::write(std::string_view sourceFile, int sourceLine, std::string_view message) {
  const std::string line = formatLine(sourceFile, sourceLine, message);
  std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(line);
  } else {
    writeToStandardError(line);
  }
}

std::string Logger::formatLine(std::string_view sourceFile, int sourceLine, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (const auto slash = sourceFile.rfind('/'); slash != std::string_view::npos) {
    sourceFile.remove_prefix(slash + 1);
  }
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                 sourceFile, sourceLine, message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void exitAfterFatalLog() {
  // Like any fatal log: no stop sequence, no flushing of files beyond what was written.
  std::_Exit(1);
}

}  // namespace corvane
