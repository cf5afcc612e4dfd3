#include "relay/Client.h"

#if defined(__linux__)
#include <fcntl.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>

#include "common/Logger.h"
#include "relay/BufferPool.h"
#include "relay/Group.h"
#if defined(__linux__)
#include "relay/SplicePipe.h"
#endif

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

/// After this many bytes in one burst the loop lets its other connections
/// run: a sender that never pauses must not starve them.
constexpr std::size_t burstBytesBeforeYield = 1024 * 1024;

#if defined(__linux__)
/// Reads below this size end a burst once they are delivered.
constexpr std::size_t smallRead = 16 * 1024;

constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
#endif

/// How long a finished party's input is read and dropped, waiting for it to
/// close its end, before its connection is closed anyway.
constexpr auto drainLimit = std::chrono::seconds(5);

#if defined(__linux__)
boost::system::error_code systemErrorCode(int code) {
  return {code, boost::system::system_category()};
}

Error systemError(int code) { return Error::withMessage(systemErrorCode(code).message()); }
#endif

asio::awaitable<void> letOthersRun() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace

std::shared_ptr<Client> Client::NewClient(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group) {
  return std::make_shared<Client>(std::move(conn), std::move(group));
}

Client::Client(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group)
    : group_(std::move(group)), conn_(std::move(conn)), id_(conn_->remoteAddress()) {}

asio::awaitable<Error> Client::Send(std::span<const char> bytes) {
  sendWaiting();
  const auto ec = co_await conn_->writeAll(bytes);
  sendProgressed();
  if (ec) {
    co_return Error::withMessage(ec.message());
  }
  co_return Error{};
}

void Client::Stop() {
  if (std::exchange(stopped_, true)) {
    return;
  }
  if (loop_ == LoopState::NotStarted) {
    conn_->close();  // nothing read from it, nothing to finish
    return;
  }
  // The loop's pending wait, read or write ends; the loop then leaves the
  // group and finishes the connection.
  conn_->cancel();
}

void Client::Start() {
  loop_ = LoopState::Reading;
  RELAY_LOG("{}: TCP read started.", id_);
  guarded([this] { waitForInput(); });
}

void Client::stopIfSendStalled(std::chrono::steady_clock::time_point now) {
  if (sendWaitingSince_ == std::chrono::steady_clock::time_point{} || stopped_ ||
      now - sendWaitingSince_ < sendProgressLimit) {
    return;
  }
  RELAY_LOG("ERROR: {}: No write progress for {}s, closing connection.", id_, sendProgressLimit.count());
  Stop();
}

/// Runs one step of the loop. An exception must not end the loop without its
/// exit steps: the partner would never be released.
template <class Step>
void Client::guarded(Step&& step) {
  try {
    step();
  } catch (...) {
    failLoop(std::current_exception());
  }
}

void Client::failLoop(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    RELAY_LOG("ERROR: {}: Read loop failed: {}", id_, error.what());
  } catch (...) {
    RELAY_LOG("ERROR: {}: Read loop failed.", id_);
  }
  dropPipe();
  if (loop_ == LoopState::Reading) {
    stopReading({}, false);
  }
}

/// An idle party costs one pending wait on its socket: no buffer, no
/// coroutine. A TLS party has no such wait (its stream may hold decrypted
/// bytes the socket no longer shows); its burst waits in its read instead.
void Client::waitForInput() {
  if (stopped_) {
    stopReading({}, false);
    return;
  }
  tcp::socket* socket = conn_->plainSocket();
  if (socket == nullptr) {
    relayInput({});
    return;
  }
  socket->async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->guarded([&] { self->relayInput(ec); });
  });
}

/// Input arrived. Two plain parties are spliced right here, driven by
/// callbacks; everything else (a TLS party, no partner yet, sync packets still
/// being written) takes the buffered path in a coroutine that lives only for
/// the burst.
void Client::relayInput(const boost::system::error_code& waitError) {
  if (stopped_ || waitError) {
    // Stopped, closed or failed: leave quietly.
    stopReading({}, waitError && waitError != asio::error::operation_aborted);
    return;
  }
#if defined(__linux__)
  if (!group_->pairing() && conn_->plainSocket() != nullptr) {
    auto [destination, err] = group_->destinationOf(*this);
    if (!err && destination->conn_->plainSocket() != nullptr) {
      spliceTo(destination);
      return;
    }
  }
#endif
  runBurst(relayBurst());
}

