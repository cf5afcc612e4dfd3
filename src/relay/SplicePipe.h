#pragma once

#include <cstddef>
#include <vector>

namespace corvane {

/// A kernel pipe through which one direction of a plain pair is spliced:
/// bytes go from the sender's socket into the pipe and from the pipe into the
/// receiver's socket without ever entering user space.
///
/// Pipes are taken from the calling loop's pool only while bytes flow; an
/// empty pipe goes back, one that still holds bytes (the pair broke midway)
/// is closed, so no byte of one pair can reach another.
class SplicePipe {
 public:
  /// How much one pipe holds: the most one splice moves.
  static constexpr std::size_t capacity = 256 * 1024;

  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  /// A pipe from the calling thread's pool, or a new one; an invalid pipe
  /// when the system has no descriptors left.
  static SplicePipe take();

  [[nodiscard]] bool valid() const { return readEnd_ >= 0; }
  [[nodiscard]] int readEnd() const { return readEnd_; }
  [[nodiscard]] int writeEnd() const { return writeEnd_; }
  /// Bytes spliced in and not yet out.
  std::size_t pending = 0;

 private:
  SplicePipe(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
  void release();
  void closeEnds();

  int readEnd_ = -1;
  int writeEnd_ = -1;
};

}  // namespace corvane
