// The asynchronous logger: lines stay whole, ordered and complete across threads,
// flush / setSink / shutdown hand over what came before them, and the queue is bounded.
#include "common/Logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Eventually.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto testDeadline = 10s;

/// What a sink received. It checks each call as it arrives: the text ends with a
/// whole line, and no two calls run at the same time.
class Received {
 public:
  Logger::Sink sink() {
    return [this](std::string_view text) {
      if (active_.fetch_add(1) != 0) {
        overlapped_ = true;
      }
      {
        std::lock_guard lock(mutex_);
        if (text.empty() || text.back() != '\n') {
          partial_ = true;
        }
        text_.append(text);
        callSizes_.push_back(text.size());
      }
      active_.fetch_sub(1);
    };
  }

  /// The messages received, without their header.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    std::istringstream stream(text_);
    for (std::string line; std::getline(stream, line);) {
      const auto start = line.find(": ");
      result.push_back(start == std::string::npos ? line : line.substr(start + 2));
    }
    return result;
  }
  std::vector<std::size_t> callSizes() {
    std::lock_guard lock(mutex_);
    return callSizes_;
  }
  /// Checks what every call so far must have respected.
  void expectWellFormedCalls() {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(partial_) << "a sink call ended inside a line";
    EXPECT_FALSE(overlapped_) << "two sink calls ran at once";
  }

 private:
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  bool partial_ = false;
  std::string text_;
  std::vector<std::size_t> callSizes_;
};

std::string message(int writer, int index) {
  // The padding varies in length so that a cut or spliced line cannot read back as valid.
  return fmt::format("w{} #{} {}", writer, index, std::string(static_cast<std::size_t>(index % 37), 'x'));
}

/// Checks that `messages` holds every message(w, i) for w < writers and i < perWriter
/// exactly once, in increasing i for each writer, and nothing else.
void expectAllInWriterOrder(const std::vector<std::string>& messages, int writers, int perWriter) {
  std::vector<int> next(static_cast<std::size_t>(writers), 0);
  for (const auto& text : messages) {
    int writer = -1;
    int index = -1;
    char w = 0;
    char hash = 0;
    std::istringstream(text) >> w >> writer >> hash >> index;
    ASSERT_TRUE(w == 'w' && hash == '#' && writer >= 0 && writer < writers) << text;
    ASSERT_EQ(index, next[static_cast<std::size_t>(writer)]) << "out of order or repeated: " << text;
    ASSERT_EQ(text, message(writer, index));
    ++next[static_cast<std::size_t>(writer)];
  }
  for (int writer = 0; writer < writers; ++writer) {
    EXPECT_EQ(next[static_cast<std::size_t>(writer)], perWriter) << "lines lost from writer " << writer;
  }
}

std::string localHeader(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

TEST(Logger, FormatLineKeepsTheHeaderShape) {
  const struct {
    const char* file;
    int line;
    const char* message;
    const char* afterHeader;
  } cases[] = {
      {"/src/relay/OneToOne.cpp", 42, "Group \"g\" created.", " OneToOne.cpp:42: Group \"g\" created.\n"},
      {"Main.cpp", 7, "", " Main.cpp:7: \n"},
      {"dir/Main.cpp", 3, "ends in a newline\n", " Main.cpp:3: ends in a newline\n"},
      {"Main.cpp", 9, "two\nlines", " Main.cpp:9: two\nlines\n"},
  };
  for (const auto& c : cases) {
    const std::time_t before = std::time(nullptr);
    const std::string line = Logger::formatLine(c.file, c.line, c.message);
    const std::time_t after = std::time(nullptr);
    ASSERT_GT(line.size(), 19u) << c.file;
    const std::string header = line.substr(0, 19);
    EXPECT_TRUE(header == localHeader(before) || header == localHeader(after)) << line;
    EXPECT_EQ(line.substr(19), c.afterHeader);
  }
}

// The date part is cached per second; it must still move on with the clock.
TEST(Logger, TimeHeaderFollowsTheClock) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    const std::time_t before = std::time(nullptr);
    const std::string header = Logger::formatLine("a.cpp", 1, "m").substr(0, 19);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(header == localHeader(before) || header == localHeader(after)) << header;
    if (seen.empty() || seen.back() != header) {
      seen.push_back(header);
    }
    std::this_thread::sleep_for(5ms);  // polling the clock, bounded by the deadline
  }
  EXPECT_EQ(seen.size(), 2u) << "the header never changed within five seconds";
}

