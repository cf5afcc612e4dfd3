#include "common/EventLoopPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace corvane {

namespace asio = boost::asio;

namespace {

#ifdef _WIN32
/// A socket stays on the completion port of the loop it was made on and
/// cannot move to its group's loop: one loop, which every thread runs.
constexpr bool loopPerThread = false;
#else
constexpr bool loopPerThread = true;
#endif

std::size_t threadCount(std::size_t asked) {
  return asked > 0 ? asked : std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

SerialExecutor serialExecutorOf(asio::io_context& loop) {
#ifdef _WIN32
  return asio::make_strand(loop.get_executor());
#else
  return loop.get_executor();
#endif
}

/// A counter's value mixed so that consecutive values give unrelated
/// results (the finalizer of SplitMix64): uniform over the loops in the long
/// run, with no period a pattern of arrivals could fall into step with.
std::uint64_t scatter(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

}  // namespace

/// An io_context whose pending work can be destroyed ahead of the context itself.
class EventLoopPool::Loop : public asio::io_context {
 public:
  /// A loop that one thread runs lets the scheduler skip the work it does to
  /// share one queue between threads (posting from other threads stays
  /// safe); a loop that several run must say how many, or the completion
  /// port lets only one of them in at a time.
  explicit Loop(std::size_t threads) : asio::io_context(static_cast<int>(threads)) {}
  using asio::io_context::shutdown;
};

EventLoopPool::EventLoopPool(std::size_t threads)
    : threads_(threadCount(threads)), loops_(makeLoops(threads_)), serverExecutor_(serialExecutorOf(*loops_.front())) {}

std::vector<std::unique_ptr<asio::io_context>> EventLoopPool::makeLoops(std::size_t threads) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  if (loopPerThread) {
    for (std::size_t i = 0; i < threads; ++i) {
      loops.push_back(std::make_unique<Loop>(1));
    }
  } else {
    loops.push_back(std::make_unique<Loop>(threads));
  }
  return loops;
}

EventLoopPool::~EventLoopPool() {
  // A relayed connection accepted on one loop may be driven from another, so
  // a pending operation of one loop can hold work of another: every loop's
  // pending work goes first, then the loops themselves.
  for (auto& loop : loops_) {
    static_cast<Loop&>(*loop).shutdown();
  }
}

// Each loop gets as many pieces as the others in the long run, but not in
// turn: work that arrives in a pattern (groups made one after the other, each
// then followed by its parties) must not fall into step with the loops.
// Connections do not come through here: each loop accepts its own.
SerialExecutor EventLoopPool::next() {
  if (!loopPerThread) {
    return serialExecutorOf(*loops_.front());
  }
  return serialExecutorOf(*loops_[scatter(nextIndex_.fetch_add(1, std::memory_order_relaxed)) % loops_.size()]);
}

SerialExecutor EventLoopPool::on(std::size_t index) { return serialExecutorOf(*loops_.at(index)); }

void EventLoopPool::run() {
  // A loop with nothing to do yet must not return before the stop.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops_) {
    keepRunning.push_back(asio::make_work_guard(*loop));
  }
  std::vector<std::jthread> threads;
  // Thread `i` runs loop `i` (every thread the one loop on Windows).
  for (std::size_t i = 1; i < threads_; ++i) {
    threads.emplace_back([loop = loops_[i % loops_.size()].get()] { loop->run(); });
  }
  loops_.front()->run();
  stop();  // the first loop ended: so do the others
  if (forkedChild_) {
    // Those threads belong to the parent: joining one here would wait for ever.
    static_cast<void>(new std::vector<std::jthread>(std::move(threads)));
    for (std::thread& thread : childThreads_) {
      thread.join();
    }
    return;
  }
  threads.clear();
}

bool EventLoopPool::holdOtherLoops(std::chrono::milliseconds limit) {
  auto hold = std::make_shared<Hold>();
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    asio::post(*loops_[i], [hold] {
      std::unique_lock lock(hold->mutex);
      ++hold->held;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&hold] { return hold->released; });
    });
  }
  std::unique_lock lock(hold->mutex);
  const bool allHeld =
      hold->changed.wait_for(lock, limit, [&] { return hold->held == loops_.size() - 1; });
  hold_ = hold;
  lock.unlock();
  if (!allHeld) {
    releaseOtherLoops();
  }
  return allHeld;
}

void EventLoopPool::releaseOtherLoops() {
  if (const std::shared_ptr<Hold> hold = std::exchange(hold_, nullptr)) {
    std::lock_guard lock(hold->mutex);
    hold->released = true;
    hold->changed.notify_all();
  }
}

void EventLoopPool::continueInForkedChild() {
  forkedChild_ = true;
  hold_.reset();  // its waiters do not exist here
  for (auto& loop : loops_) {
    loop->notify_fork(asio::execution_context::fork_child);
  }
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    childThreads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
}

void EventLoopPool::stop() {
  for (auto& loop : loops_) {
    loop->stop();
  }
}

}  // namespace corvane
