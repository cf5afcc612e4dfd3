#pragma once

#include <chrono>
#include <thread>

namespace corvane::test {

/// Polls `condition` until it holds or `timeout` passes; returns its last value.
/// For states nothing announces (a file's content, a count in a log): the short
/// pause only spaces the looks, the deadline bounds the wait.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace corvane::test
