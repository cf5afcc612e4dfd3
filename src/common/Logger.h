#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane {

/// The process logger. Every line gets the header "YYYY/MM/DD HH:MM:SS file:line: ".
///
/// `write` formats the line in the calling thread and appends it to an in-memory queue;
/// it never waits for I/O. One writer thread, started by the first `write`, takes what
/// is queued in batches and hands each batch to the sink (or the standard error stream)
/// in one call. Lines stay whole and keep the order in which `write` queued them.
///
/// When the writer falls more than `queueLimit` bytes behind, `write` waits for room:
/// lines are never dropped. After `shutdown` there is no writer thread, and `write`
/// hands its line over itself before returning.
class Logger {
 public:
  /// Receives one or more whole lines, each ending in a newline, in the order they were
  /// written. It is called by one thread at a time, usually the writer thread, and never
  /// again for the old sink once `setSink` returned. A sink must not call `setSink`; a
  /// line it writes itself is queued behind the batch it is handling, and `flush` called
  /// from inside a sink returns at once. An exception it throws loses that batch only.
  using Sink = std::function<void(std::string_view lines)>;

  static constexpr std::size_t defaultQueueLimit = std::size_t{64} * 1024 * 1024;

  /// The process-wide logger. It is never destroyed, so objects destroyed at exit may
  /// still log; an exit handler drains and joins its writer thread (see `shutdown`).
  static Logger& instance();

  explicit Logger(std::size_t queueLimit = defaultQueueLimit);
  /// Calls `shutdown`.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Hands every line queued so far to the current sink, then replaces it; an empty
  /// sink restores the standard error stream.
  void setSink(Sink sink);
  void write(std::string_view sourceFile, int sourceLine, std::string_view message);

  /// Returns once every line queued before the call has been handed to the sink. Only
  /// the sink can make it wait long. Harmless at any time, also after `shutdown`.
  void flush();

  /// Hands over everything queued, then stops and joins the writer thread. Lines
  /// written afterwards are handed to the sink by the writing thread itself, so a late
  /// line (from a static destructor, say) still arrives. Calling it again is harmless.
  void shutdown();

  /// Builds the line that `write` queues (exposed for tests).
  static std::string formatLine(std::string_view sourceFile, int sourceLine, std::string_view message);

 private:
  enum class Mode { NotStarted, Threaded, Direct };

  void startWriter();
  void runWriter();
  /// Waits until `deliveredLines_` reaches `target`, taking over the delivery when no
  /// writer thread will.
  void waitForDelivery(std::unique_lock<std::mutex>& lock, std::uint64_t target);
  /// With `delivering_` held: hands the queue to the sink until it is empty.
  void deliverQueue(std::unique_lock<std::mutex>& lock);
  /// With `delivering_` held: hands what is queued now to the sink in one call.
  void deliverBatch(std::unique_lock<std::mutex>& lock);
  void handToSink(std::string_view lines) noexcept;

  const std::size_t queueLimit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::NotStarted;
  std::string queue_;                 // whole lines not yet taken for delivery
  std::uint64_t queuedLines_ = 0;     // lines ever queued
  std::uint64_t deliveredLines_ = 0;  // of those, the ones handed to the sink
  // Whoever sets `delivering_` (the writer thread, `setSink`, or a caller once the thread
  // is gone) is the only one touching `batch_` and `sink_` until it clears it; that keeps
  // sink calls one at a time and outside `mutex_`.
  bool delivering_ = false;
  std::size_t sinkSwapsWaiting_ = 0;  // the writer thread lets these go first
  std::string batch_;
  Sink sink_;
  std::thread writer_;
};

/// Writes `text` to the standard error stream in one write, bypassing the logger.
void writeToStandardError(std::string_view text);

/// Flushes the logger and exits at once with status 1.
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
