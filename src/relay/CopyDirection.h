#pragma once

#include <optional>
#include <utility>

#include "relay/BufferPool.h"
#include "relay/Connection.h"
#include "relay/Direction.h"

namespace corvane {

/// A direction that copies through a buffer: the way when either party speaks
/// TLS (OpenSSL decrypts into the buffer and encrypts out of it), and for
/// plain parties where the system cannot splice. The buffer is taken from the
/// loop's pool for a burst and given back when the sender's input runs dry,
/// so an idle direction holds none.
class CopyDirection final : public Direction {
 public:
  CopyDirection(Owner& owner, Slot from, Connection& source, Connection& destination,
                boost::asio::any_io_executor loop)
      : Direction(owner, from, source, destination, std::move(loop)), pool_(BufferPool::of(loop_)) {}

 private:
  void step() override;
  /// Reads into the buffer; false when the direction now waits or ended.
  bool fill();
  void releaseResources() override;
  void takePendingBytes() override;

  /// The loop's pool, which outlives every direction of the loop.
  BufferPool& pool_;
  std::optional<BufferPool::Lease> buffer_;
  std::size_t held_ = 0;     ///< bytes read into the buffer
  std::size_t written_ = 0;  ///< of those, bytes the receiver took
  /// The last read came short and left nothing in the connection.
  bool drained_ = false;
};

}  // namespace corvane
