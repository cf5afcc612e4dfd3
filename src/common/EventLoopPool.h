#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace corvane {

/// One event loop per core, each run by one thread of its own. A connection
/// stays on the loop it was given for its whole life, so its handlers never
/// run on two threads and need no strand; new work is spread round-robin.
class EventLoopPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  /// `count` loops; zero means one per core (one on Windows).
  explicit EventLoopPool(std::size_t count = 0);
  /// Destroys every loop's pending work before any loop goes away: work
  /// pending on one loop may belong to another.
  ~EventLoopPool();
  EventLoopPool(const EventLoopPool&) = delete;
  EventLoopPool& operator=(const EventLoopPool&) = delete;

  /// The loop for the next piece of new work, round-robin.
  boost::asio::io_context& next();
  /// The first loop: the server's own tasks (listener, sampling clock, stop) run there.
  boost::asio::io_context& primary() { return *loops_.front(); }
  [[nodiscard]] std::size_t size() const { return loops_.size(); }
  /// Loop `index`, 0 to `size() - 1`.
  boost::asio::io_context& at(std::size_t index) { return *loops_.at(index); }

  /// Runs every loop, the first on the calling thread, until `stop`.
  void run();
  /// Makes every loop's `run` return; callable from any thread.
  void stop();

 private:
  class Loop;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::atomic<std::size_t> nextIndex_{0};
};

}  // namespace corvane
