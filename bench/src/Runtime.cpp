/*
 * Runs one thread per io_context, held open by a work guard until stop() drops the guards and
 * joins, and gives those threads locked ways to report completion and failures to the main thread.
 */
#include "Runtime.h"

namespace bench {

Runtime::Runtime(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(i));
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  for (auto& worker : workers_) {
    guards_.push_back(asio::make_work_guard(worker->context));
    threads_.emplace_back([context = &worker->context] { context->run(); });
  }
}

void Runtime::stop() {
  guards_.clear();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void Countdown::done() {
  std::lock_guard lock(mutex_);
  if (left_ > 0 && --left_ == 0) changed_.notify_all();
}

bool Countdown::waitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return left_ == 0; });
}

void Failures::add(const std::string& text) {
  // Each failure is counted, but only the calls that see 0 to 4 store their text, so at most five
  // samples are kept.
  if (count_.fetch_add(1) < 5) {
    std::lock_guard lock(mutex_);
    samples_.push_back(text);
  }
}

std::vector<std::string> Failures::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

}  // namespace bench
