#include "relay/SpliceDirection.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <cerrno>

namespace corvane {

namespace asio = boost::asio;

namespace {

/// Reads below this size end a burst once they are delivered.
constexpr std::size_t smallRead = 16 * 1024;

constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

boost::system::error_code systemErrorCode(int code) { return {code, boost::system::system_category()}; }

}  // namespace

/// One burst, socket to pipe to socket: until the sender's input runs dry
/// (then wait for more), the receiver is full (then wait until it takes
/// more), either side ends, or enough has moved that the loop's other
/// connections get their turn. Descriptors are read from the connections for
/// each call, never kept across a wait: a socket closed meanwhile reads as -1
/// and fails the call instead of reaching a descriptor that was reused.
void SpliceDirection::step() {
  if (stopRequested_) {
    end({});
    return;
  }
  if (!deliverCarried()) {
    return;
  }
  if (!pipe_.valid()) {
    pipe_ = SplicePipe::take();
    if (!pipe_.valid()) {
      end({false, {}, true, {}});
      return;
    }
  }
  std::size_t moved = 0;
  bool drainedAfterThis = false;
  for (;;) {
    if (pipe_.pending == 0) {
      if (drainedAfterThis) {
        break;
      }
      const ssize_t in = ::splice(source_.descriptor(), nullptr, pipe_.writeEnd(), nullptr, SplicePipe::capacity,
                                  spliceFlags);
      if (in < 0 && errno == EINTR) {
        continue;
      }
      if (in < 0 && errno == EAGAIN) {
        break;
      }
      if (in <= 0) {
        const boost::system::error_code error = in < 0 ? systemErrorCode(errno) : asio::error::eof;
        if (in < 0) {
          noteInputFailure(error);
        }
        end({true, {}, false, error});  // the end of the stream, or a read error
        return;
      }
      pipe_.pending = static_cast<std::size_t>(in);
      // A small read most likely took all there was (interactive traffic):
      // once it is out, wait for more instead of asking again. Waiting again
      // reports input that came meanwhile, so nothing is missed.
      drainedAfterThis = pipe_.pending < smallRead;
    }
    const ssize_t out =
        ::splice(pipe_.readEnd(), nullptr, destination_.descriptor(), nullptr, pipe_.pending, spliceFlags);
    if (out > 0) {
      pipe_.pending -= static_cast<std::size_t>(out);
      owner_.forwarded(from_, static_cast<std::size_t>(out));
      if ((moved += static_cast<std::size_t>(out)) >= burstBytesBeforeYield) {
        continueLater();
        return;
      }
    } else if (out < 0 && errno == EAGAIN) {
      owner_.receiverFull(from_);
      waitFor(destination_, Connection::Readiness::Writable);
      return;
    } else if (out < 0 && errno != EINTR) {
      const boost::system::error_code error = systemErrorCode(errno);
      end({false, Error::withMessage(error.message()), false, error});
      return;
    }
  }
  pipe_ = SplicePipe();  // empty: back to the loop's pool
  waitFor(source_, Connection::Readiness::Readable);
}

/// What sits in the pipe was read from the sender: it is read out, and the
/// pipe, empty again, goes back to the pool.
void SpliceDirection::takePendingBytes() {
  if (!pipe_.valid()) {
    return;
  }
  std::string bytes(pipe_.pending, '\0');
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const ssize_t in = ::read(pipe_.readEnd(), bytes.data() + taken, bytes.size() - taken);
    if (in < 0 && errno == EINTR) {
      continue;
    }
    if (in <= 0) {
      break;  // the pipe said it held them: nothing else can have taken them
    }
    taken += static_cast<std::size_t>(in);
  }
  bytes.resize(taken);
  carried_ += bytes;
  pipe_.pending -= taken;
  pipe_ = SplicePipe();
}

}  // namespace corvane
