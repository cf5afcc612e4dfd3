#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {

/// The bytes every stream carries: byte `offset` of a stream starting at
/// `start` is table[(start + offset) % period]. The period is prime, so no
/// power-of-two slip of a stream lines up with itself, and each pair and
/// direction starts elsewhere in the table, so crossed streams show too.
/// Sending reads straight from the table and checking is one memcmp.
class Pattern {
 public:
  static constexpr std::size_t period = 1048573;

  explicit Pattern(std::size_t maxChunk) : maxChunk_(maxChunk), table_(period + maxChunk) {
    std::mt19937_64 generator(0x636f7276616e65ULL);
    for (std::size_t i = 0; i < period; ++i) table_[i] = static_cast<char>(generator() >> 56);
    for (std::size_t i = 0; i < maxChunk; ++i) table_[period + i] = table_[i];
  }

  /// Where the stream of `pair` in `direction` (0: caller to host, 1: back) starts.
  static std::uint64_t start(std::uint32_t pair, int direction) {
    std::uint64_t x = (static_cast<std::uint64_t>(pair) << 1 | static_cast<unsigned>(direction)) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return (x ^ (x >> 31)) % period;
  }

  /// `maxChunk()` contiguous bytes of the stream from `offset` on.
  [[nodiscard]] const char* at(std::uint64_t start, std::uint64_t offset) const {
    return table_.data() + (start + offset) % period;
  }
  [[nodiscard]] std::size_t maxChunk() const { return maxChunk_; }

 private:
  std::size_t maxChunk_;
  std::vector<char> table_;
};

}  // namespace bench
