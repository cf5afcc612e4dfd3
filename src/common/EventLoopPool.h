#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
#include <memory>
#include <vector>

namespace corvane {

/// One event loop per core, each run by one thread of its own. A connection
/// stays on the loop it was given for its whole life, so its handlers never
/// run on two threads and need no strand; new work is spread evenly.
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

  /// The loop for the next piece of new work: every loop as often as the
  /// others, in an order that follows no pattern.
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

  /// Holds every loop but the primary one in a handler of its own, so that
  /// no loop thread is inside anything (a lock, the reactor) when the
  /// process forks. Called on the primary loop; false when a loop did not
  /// come within `limit` (none stays held then).
  bool holdOtherLoops(std::chrono::milliseconds limit);
  /// Lets the loops held by `holdOtherLoops` go on.
  void releaseOtherLoops();
  /// In a child forked while the other loops were held: only the forking
  /// thread exists there. Every loop gets a reactor of its own (the
  /// parent's is shared until it execs) and the held ones a new thread.
  /// The loops' threads of the parent are never joined in the child.
  void continueInForkedChild();
  [[nodiscard]] bool forkedChild() const { return forkedChild_; }

 private:
  class Loop;
  /// Where the held loops wait.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
  };
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::atomic<std::size_t> nextIndex_{0};
  std::shared_ptr<Hold> hold_;
  bool forkedChild_ = false;
  std::vector<std::thread> childThreads_;
};

}  // namespace corvane
