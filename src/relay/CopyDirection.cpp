#include "relay/CopyDirection.h"

#include <boost/asio/error.hpp>

#include "relay/Connection.h"

namespace corvane {

namespace asio = boost::asio;

/// One burst: read what the sender has, write it to the receiver, and again,
/// until the sender's input runs dry (then wait for more), the receiver is
/// full (then wait for room: backpressure), either side ends, or enough has
/// moved that the loop's other connections get their turn.
void CopyDirection::step() {
  if (!stopRequested_ && !deliverCarried()) {
    return;
  }
  std::size_t moved = 0;
  for (;;) {
    if (stopRequested_) {
      end({});
      return;
    }
    if (written_ == held_ && std::exchange(drained_, false)) {
      // The last read took all there was: wait for more instead of asking
      // again. The wait reports input that came meanwhile, so none is missed.
      buffer_.reset();
      waitFor(source_, Connection::Readiness::Readable);
      return;
    }
    if (written_ == held_ && !fill()) {
      return;
    }
    const auto bytes = buffer_->bytes().subspan(written_, held_ - written_);
    const Connection::Step out = destination_.writeSome(bytes);
    if (out.error == asio::error::would_block) {
      owner_.receiverFull(from_);
      waitFor(destination_, out.wait);
      return;
    }
    if (out.error) {
      end({false, Error::withMessage(out.error.message()), false, out.error});
      return;
    }
    written_ += out.bytes;
    owner_.forwarded(from_, out.bytes);
    if ((moved += out.bytes) >= burstBytesBeforeYield) {
      continueLater();
      return;
    }
  }
}

/// Reads until the buffer is full or the sender has nothing more for now, so
/// one write carries all of it; an end of the input after some bytes is
/// found again by the next read, once those bytes are out.
bool CopyDirection::fill() {
  if (!buffer_) {
    buffer_.emplace(pool_.take());
  }
  held_ = written_ = 0;
  const std::span<char> space = buffer_->bytes();
  while (held_ < space.size()) {
    const std::span<char> free = space.subspan(held_);
    const Connection::Step in = source_.readSome(free);
    if (!in.error) {
      held_ += in.bytes;
      if (in.bytes < free.size() && !source_.holdsInput()) {
        drained_ = true;  // most likely all there was (interactive traffic): no read just to hear so
        break;
      }
      continue;
    }
    if (held_ > 0) {
      break;
    }
    if (in.error == asio::error::would_block) {
      buffer_.reset();  // idle: the buffer goes back to the pool
      waitFor(source_, in.wait);
    } else {
      if (in.error != asio::error::eof) {
        noteInputFailure(in.error);
      }
      end({true, {}, false, in.error});
    }
    return false;
  }
  return true;
}

void CopyDirection::takePendingBytes() {
  if (buffer_) {
    const auto bytes = buffer_->bytes().subspan(written_, held_ - written_);
    carried_.append(bytes.data(), bytes.size());
  }
  releaseResources();
  drained_ = false;
}

void CopyDirection::releaseResources() {
  buffer_.reset();
  held_ = written_ = 0;
}

}  // namespace corvane