void Client::dropPipe() {
#if defined(__linux__)
  pipe_ = SplicePipe();
#endif
}

/// Runs a buffered burst in a coroutine that lives only as long as the burst.
void Client::runBurst(asio::awaitable<Burst> burst) {
  asio::co_spawn(group_->executor(), std::move(burst),
                 [self = shared_from_this()](const std::exception_ptr& failure, const Burst& result) {
                   self->guarded([&] { self->finishBurst(failure, result); });
                 });
}

void Client::finishBurst(const std::exception_ptr& failure, const Burst& burst) {
  if (failure) {
    failLoop(failure);
    return;
  }
  switch (burst.outcome) {
    case Burst::Outcome::Drained:
      waitForInput();
      break;
    case Burst::Outcome::InputEnded:
      stopReading({}, true);
      break;
    case Burst::Outcome::Stopped:
      stopReading({}, false);
      break;
    case Burst::Outcome::Failed:
      stopReading(burst.error, false);
      break;
  }
}

/// The input failed. A connection the system gave up on (its peer stopped
/// acknowledging) is worth a line: nobody closed it.
void Client::noteInputFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) {
    RELAY_LOG("ERROR: {}: TCP read failed: {}", id_, ec.message());
  }
}

void Client::stopReading(const Error& forwardError, bool inputEnded) {
  // A party stopped from outside ends quietly whatever its last write did.
  const bool stoppedFromOutside = std::exchange(stopped_, true);
  loop_ = LoopState::Ended;
  dropPipe();  // bytes still in it have nowhere to go
  if (forwardError && !stoppedFromOutside) {
    RELAY_LOG("{}: Can't forward: {}", id_, forwardError.message());
  }
  group_->Leave(*this);
  RELAY_LOG("{}: TCP read stopped.", id_);
  finishConnection(inputEnded);
}

/// The connection ends without losing what was written to it; input the
/// party still sends is dropped for at most `drainLimit`, then the
/// connection is closed whatever the peer does.
void Client::finishConnection(bool inputEnded) {
  auto self = shared_from_this();
  auto deadline = std::make_shared<asio::steady_timer>(group_->executor(), drainLimit);
  deadline->async_wait([self](const boost::system::error_code& ec) {
    if (!ec) {
      self->conn_->close();
    }
  });
  asio::co_spawn(group_->executor(), conn_->finish(inputEnded),
                 [self, deadline](const std::exception_ptr&) {
                   deadline->cancel();
                   self->conn_->close();
                 });
}

/// The buffered path for the bytes that arrived: once the sync packets are
/// out, bytes go to the partner through `Forward`, or fail for want of one.
asio::awaitable<Client::Burst> Client::relayBurst() {
  co_await group_->pairingDone();
  if (stopped_) {
    co_return Burst::stopped();
  }
  if (group_->destinationOf(*this).error) {
    co_return co_await forwardWithoutPartner();
  }
  co_return co_await copyOut();
}

