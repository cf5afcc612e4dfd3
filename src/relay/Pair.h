#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/SerialExecutor.h"
#include "relay/Direction.h"
#include "relay/EndReason.h"
#include "relay/PairMachine.h"
#include "relay/PairHandover.h"
#include "relay/PendingConnections.h"

namespace corvane {

class Connection;
class GroupRegistry;
class LoopCounters;

/// The group of one relayed pair under one token: its two parties'
/// connections and the two directions between them, the time-outs, the sync
/// packets and the once-a-second report of the bytes it relayed. What to do
/// on each event is `PairMachine`'s decision; the pair carries it out.
///
/// A pair and its connections live on one serial executor (`executor()`): an
/// event loop that one thread runs, on Windows a strand of the one loop.
/// `join` hops there, and everything else runs there, so nothing of a pair
/// ever runs on two threads at once. A group starts on the executor that made
/// it and is bound for good to one when its first party joins: that party's
/// own, so the first party's socket never changes loops and the second's does
/// only when it was accepted elsewhere. A pair ends one way:
/// a party's reading ends, its partner is told to stop, and once neither
/// direction uses them any more both connections are finished; then one
/// summary line tells who was paired, what each sent, for how long and why
/// it ended.
class Pair final : public std::enable_shared_from_this<Pair>, private Direction::Owner {
 public:
  /// How long a write to a party may make no progress before the party is
  /// taken for gone or stuck (it stopped reading) and its pair ends.
  static constexpr std::chrono::seconds sendProgressLimit{45};
  /// How long a finished party's input is read and dropped, waiting for it
  /// to close its end, before its connection is closed anyway.
  static constexpr std::chrono::seconds drainLimit{5};

  /// A group with ID `id` (its token's random part), made on `loop`, whose
  /// creation time-out runs there. Its creation time-out is `creationTimeout`
  /// when given (what a reload left of it), the configured join time-out
  /// otherwise.
  static std::shared_ptr<Pair> create(GroupRegistry& registry, const SerialExecutor& loop, std::string id,
                                      std::optional<std::chrono::nanoseconds> creationTimeout = std::nullopt);
  ~Pair();

  [[nodiscard]] const std::string& ID() const { return id_; }
  /// Stops the time-outs of a group that was never admitted.
  void close();
  /// Seats the party of `connection`, called on the loop the connection
  /// lives on. The first party binds the group to that loop; a later one's
  /// connection moves to the group's loop. A party that finds both
  /// seats held is turned away (`ErrMaxCap`) and its connection closed.
  /// `pending` counts the party among its address's unpaired connections
  /// until its pair forms or it ends.
  boost::asio::awaitable<Error> join(std::unique_ptr<Connection> connection, PendingConnections::Mark pending = {});

  /// How a pair answered a reload's `freeze`.
  enum class FreezeOutcome {
    Frozen,  ///< held still: the handover says what to hand over
    Kept,    ///< not at rest (a TLS party, pairing, ending): it stays with this process
    Gone,    ///< ended meanwhile: nothing to hand over
  };
  struct Freeze {
    FreezeOutcome outcome = FreezeOutcome::Gone;
    PairHandover handover;
  };
  /// Holds a pair at rest still for a reload: its time-outs, sampling and
  /// reading stop where they are, and what was read and not delivered is
  /// taken out of the relay. May be awaited from any executor.
  boost::asio::awaitable<Freeze> freeze();
  /// Goes on where `freeze` held the pair (the reload failed); any thread.
  void thaw();
  /// Lets go of a frozen pair that the new program serves now: this process's
  /// copies of its sockets are closed without a word to its parties, and it
  /// leaves the registry without a line. Any thread.
  void abandon();
  /// A group that a reload handed over, rebuilt on `loop` from `handover`
  /// and going on where the old program held it. Its sockets are taken as
  /// they are; one that is no socket fails the group, closing the others.
  static Result<std::shared_ptr<Pair>> restore(GroupRegistry& registry, const SerialExecutor& loop, std::string id,
                                               const PairHandover& handover);

 private:
  enum class Reading {
    No,          ///< not yet started
    Alone,       ///< a wait for input is pending while the party has no partner
    AloneInput,  ///< input came while the sync packets were being written
    Relaying,    ///< its direction reads it
  };
  struct Party {
    std::unique_ptr<Connection> connection;
    std::shared_ptr<Direction> outgoing;
    Reading reading = Reading::No;
    /// Since when a write to this party has waited for room; zero while none waits.
    std::chrono::steady_clock::time_point sendWaitingSince{};
    /// Held while the party waits for its partner.
    PendingConnections::Mark pending;
  };
  struct SamplingTicker;
  /// What a frozen pair had left of its clocks.
  struct Frozen {
    PairHandover::State state = PairHandover::State::Created;
    std::optional<std::chrono::nanoseconds> timeLeft;
    std::chrono::nanoseconds nextSample{};
  };

