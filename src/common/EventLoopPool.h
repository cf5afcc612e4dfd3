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

#include "common/SerialExecutor.h"

namespace corvane {

/// The threads that serve the relay, one per core unless told otherwise.
///
/// On Linux each thread runs an event loop of its own. A connection stays on
/// the loop it was given (an HTTP session's moves to its group's loop), so
/// its handlers never run on two threads and need no strand; new work is
/// spread evenly, in an order that follows no pattern.
///
/// On Windows a socket cannot leave the completion port it was made on, so
/// there is one loop and every thread runs it. Each piece of new work (an
/// HTTP session, a group) gets a strand of that loop instead, and the
/// server's own tasks share one: no handlers of one of them run at once.
class EventLoopPool {
 public:
  /// `threads` threads; zero means one per core.
  explicit EventLoopPool(std::size_t threads = 0);
  /// Destroys every loop's pending work before any loop goes away: work
  /// pending on one loop may belong to another.
  ~EventLoopPool();
  EventLoopPool(const EventLoopPool&) = delete;
  EventLoopPool& operator=(const EventLoopPool&) = delete;

  /// Where the next piece of new work runs: every loop as often as the
  /// others, in an order that follows no pattern (a strand of the one loop on
  /// Windows).
  SerialExecutor next();
  /// Where new work that starts on loop `index` runs: that loop (a strand of
  /// the one loop on Windows).
  SerialExecutor on(std::size_t index);
  /// The first loop: the server's own I/O objects (listeners, signals) live there.
  boost::asio::io_context& primary() { return *loops_.front(); }
  /// Where the server's own tasks (listener, sampling clock, stop) run, one
  /// at a time: the primary loop (a strand of it on Windows).
  [[nodiscard]] const SerialExecutor& serverExecutor() const { return serverExecutor_; }
  /// The number of loops.
  [[nodiscard]] std::size_t size() const { return loops_.size(); }
  /// The number of threads that run them.
  [[nodiscard]] std::size_t threads() const { return threads_; }
  /// Loop `index`, 0 to `size() - 1`.
  boost::asio::io_context& at(std::size_t index) { return *loops_.at(index); }

  /// Runs every loop on its threads, the calling thread being the first
  /// loop's (first) one, until `stop`.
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
  static std::vector<std::unique_ptr<boost::asio::io_context>> makeLoops(std::size_t threads);

  std::size_t threads_;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  SerialExecutor serverExecutor_;
  std::atomic<std::size_t> nextIndex_{0};
  std::shared_ptr<Hold> hold_;
  bool forkedChild_ = false;
  std::vector<std::thread> childThreads_;
};

}  // namespace corvane
