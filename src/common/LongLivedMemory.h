#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <mutex>

namespace corvane {

/// Memory for objects that live as long as the event loops, above all the
/// reactor's state for each registered descriptor, which Asio keeps in a pool
/// of its own and never frees. Allocated on the heap among a burst's
/// short-lived objects (sessions, pairs, coroutine frames), each such state
/// would keep the page around it resident after the burst has ended and been
/// freed; here they lie together in a few chunks of their own, packed at their
/// exact size. What is given back is not reused: the reactor reuses its states
/// itself, and gives them back only when its loop ends.
class LongLivedMemory final : public std::pmr::memory_resource {
 public:
  /// The process's one instance; thread-safe, and never destroyed, so that a
  /// loop outliving static destruction can still give its states back.
  static LongLivedMemory& instance();

  /// Bytes handed out and not given back.
  [[nodiscard]] std::size_t bytesInUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t initialChunk = 64 * 1024;
  LongLivedMemory();
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  std::mutex mutex_;
  std::pmr::monotonic_buffer_resource arena_;
  std::atomic<std::size_t> inUse_{0};
};

}  // namespace corvane
