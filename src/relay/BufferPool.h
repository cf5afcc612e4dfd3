#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace corvane {

/// Relay buffers for the parties of one event loop. A party takes one only
/// while bytes flow and gives it back when its input runs dry, so idle pairs
/// hold none; a few spare buffers stay cached for the next burst.
///
/// The pool is a service of the loop, not of a thread: it goes away with the
/// loop, after the loop has destroyed every handler (and so every direction
/// and lease) it still held. Nothing of it is left to a thread's exit, which
/// on Windows (MinGW's emulated thread-local storage) frees a thread's
/// thread_local objects before their destructors run.
class BufferPool final : public boost::asio::execution_context::service {
 public:
  using key_type = BufferPool;
  static boost::asio::execution_context::id id;

  /// Large enough that a busy direction moves several TLS records (16 KiB
  /// each) per write to a plain receiver, and a plain sender's input in few reads.
  static constexpr std::size_t bufferSize = 64 * 1024;
  /// How many spare buffers the pool keeps.
  static constexpr std::size_t maxCached = 16;

  /// A buffer from the pool; goes back to that pool when it goes out of scope.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> bytes) : pool_(&pool), bytes_(std::move(bytes)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] std::span<char> bytes() const { return {bytes_.get(), bufferSize}; }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> bytes_;
  };

  explicit BufferPool(boost::asio::execution_context& context);

  /// The pool of the loop that `executor` runs on.
  static BufferPool& of(const boost::asio::any_io_executor& executor);

  Lease take();
  /// The spare buffers held now.
  [[nodiscard]] std::size_t spare() const;

 private:
  void shutdown() override {}
  void giveBack(std::unique_ptr<char[]> bytes);

  /// On Linux only the loop's own thread takes and gives back; on Windows
  /// every thread of the one loop does.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

}  // namespace corvane
