#include "common/Logger.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <system_error>

#include "common/CalendarTime.h"
#include "common/FileDescriptorIo.h"
#include "common/ThreadSignals.h"

namespace corvane {
namespace {

// Past this, the delivery buffer is released after use instead of kept for the next
// batch, so one burst does not pin its memory for the rest of the run.
constexpr std::size_t keptBatchCapacity = std::size_t{1} * 1024 * 1024;

// How long the writer thread lets lines gather after handing a batch to the sink, so
// that a busy relay's lines go out in a few large writes instead of one write and two
// thread wake-ups each. Short next to anything a reader of the log waits for; `flush`
// waits for it at most once.
constexpr std::chrono::milliseconds writerRest{2};

// A queue this full ends the writer's rest: writers must not wait for room while it rests.
std::size_t restEndingBytes(std::size_t queueLimit) { return std::min(queueLimit / 2, keptBatchCapacity); }

// Set while this thread runs a sink: a sink that logs or flushes must not wait for
// the delivery it is itself part of.
thread_local bool insideSink = false;

// The local time takes the C library's global time-zone lock, so each thread formats the date
// part at most once per second. Trivially destructible on purpose: lines logged while
// the thread's other thread_local objects are being destroyed still reach this.
struct HeaderCache {
  std::time_t second;
  std::size_t size;
  char text[64];
};
thread_local HeaderCache headerCache{std::numeric_limits<std::time_t>::min(), 0, {}};

std::string_view localTimeHeader(std::time_t now) {
  HeaderCache& cache = headerCache;
  if (cache.second != now) {
    const std::tm local = localCalendarTime(now);
    const auto result = fmt::format_to_n(cache.text, sizeof cache.text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}",
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec);
    cache.size = std::min(result.size, sizeof cache.text);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace

Logger& Logger::instance() {
  static Logger* const logger = [] {
    auto* created = new Logger;
    std::atexit([] { instance().shutdown(); });
    return created;
  }();
  return *logger;
}

Logger::Logger(std::size_t queueLimit) : queueLimit_(queueLimit) {}

Logger::~Logger() { shutdown(); }

void Logger::setSink(Sink sink) {
  std::unique_lock lock(mutex_);
  ++sinkSwapsWaiting_;
  changed_.notify_all();  // a resting writer gives way at once
  changed_.wait(lock, [this] { return !delivering_; });
  --sinkSwapsWaiting_;
  delivering_ = true;
  deliverQueue(lock);
  sink_.swap(sink);
  delivering_ = false;
  lock.unlock();
  changed_.notify_all();
  // `sink` now holds the old sink and is destroyed here, outside the lock.
}

void Logger::write(std::string_view sourceFile, int sourceLine, std::string_view message) {
  const std::string line = formatLine(sourceFile, sourceLine, message);
  std::unique_lock lock(mutex_);
  if (mode_ == Mode::NotStarted) {
    startWriter();
  }
  if (mode_ == Mode::Threaded && !insideSink) {
    // An oversized line still goes into an empty queue; otherwise it could never fit.
    changed_.wait(lock, [&] {
      return mode_ != Mode::Threaded || queue_.empty() || queue_.size() + line.size() <= queueLimit_;
    });
  }
  const bool wasIdle = queue_.empty();
  queue_.append(line);
  const std::uint64_t target = ++queuedLines_;
  if (mode_ == Mode::Threaded) {
    const bool filling = queue_.size() >= restEndingBytes(queueLimit_) &&
                         queue_.size() - line.size() < restEndingBytes(queueLimit_);
    lock.unlock();
    // A resting writer is woken early by the first line of its rest, and once
    // more if the queue fills up before the rest ends.
    if (wasIdle || filling) {
      changed_.notify_all();
    }
    return;
  }
  if (!insideSink) {  // a sink's own line goes out with the delivery loop it is part of
    waitForDelivery(lock, target);
  }
}

void Logger::flush() {
  if (insideSink) {
    return;
  }
  std::unique_lock lock(mutex_);
  waitForDelivery(lock, queuedLines_);  // a resting writer delivers at the end of its rest
}

void Logger::shutdown() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Direct;
    writer = std::move(writer_);
  }
  changed_.notify_all();
  if (writer.joinable()) {
    if (writer.get_id() == std::this_thread::get_id()) {
      writer.detach();  // a sink that ended the process; the thread finishes on its own
      return;
    }
    writer.join();
  }
  flush();  // a concurrent shutdown or setSink may still be handing lines over
}

void Logger::startWriter() {
  try {
    writer_ = std::thread([this] { runWriter(); });
    mode_ = Mode::Threaded;
  } catch (const std::system_error&) {
    mode_ = Mode::Direct;  // no thread to be had: every caller hands its own lines over
  }
}

void Logger::runWriter() {
  // Signals are for the event loops to handle, not for this thread to take mid-write.
  keepSignalsOffThisThread();

  std::unique_lock lock(mutex_);
  for (;;) {
    const auto mayDeliver = [this] { return !queue_.empty() && !delivering_ && sinkSwapsWaiting_ == 0; };
    changed_.wait(lock, [&] { return mayDeliver() || (mode_ != Mode::Threaded && queue_.empty()); });
    if (!mayDeliver()) {
      return;
    }
    // One batch at a time, so that a waiting setSink gets its turn between batches.
    delivering_ = true;
    deliverBatch(lock);
    delivering_ = false;
    changed_.notify_all();
    // Lines that come meanwhile gather for one write; a sink swap, the
    // shutdown or a queue filling up end the rest early.
    changed_.wait_for(lock, writerRest, [this] {
      return mode_ != Mode::Threaded || sinkSwapsWaiting_ > 0 || queue_.size() >= restEndingBytes(queueLimit_);
    });
  }
}

void Logger::waitForDelivery(std::unique_lock<std::mutex>& lock, std::uint64_t target) {
  while (deliveredLines_ < target) {
    if (mode_ != Mode::Threaded && !delivering_) {
      delivering_ = true;
      deliverQueue(lock);
      delivering_ = false;
      changed_.notify_all();
    } else {
      changed_.wait(lock);
    }
  }
}

void Logger::deliverQueue(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    deliverBatch(lock);
  }
}