  using LoopExecutor = SerialExecutor;

  Pair(GroupRegistry& registry, const SerialExecutor& loop, std::string id, std::chrono::nanoseconds creationTimeout);
  /// The executor the group lives on: the one it is bound to, or `offered`,
  /// to which it is bound now when it was not yet. Any thread.
  LoopExecutor bindLoop(const LoopExecutor& offered);
  boost::asio::awaitable<Freeze> freezeTask();
  Freeze freezeOnLoop();
  [[nodiscard]] std::optional<PairHandover::State> restingState() const;
  [[nodiscard]] PairHandover::Party partyHandover(Slot slot);
  void thawOnLoop();
  void abandonOnLoop();
  void makeDirections();

  boost::asio::awaitable<Error> joinOnLoop(std::unique_ptr<Connection> connection, PendingConnections::Mark pending);
  boost::asio::awaitable<void> sendSyncPackets();
  void carryOut(const PairMachine::Actions& actions);
  void carryOut(const PairMachine::Action& action);

  void armTimer(std::chrono::nanoseconds timeout);
  void cancelTimer();
  void startReading(Slot slot);
  void startRelaying();
  void startDirection(Slot slot);
  void waitAlone(Slot slot);
  void aloneInputReady(Slot slot, const boost::system::error_code& error);
  void readWithoutPartner(Slot slot);
  void stopParty(Slot slot);
  void partyEnded(Slot slot, bool inputEnded, std::optional<EndReason> cause, const Error& forwardError = {});
  void finishFreeConnections();
  void startSampling(std::chrono::nanoseconds firstTick);
  void stopSampling();
  void awaitSamplingTick(const std::shared_ptr<SamplingTicker>& ticker);
  void samplingTick(const std::shared_ptr<SamplingTicker>& ticker);
  void stopStalledParties();
  void countRelayedBytes();
  [[nodiscard]] std::uint64_t relayedTotal() const { return sentBy_[0] + sentBy_[1]; }
  void updateGauges();
  void endPair(EndReason reason);
  [[nodiscard]] std::string summary(EndReason reason) const;

  // Direction::Owner
  std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
  void forwarded(Slot from, std::size_t bytes) override;
  void receiverFull(Slot from) override;
  void directionEnded(Slot from, const Direction::End& end) override;

  Direction::Owner& owner() { return *this; }
  Party& party(Slot slot) { return parties_[static_cast<std::size_t>(slot)]; }

  GroupRegistry& registry_;
  /// Where the group was made: its creation time-out runs there, and
  /// anything that finds it unbound binds it there.
  const LoopExecutor home_;
  /// Guards `bound_`, and `loop_` and `counters_` while they may change.
  std::mutex bindingMutex_;
  bool bound_ = false;
  /// Where the group lives; changes once at most, when it is bound.
  LoopExecutor loop_;
  std::string id_;
  PairMachine machine_;
  std::array<Party, 2> parties_;
  /// Connections of parties that ended, kept until no direction writes to
  /// them any more; then they are finished.
  std::vector<std::pair<std::unique_ptr<Connection>, bool>> ended_;
  /// The armed time-out (creation, then join); each arming makes a new one,
  /// so an expiry already queued when it was cancelled is told apart.
  std::shared_ptr<boost::asio::steady_timer> timeout_;
  /// What the creation time-out is armed with: the join time-out, or what a reload left of it.
  std::chrono::nanoseconds creationTimeout_;
  std::shared_ptr<SamplingTicker> sampling_;
  LoopCounters* counters_;
  std::chrono::steady_clock::time_point createdAt_;
  /// Set while a reload holds the pair still.
  std::optional<Frozen> frozen_;
  /// Counts freezes: a wait of a lone party cancelled by one is not its end.
  std::uint64_t freezes_ = 0;
  /// Handed over by a reload: this process tells nothing more of it.
  bool handedOver_ = false;
  /// What each seat's parties sent, as delivered to the partner, since the
  /// group was made: the one count a relayed chunk adds to. The sampling, the
  /// loop's counters and the current pair's summary each read it from a mark.
  std::array<std::uint64_t, 2> sentBy_{};
  /// How much of `sentBy_` the sampling has had.
  std::uint64_t bytesSampled_ = 0;
  /// How much of `sentBy_` the loop's counters have.
  std::uint64_t bytesCounted_ = 0;
  /// `sentBy_` when the current pair began.
  std::array<std::uint64_t, 2> pairStart_{};
  /// What this pair adds to the loop's gauges now.
  bool countedActive_ = false;
  std::int64_t countedWaiting_ = 0;
};

}  // namespace corvane
