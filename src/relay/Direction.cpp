/*
 * Carries one direction from burst to burst: a derived `step` moves bytes, then `waitFor` or
 * `continueLater` queues the next one in a handler that holds both the direction and its pair.
 * Each handler remembers the freeze count it was queued under, so one from before a `freeze` does
 * nothing. Failures and exceptions alike leave through `end`, which reports to the owner once.
 */
#include "relay/Direction.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "common/Logger.h"
#include "relay/Connection.h"

namespace corvane {

void Direction::waitFor(Connection& connection, Connection::Readiness readiness) {
  // Noted now because the handler sees only an error code: on the receiver's side it means
  // undeliverable bytes, on the sender's the end of input.
  const bool onReceiver = &connection == &destination_;
  connection.wait(readiness, [self = shared_from_this(), keep = owner_.keepAlive(), onReceiver,
                              freezes = freezes_](const boost::system::error_code& error) {
    self->guarded([&] { self->waited(error, onReceiver, freezes); });
  });
}

void Direction::waited(const boost::system::error_code& error, bool onReceiver, std::uint64_t freezes) {
  if (freezes != freezes_) {
    return;  // cancelled by a freeze: `resume` takes the next step
  }
  if (error == boost::asio::error::operation_aborted || (error && stopRequested_)) {
    end({});  // the pair ends
  } else if (error && onReceiver) {
    end({false, Error::withMessage(error.message()), false, error});
  } else if (error) {
    end({true, {}, false, error});  // the sender's socket failed or was closed
  } else {
    step();
  }
}

void Direction::continueLater() {
  boost::asio::post(loop_, [self = shared_from_this(), keep = owner_.keepAlive(), freezes = freezes_] {
    if (freezes == self->freezes_) {
      self->guarded([&] { self->step(); });
    }
  });
}

void Direction::freeze() {
  // Cancelled waits complete with `operation_aborted`, which `waited` would take for the end of
  // the pair; the new count makes it drop them, along with completions already queued.
  ++freezes_;
  cancelWaits();
  takePendingBytes();
}

void Direction::resume() { start(); }

bool Direction::deliverCarried() {
  while (!carried_.empty()) {
    const Connection::Step out = destination_.writeSome(carried_);
    if (out.error == boost::asio::error::would_block) {
      owner_.receiverFull(from_);
      waitFor(destination_, out.wait);
      return false;
    }
    if (out.error) {
      end({false, Error::withMessage(out.error.message()), false, out.error});
      return false;
    }
    // A write may take only part: of 10 carried bytes with 4 taken, 6 stay for the next round or
    // the next `step`.
    carried_.erase(0, out.bytes);
    owner_.forwarded(from_, out.bytes);
  }
  return true;
}

void Direction::end(End end) {
  if (std::exchange(ended_, true)) {
    return;
  }
  // Runs before the owner hears of the end, so a buffer still held is given back first.
  releaseResources();
  owner_.directionEnded(from_, end);
}

void Direction::noteInputFailure(const boost::system::error_code& error) const {
  if (error == boost::asio::error::timed_out) {
    RELAY_LOG("ERROR: {}: TCP read failed: {}", source_.remoteAddress(), error.message());
  }
}

void Direction::failed(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    RELAY_LOG("ERROR: {}: Read loop failed: {}", source_.remoteAddress(), error.what());
  } catch (...) {
    RELAY_LOG("ERROR: {}: Read loop failed.", source_.remoteAddress());
  }
  end({});
}

}  // namespace corvane