void Logger::deliverBatch(std::unique_lock<std::mutex>& lock) {
  batch_.swap(queue_);
  const std::uint64_t upTo = queuedLines_;
  changed_.notify_all();  // room in the queue for waiting writers
  lock.unlock();
  handToSink(batch_);
  if (batch_.capacity() > keptBatchCapacity) {
    std::string().swap(batch_);
  } else {
    batch_.clear();
  }
  lock.lock();
  deliveredLines_ = upTo;
  changed_.notify_all();
}

void Logger::handToSink(std::string_view lines) noexcept {
  insideSink = true;
  try {
    if (sink_) {
      sink_(lines);
    } else {
      writeToStandardError(lines);
    }
  } catch (...) {
    writeToStandardError("Logger: the log sink failed; the lines it was given are lost.\n");
  }
  insideSink = false;
}

std::string Logger::formatLine(std::string_view sourceFile, int sourceLine, std::string_view message) {
  const std::string_view header = localTimeHeader(std::time(nullptr));
  if (const auto slash = sourceFile.rfind('/'); slash != std::string_view::npos) {
    sourceFile.remove_prefix(slash + 1);
  }
  // The newline goes in with the rest: added after, it would cost the line a second allocation.
  const bool ended = !message.empty() && message.back() == '\n';
  return fmt::format("{} {}:{}: {}{}", header, sourceFile, sourceLine, message, ended ? "" : "\n");
}

void writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    const std::ptrdiff_t written =
        FileDescriptorIo::writeSome(FileDescriptorIo::standardError(), text.data(), text.size());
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
  // No stop sequence and no destructors: only the log lines queued so far are written out.
  Logger::instance().flush();
  std::_Exit(1);
}

}  // namespace corvane
