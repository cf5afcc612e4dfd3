#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Pair;

/// One I/O thread with its own io_context. Counters are written by that
/// thread and read by the main thread while it runs, hence atomic.
struct Worker {
  explicit Worker(std::size_t position) : index(position), context(1) {}

  std::size_t index;
  asio::io_context context;
  std::atomic<std::uint64_t> delivered{0};   // bulk: verified bytes received
  std::atomic<std::uint64_t> roundTrips{0};  // ping-pong: round trips inside the window
  std::vector<std::uint32_t> latenciesNs;    // ping-pong: this thread's samples
  /// Proxy target: pairs whose host side has not been accepted yet, by pair id.
  std::unordered_map<std::uint32_t, std::shared_ptr<Pair>> awaitingHost;
};

/// The I/O threads: each runs its worker's context until stop().
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void start();
  /// Lets the contexts run out of work and joins the threads.
  void stop();
  [[nodiscard]] std::size_t size() const { return workers_.size(); }
  Worker& worker(std::size_t index) { return *workers_[index % workers_.size()]; }

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

/// Counts finished tasks for the main thread, which waits with a bound.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : left_(count) {}
  void done();
  /// True when every task finished before `deadline`.
  bool waitUntil(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t left_;
};

/// Failures seen by any thread: a count and the first few texts.
class Failures {
 public:
  void add(const std::string& text);
  [[nodiscard]] std::size_t count() const { return count_.load(); }
  [[nodiscard]] std::vector<std::string> samples() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<std::size_t> count_{0};
  std::vector<std::string> samples_;
};

/// A re-armable time limit: when it expires while armed, it runs the action
/// given to arm() on the timer's thread. Disarming (or destroying) it makes a
/// pending expiry do nothing, even one already queued.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& executor) : timer_(executor), state_(std::make_shared<State>()) {}
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  template <class Action>
  void arm(Clock::duration after, Action action) {
    const std::uint64_t generation = ++state_->generation;
    state_->armed = true;
    timer_.expires_after(after);
    timer_.async_wait([state = state_, generation, action = std::move(action)](const boost::system::error_code& error) {
      if (!error && state->armed && state->generation == generation) {
        state->armed = false;
        action();
      }
    });
  }
  void disarm() {
    state_->armed = false;
    timer_.cancel();
  }

 private:
  struct State {
    bool armed = false;
    std::uint64_t generation = 0;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

inline Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace bench
