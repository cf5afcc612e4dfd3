#pragma once

#include "relay/Connection.h"
#include "relay/Direction.h"
#include "relay/SplicePipe.h"

namespace corvane {

/// A direction between two plain parties on Linux: the bytes go from the
/// sender's socket into a pipe and from the pipe into the receiver's socket
/// inside the kernel, never through the relay's memory. The pipe is taken
/// from the loop's pool for a burst and given back empty when the sender's
/// input runs dry, so an idle direction holds none.
class SpliceDirection final : public Direction {
 public:
  using Direction::Direction;


 private:
  void step() override;
  void releaseResources() override { pipe_ = SplicePipe(); }
  void takePendingBytes() override;

  /// The pipe of a burst in progress; none while the sender is idle.
  SplicePipe pipe_;
};

}  // namespace corvane