// With a small queue limit the writers keep waiting for room, and a sink swapped in
// again and again competes with the writer thread for the delivery; neither may lose,
// repeat, reorder or cut a line.
TEST(Logger, ConcurrentLinesArriveWholeOnceAndInWriterOrder) {
  constexpr int writers = 8;
  constexpr int perWriter = 1500;
  for (const std::size_t limit : {Logger::defaultQueueLimit, std::size_t{512}}) {
    SCOPED_TRACE(limit);
    Received received;
    Logger logger(limit);
    logger.setSink(received.sink());
    std::atomic<int> running{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&logger, &running, w] {
        for (int i = 0; i < perWriter; ++i) logger.write(__FILE__, __LINE__, message(w, i));
        --running;
      });
    }
    std::thread swapper([&] {
      while (running > 0) logger.setSink(received.sink());
    });
    for (auto& thread : threads) thread.join();
    swapper.join();
    logger.flush();
    received.expectWellFormedCalls();
    expectAllInWriterOrder(received.messages(), writers, perWriter);
  }
}

TEST(Logger, FlushHandsOverEveryEarlierLine) {
  constexpr int writers = 4;
  constexpr int perWriter = 300;
  Received received;
  Logger logger;
  logger.flush();  // before any line and before the writer thread exists
  logger.setSink(received.sink());
  std::vector<std::thread> threads;
  std::vector<std::size_t> seenAfterFlush(writers, 0);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) logger.write(__FILE__, __LINE__, message(w, i));
      logger.flush();
      const std::string prefix = fmt::format("w{} ", w);
      auto& seen = seenAfterFlush[static_cast<std::size_t>(w)];
      for (const auto& text : received.messages()) seen += text.starts_with(prefix) ? 1 : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(seenAfterFlush[static_cast<std::size_t>(w)], static_cast<std::size_t>(perWriter)) << "writer " << w;
  }
}

// A busy relay's lines must not cost a sink call and two thread wake-ups each: the
// lines that come while the writer rests after a batch go out together.
TEST(Logger, ABurstOfLinesGoesOutInFewCalls) {
  constexpr int total = 2000;
  Received received;
  Logger logger;
  logger.setSink(received.sink());
  for (int i = 0; i < total; ++i) logger.write(__FILE__, __LINE__, message(0, i));
  logger.flush();
  received.expectWellFormedCalls();
  expectAllInWriterOrder(received.messages(), 1, total);
  // A call per rest at most: the writer would need the producer to take 80 ms for so many.
  EXPECT_LT(received.callSizes().size(), static_cast<std::size_t>(total / 50));
}

TEST(Logger, WriteWaitsForRoomWhenTheSinkFallsBehind) {
  constexpr std::size_t limit = 1024;
  constexpr int total = 400;
  Received received;
  const Logger::Sink record = received.sink();
  // A stuck disk: the sink holds its first batch until the writer has queued
  // about a queue's worth behind it, so the queue surely fills.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  Logger logger(limit);
  logger.setSink([&](std::string_view text) {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, testDeadline, [&] { return released; });
    }
    record(text);
  });
  std::size_t longestLine = 0;
  for (int i = 0; i < total; ++i) {
    longestLine = std::max(longestLine, Logger::formatLine(__FILE__, 1, message(0, i)).size());
  }
  std::atomic<std::size_t> writtenBytes{0};
  std::thread producer([&] {
    for (int i = 0; i < total; ++i) {
      logger.write(__FILE__, 1, message(0, i));
      writtenBytes += Logger::formatLine(__FILE__, 1, message(0, i)).size();
    }
  });
  // The first batch and a nearly full queue: reached before write has to wait.
  EXPECT_TRUE(test::eventually([&] { return writtenBytes >= limit - 2 * longestLine; }, testDeadline));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  producer.join();
  logger.flush();

  received.expectWellFormedCalls();
  // Each call takes the whole queue, so no call may bring more than the queue can hold.
  const auto sizes = received.callSizes();
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), limit);
  expectAllInWriterOrder(received.messages(), 1, total);
}

