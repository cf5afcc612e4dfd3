#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "relay/Connection.h"

#include "common/Error.h"
#include "relay/PairMachine.h"

namespace corvane {

/// One way of a pair: moves what one party sends to the other, one burst at a
/// time, and waits for the sender's input or the receiver's room in between
/// without holding a buffer or a coroutine. A slow receiver slows its sender:
/// nothing queues in the relay.
///
/// Everything runs on the pair's loop. A direction ends once, with
/// `Owner::directionEnded`; after `stop` it ends at its next step (the pair
/// cancels the waits of both connections, which is that step).
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  /// How a direction ended: the sender's input ended (or failed), the
  /// direction was stopped, or bytes could not be delivered (`forwardError`).
  struct End {
    bool inputEnded = false;
    Error forwardError;
    /// Nothing was read: the system had no descriptor for a pipe, and a
    /// copying direction can take this one's place.
    bool needsCopy = false;
    /// Why the input ended (`eof` for the end of the stream), or why the
    /// bytes could not be delivered.
    boost::system::error_code error;
  };

  /// What a direction tells its pair.
  class Owner {
   public:
    /// Held by every pending step, so the pair outlives them.
    virtual std::shared_ptr<void> keepAlive() = 0;
    /// `bytes` reached the receiver.
    virtual void forwarded(Slot from, std::size_t bytes) = 0;
    /// The receiver has no room: the direction waits for it.
    virtual void receiverFull(Slot from) = 0;
    virtual void directionEnded(Slot from, const End& end) = 0;

   protected:
    ~Owner() = default;
  };

  /// After this many bytes in one burst a direction lets its loop's other
  /// connections run: a sender that never pauses must not starve them.
  static constexpr std::size_t burstBytesBeforeYield = 1024 * 1024;

  Direction(Owner& owner, Slot from, Connection& source, Connection& destination,
            boost::asio::any_io_executor loop)
      : owner_(owner), from_(from), source_(source), destination_(destination), loop_(std::move(loop)) {}
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;
  virtual ~Direction() = default;

  /// Moves what the sender has sent, then waits for more; called once.
  void start() {
    guarded([this] { step(); });
  }
  /// Ends the direction at its next step.
  void stop() { stopRequested_ = true; }
  /// Ends the pending waits on both connections, which is that next step;
  /// the other direction's waits on them end as well.
  void cancelWaits() {
    source_.cancel();
    destination_.cancel();
  }
  [[nodiscard]] bool ended() const { return ended_; }

  /// Holds the direction still between two steps, for a reload: its waits
  /// are cancelled (the pair cancels the other direction's with them) and
  /// what it read and has not delivered becomes `carried()`. Nothing it had
  /// pending runs afterwards.
  void freeze();
  /// Goes on after `freeze`, or starts a direction that a reload handed
  /// over: the carried bytes go out first.
  void resume();
  /// Bytes read from the sender that the receiver has not taken yet; set
  /// on a direction that a reload handed over, before it starts.
  [[nodiscard]] const std::string& carried() const { return carried_; }
  void carry(std::string bytes) { carried_ = std::move(bytes); }

 protected:
  /// Runs one step; an exception ends the direction with a line instead of
  /// leaving its pair waiting for an end that never comes.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      failed(std::current_exception());
    }
  }
  /// Moves bytes until the direction must wait, yield or end.
  virtual void step() = 0;
  /// Runs `step` once `connection` has `readiness`; the receiver's when it
  /// is the receiver that has no room.
  void waitFor(Connection& connection, Connection::Readiness readiness);
  /// Runs `step` after the loop's other ready work.
  void continueLater();
  void end(End end);
  /// A read failed: a connection the system gave up on (its peer stopped
  /// acknowledging) is worth a line, nobody closed it.
  void noteInputFailure(const boost::system::error_code& error) const;
  virtual void releaseResources() {}
  /// Moves what the direction read and has not delivered into `carried_`.
  virtual void takePendingBytes() {}
  /// Writes the carried bytes; false when the direction now waits or ended.
  bool deliverCarried();

  std::string carried_;

  Owner& owner_;
  const Slot from_;
  Connection& source_;
  Connection& destination_;
  boost::asio::any_io_executor loop_;
  bool stopRequested_ = false;

 private:
  void waited(const boost::system::error_code& error, bool onReceiver, std::uint64_t freezes);
  void failed(const std::exception_ptr& failure);

  bool ended_ = false;
  /// Counts freezes: a completion queued before the last one is stale.
  std::uint64_t freezes_ = 0;
};

}  // namespace corvane
