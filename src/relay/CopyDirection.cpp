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
  std::size_t moved = 0;
  for (;;) {
    if (stopRequested_) {
      end({});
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
      end({false, Error::withMessage(out.error.message())});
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

bool CopyDirection::fill() {
  if (!buffer_) {
    buffer_.emplace(BufferPool::local().take());
  }
  const Connection::Step in = source_.readSome(buffer_->bytes());
  if (in.error == asio::error::would_block) {
    buffer_.reset();  // idle: the buffer goes back to the pool
    waitFor(source_, in.wait);
    return false;
  }
  if (in.error) {
    if (in.error != asio::error::eof) {
      noteInputFailure(in.error);
    }
    end({true, {}});
    return false;
  }
  held_ = in.bytes;
  written_ = 0;
  return true;
}

void CopyDirection::releaseResources() {
  buffer_.reset();
  held_ = written_ = 0;
}

}  // namespace corvane