TEST(Logger, SetSinkSplitsTheLinesAtTheCall) {
  Received before;
  Received after;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> retired{false};
  std::atomic<bool> calledWhenRetired{false};
  const Logger::Sink recordBefore = before.sink();

  Logger logger;
  logger.setSink([&](std::string_view text) {
    if (retired) calledWhenRetired = true;
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, testDeadline, [&] { return released; });
    lock.unlock();
    recordBefore(text);
  });
  logger.write(__FILE__, __LINE__, "old 0");
  {
    // With the writer held inside the old sink, the next lines are surely still queued.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testDeadline, [&] { return entered; }));
  }
  for (int i = 1; i < 50; ++i) logger.write(__FILE__, __LINE__, fmt::format("old {}", i));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  logger.setSink(after.sink());
  retired = true;
  for (int i = 0; i < 50; ++i) logger.write(__FILE__, __LINE__, fmt::format("new {}", i));
  logger.flush();

  EXPECT_FALSE(calledWhenRetired) << "the old sink was called after setSink returned";
  std::vector<std::string> expectedBefore;
  std::vector<std::string> expectedAfter;
  for (int i = 0; i < 50; ++i) {
    expectedBefore.push_back(fmt::format("old {}", i));
    expectedAfter.push_back(fmt::format("new {}", i));
  }
  EXPECT_EQ(before.messages(), expectedBefore);
  EXPECT_EQ(after.messages(), expectedAfter);
}

TEST(Logger, ThrowingSinkLosesOnlyItsOwnBatch) {
  Received received;
  const Logger::Sink record = received.sink();
  Logger logger;
  logger.setSink([&](std::string_view text) {
    if (text.find("throw") != std::string_view::npos) throw std::runtime_error("disk on fire");
    record(text);
  });
  logger.write(__FILE__, __LINE__, "throw");
  logger.flush();
  logger.write(__FILE__, __LINE__, "kept");
  logger.flush();
  logger.setSink({});
  EXPECT_EQ(received.messages(), std::vector<std::string>{"kept"});
}

TEST(Logger, ShutdownAndDestructionLoseNoLine) {
  {
    Received received;
    Logger logger;
    logger.setSink(received.sink());
    for (int i = 0; i < 100; ++i) logger.write(__FILE__, __LINE__, message(0, i));
    logger.shutdown();
    expectAllInWriterOrder(received.messages(), 1, 100);

    // Without the writer thread a line is handed over before write returns.
    logger.write(__FILE__, __LINE__, message(0, 100));
    expectAllInWriterOrder(received.messages(), 1, 101);
    logger.flush();
    logger.shutdown();
    received.expectWellFormedCalls();
  }
  {
    Received received;
    {
      Logger logger;
      logger.setSink(received.sink());
      for (int i = 0; i < 100; ++i) logger.write(__FILE__, __LINE__, message(0, i));
    }
    expectAllInWriterOrder(received.messages(), 1, 100);
  }
}

TEST(LoggerDeathTest, FatalLineIsWrittenBeforeTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: a forked one has no writer thread
  EXPECT_EXIT(RELAY_FATAL("fatal {}", 42), ::testing::ExitedWithCode(1), "LoggerTest\\.cpp:[0-9]+: fatal 42\n");
}

}  // namespace
}  // namespace corvane