#if defined(__linux__)
/// Both parties are plain TCP on this loop: the bytes go socket to pipe to
/// socket inside the kernel, until the input runs dry (then wait for more),
/// the receiver is full (then wait until it takes more), or either side ends.
/// Descriptors are read from the sockets before each call, never kept across
/// a wait: a socket closed meanwhile reads as -1 and fails the call instead of
/// reaching a descriptor that was reused.
void Client::spliceTo(const std::shared_ptr<Client>& destination) {
  // A destination told to stop ends this pair as well: its leave stops this
  // party soon, and nothing more goes its way meanwhile.
  if (stopped_ || destination->stopped_) {
    stopReading({}, false);
    return;
  }
  if (!pipe_.valid()) {
    pipe_ = SplicePipe::take();
    if (!pipe_.valid()) {
      // No descriptor left for a pipe: the buffered path still works.
      runBurst(copyOut());
      return;
    }
  }
  tcp::socket& from = *conn_->plainSocket();
  tcp::socket& to = *destination->conn_->plainSocket();
  std::size_t moved = 0;
  bool drainedAfterThis = false;
  for (;;) {
    if (pipe_.pending == 0) {
      if (drainedAfterThis) {
        break;
      }
      const ssize_t in = ::splice(from.native_handle(), nullptr, pipe_.writeEnd(), nullptr, SplicePipe::capacity,
                                  spliceFlags);
      if (in < 0 && errno == EINTR) {
        continue;
      }
      if (in < 0 && errno == EAGAIN) {
        break;
      }
      if (in <= 0) {
        // End of stream or a read error.
        if (in < 0) {
          noteInputFailure(systemErrorCode(errno));
        }
        stopReading({}, true);
        return;
      }
      pipe_.pending = static_cast<std::size_t>(in);
      // A small read most likely took all there was (interactive traffic):
      // once it is out, wait for more instead of asking again. Re-arming the
      // wait reports input that came meanwhile, so nothing is missed.
      drainedAfterThis = pipe_.pending < smallRead;
    }
    const ssize_t out = ::splice(pipe_.readEnd(), nullptr, to.native_handle(), nullptr, pipe_.pending, spliceFlags);
    if (out > 0) {
      pipe_.pending -= static_cast<std::size_t>(out);
      destination->sendProgressed();
      group_->countForwarded(static_cast<std::uint64_t>(out));
      if ((moved += static_cast<std::size_t>(out)) >= burstBytesBeforeYield) {
        // A sender that never pauses must not starve the loop's other connections.
        asio::post(group_->executor(), [self = shared_from_this(), destination] {
          self->guarded([&] { self->spliceTo(destination); });
        });
        return;
      }
    } else if (out < 0 && errno == EAGAIN) {
      spliceWhenWritable(destination);
      return;
    } else if (out < 0 && errno != EINTR) {
      stopReading(systemError(errno), false);
      return;
    }
  }
  pipe_ = SplicePipe();  // empty: back to the loop's pool
  waitForInput();
}

/// The receiver's socket is full: backpressure, exactly as a blocked write.
/// The group's clock ends the pair if the receiver takes nothing for long.
void Client::spliceWhenWritable(const std::shared_ptr<Client>& destination) {
  destination->sendWaiting();
  destination->conn_->plainSocket()->async_wait(
      tcp::socket::wait_write, [self = shared_from_this(), destination](const boost::system::error_code& ec) {
        self->guarded([&] {
          if (ec == asio::error::operation_aborted || self->stopped_) {
            self->stopReading({}, false);  // one of the two was stopped
          } else if (ec) {
            self->stopReading(Error::withMessage(ec.message()), false);
          } else {
            self->spliceTo(destination);
          }
        });
      });
}

#endif

/// The buffered path (a TLS party on either side): read into a buffer taken
/// for this burst and hand each chunk to the group, which writes it to the
/// other party before the next read.
asio::awaitable<Client::Burst> Client::copyOut() {
  const BufferPool::Lease buffer = BufferPool::local().take();
  std::size_t sinceYield = 0;
  for (;;) {
    if (stopped_) {
      co_return Burst::stopped();
    }
    auto [ec, count] = co_await conn_->readSome(buffer.bytes());
    if (ec == asio::error::would_block) {
      co_return Burst::drained();
    }
    if (stopped_ || ec == asio::error::operation_aborted) {
      co_return Burst::stopped();
    }
    if (ec) {
      noteInputFailure(ec);
      co_return Burst::inputEnded();
    }
    if (Error err = co_await group_->Forward(*this, buffer.bytes().first(count))) {
      co_return Burst::failed(std::move(err));
    }
    if ((sinceYield += count) >= burstBytesBeforeYield) {
      sinceYield = 0;
      co_await letOthersRun();
    }
  }
}

/// Input arrived while the partner's slot was empty. Reading tells bytes from
/// the end of the stream. Bytes go to `Forward`, which refuses them with "No
/// other party" unless the partner joined while the read waited (a TLS party's
/// read waits for the bytes themselves).
asio::awaitable<Client::Burst> Client::forwardWithoutPartner() {
  std::array<char, 64> probe{};
  auto [ec, count] = co_await conn_->readSome(probe);
  if (ec == asio::error::would_block) {
    co_return Burst::drained();
  }
  if (stopped_ || ec == asio::error::operation_aborted) {
    co_return Burst::stopped();
  }
  if (ec) {
    co_return Burst::inputEnded();
  }
  if (Error err = co_await group_->Forward(*this, std::span<const char>(probe).first(count))) {
    co_return Burst::failed(std::move(err));
  }
  co_return Burst::drained();  // the partner joined while the read waited
}

}  // namespace corvane
