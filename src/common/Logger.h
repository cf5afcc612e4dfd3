#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

/// The process logger. Every line gets the header "YYYY/MM/DD HH:MM:SS file:line: "
/// and reaches the sink in one call; lines from concurrent tasks never interleave.
class Logger {
 public:
  /// Receives one whole line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  static Logger& instance();

  /// Replaces the output; an empty sink restores the standard error stream.
  void setSink(Sink sink);
  void write(std::string_view sourceFile, int sourceLine, std::string_view message);

  /// Builds the line that `write` hands to the sink (exposed for tests).
  static std::string formatLine(std::string_view sourceFile, int sourceLine, std::string_view message);

 private:
  std::mutex mutex_;
  Sink sink_;
};

/// Writes `text` to the standard error stream in one write, bypassing the logger.
void writeToStandardError(std::string_view text);

[[noreturn]] void exitAfterFatalLog();

}  // namespace corvane

/// A formatted log line: RELAY_LOG("Group \"{}\" created.", id);
#define RELAY_LOG(...) ::corvane::Logger::instance().write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

/// A log line after which the process exits at once with status 1.
#define RELAY_FATAL(...)          \
  do {                            \
    RELAY_LOG(__VA_ARGS__);       \
    ::corvane::exitAfterFatalLog(); \
  } while (false)
