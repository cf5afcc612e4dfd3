#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace corvane {

/// Relay buffers for the parties of one event loop. A party takes one only
/// while bytes flow and gives it back when its input runs dry, so idle pairs
/// hold none; a few spare buffers stay cached for the next burst.
class BufferPool {
 public:
  /// Large enough that a busy direction moves several TLS records (16 KiB
  /// each) per write to a plain receiver, and a plain sender's input in few reads.
  static constexpr std::size_t bufferSize = 64 * 1024;

  /// A buffer from the pool; returns itself when it goes out of scope.
  class Lease {
   public:
    explicit Lease(std::unique_ptr<char[]> bytes) : bytes_(std::move(bytes)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] std::span<char> bytes() const { return {bytes_.get(), bufferSize}; }

   private:
    std::unique_ptr<char[]> bytes_;
  };

  /// The pool of the calling thread. On Windows a pair's handlers may run on
  /// any of the loop's threads: a lease then goes back to the pool of the
  /// thread that drops it, which is as good.
  static BufferPool& local();

  Lease take();

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<char[]> bytes);

  static constexpr std::size_t maxCached = 16;
  std::vector<std::unique_ptr<char[]>> spare_;
};

}  // namespace corvane
