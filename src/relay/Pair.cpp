#include "relay/Pair.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "relay/Connection.h"
#include "relay/CopyDirection.h"
#include "relay/GroupRegistry.h"
#include "relay/LoopCounters.h"
#include "relay/RelayErrors.h"
#include "relay/SyncPacket.h"
#if defined(__linux__)
#include "relay/SpliceDirection.h"
#endif

namespace corvane {

namespace asio = boost::asio;
using Kind = PairMachine::Action::Kind;

namespace {

constexpr auto samplingPeriod = std::chrono::seconds(1);

/// Ends a party's connection without losing what was written to it.
asio::awaitable<void> finishConnection(std::unique_ptr<Connection> connection, bool inputEnded) {
  co_await connection->finish(inputEnded, Pair::drainLimit);
}

/// Writes all of `bytes`; a failure shows as the end of that party's reading soon after.
asio::awaitable<void> writeAll(Connection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const Connection::Step step = connection.writeSome(bytes);
    if (step.error == asio::error::would_block) {
      auto [error] = co_await connection.wait(step.wait, asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
    } else if (step.error) {
      co_return;
    } else {
      bytes.remove_prefix(step.bytes);
    }
  }
}

/// What an ended read or a failed write shows of the party at the other end.
PartyFate fateOf(const boost::system::error_code& error) {
  if (error == asio::error::eof) {
    return PartyFate::Closed;
  }
  if (error == asio::error::timed_out) {
    return PartyFate::Vanished;
  }
  return PartyFate::Reset;
}

/// Why a direction's end ends the pair: its sender's input ended, or its
/// receiver could not take the bytes. A stopped or failed direction shows nothing.
std::optional<EndReason> causeOf(Slot from, const Direction::End& end) {
  if (end.inputEnded) {
    return endReasonOf(from, fateOf(end.error));
  }
  if (end.forwardError) {
    return endReasonOf(otherSlot(from), fateOf(end.error));
  }
  return std::nullopt;
}

}  // namespace

/// The clock of one paired session; a new pairing gets a new one, so a tick
/// already queued when its session ended is told apart.
struct Pair::SamplingTicker {
  explicit SamplingTicker(const asio::any_io_executor& loop) : timer(loop) {}
  asio::steady_timer timer;
  /// Stopped by a reload's freeze: the session goes on, no line.
  bool frozen = false;
};

std::shared_ptr<Pair> Pair::create(GroupRegistry& registry, const SerialExecutor& loop, std::string id,
                                   std::optional<std::chrono::nanoseconds> creationTimeout) {
  std::shared_ptr<Pair> pair(
      new Pair(registry, loop, std::move(id), creationTimeout.value_or(registry.limits().joinTimeout)));
  // Armed before any other thread can know the group: a join or a `close`
  // that comes after this finds it armed.
  pair->carryOut(pair->machine_.created());
  return pair;
}

Pair::Pair(GroupRegistry& registry, const SerialExecutor& loop, std::string id, std::chrono::nanoseconds creationTimeout)
    : registry_(registry),
      home_(loop),
      loop_(loop),
      id_(std::move(id)),
      machine_(id_, registry.limits().joinTimeout.count() > 0),
      creationTimeout_(creationTimeout),
      counters_(&LoopCounters::of(loop)),
      createdAt_(std::chrono::steady_clock::now()) {}

Pair::LoopExecutor Pair::bindLoop(const LoopExecutor& offered) {
  const std::lock_guard lock(bindingMutex_);
  if (!bound_) {
    bound_ = true;
    // Nothing is counted on the loop that made the group before a party joins.
    loop_ = offered;
    counters_ = &LoopCounters::of(asio::any_io_executor(offered));
  }
  return loop_;
}

/// A pair still open when its loop goes away was cut by the relay's stop. Its
/// loop's counters may be going away too, and nobody reads them any more:
/// only the line is written.
Pair::~Pair() {
  if (machine_.open() && !handedOver_) {
    RELAY_LOG("{}", summary(EndReason::RelayStopped));
  }
}

void Pair::close() {
  asio::dispatch(bindLoop(home_), [self = shared_from_this()] { self->carryOut(self->machine_.closed()); });
}

asio::awaitable<Error> Pair::join(std::unique_ptr<Connection> connection, PendingConnections::Mark pending) {
#ifdef _WIN32
  // No socket moves on Windows: the group keeps the strand it was made on.
  const LoopExecutor loop = bindLoop(home_);
#else
  const asio::any_io_executor party = connection->socket().get_executor();
  auto& here = static_cast<asio::io_context&>(asio::query(party, asio::execution::context));
  const LoopExecutor loop = bindLoop(here.get_executor());
#endif
  // A connection that fails to move is closed: its party ends at once.
  connection->moveTo(loop);
  co_return co_await asio::co_spawn(loop, joinOnLoop(std::move(connection), std::move(pending)), asio::use_awaitable);
}

// A member coroutine, as `join` does, not a lambda with captures handed to
// co_spawn: g++ 12 released such a lambda's captured pointer twice here.
asio::awaitable<Pair::Freeze> Pair::freeze() {
  const std::shared_ptr<Pair> self = shared_from_this();  // held until the answer is back
  co_return co_await asio::co_spawn(bindLoop(home_), freezeTask(), asio::use_awaitable);
}

asio::awaitable<Pair::Freeze> Pair::freezeTask() { co_return freezeOnLoop(); }

Pair::Freeze Pair::freezeOnLoop() {
  Freeze answer;
  const std::optional<PairHandover::State> state = restingState();
  if (!state) {
    const bool gone = !machine_.open() && ended_.empty() && machine_.seat(Slot::First) == PairMachine::Seat::Empty &&
                      machine_.seat(Slot::Second) == PairMachine::Seat::Empty;
    answer.outcome = gone ? FreezeOutcome::Gone : FreezeOutcome::Kept;
    return answer;
  }
  const auto now = std::chrono::steady_clock::now();
  Frozen frozen{*state, std::nullopt, {}};
  if (timeout_) {
    frozen.timeLeft = std::max(std::chrono::nanoseconds::zero(), timeout_->expiry() - now);
    cancelTimer();
  }
  if (sampling_) {
    frozen.nextSample = std::max(std::chrono::nanoseconds::zero(), sampling_->timer.expiry() - now);
    sampling_->frozen = true;
    sampling_->timer.cancel();
    sampling_.reset();
  }
  ++freezes_;
  PairHandover& handover = answer.handover;
  if (*state == PairHandover::State::Waiting) {
    party(Slot::First).connection->cancel();
    handover.parties.push_back(partyHandover(Slot::First));
  } else if (*state == PairHandover::State::Relaying) {
    for (const Slot slot : {Slot::First, Slot::Second}) {
      party(slot).outgoing->freeze();
    }
    for (const Slot slot : {Slot::First, Slot::Second}) {
      handover.parties.push_back(partyHandover(slot));
    }
  }
  handover.state = *state;
  handover.timeLeft = frozen.timeLeft;
  handover.age = now - createdAt_;
  handover.sent = sentBy_;
  handover.pairStart = pairStart_;
  handover.sampled = bytesSampled_;
  handover.counted = bytesCounted_;
  handover.nextSample = frozen.nextSample;
  frozen_ = frozen;
  answer.outcome = FreezeOutcome::Frozen;
  return answer;
}

/// A group at rest can be handed over: registered and unused, one plain party
/// waiting alone in the first seat, or two plain parties relaying both ways.
/// Anything between (sync packets on their way, a party leaving, a
/// connection being finished) or TLS state cannot.
std::optional<PairHandover::State> Pair::restingState() const {
  using Seat = PairMachine::Seat;
  const auto& first = parties_[0];
  const auto& second = parties_[1];
  if (frozen_ || !machine_.open() || machine_.pairing() || !ended_.empty()) {
    return std::nullopt;
  }
  const Seat firstSeat = machine_.seat(Slot::First);
  const Seat secondSeat = machine_.seat(Slot::Second);
  if (machine_.phase() == PairMachine::Phase::Created && firstSeat == Seat::Empty && secondSeat == Seat::Empty) {
    return PairHandover::State::Created;
  }
  const auto plain = [](const Party& party) { return party.connection && !party.connection->tls(); };
  if (machine_.phase() == PairMachine::Phase::Waiting && firstSeat == Seat::Taken && secondSeat == Seat::Empty &&
      first.reading == Reading::Alone && plain(first)) {
    return PairHandover::State::Waiting;
  }
  const auto relaying = [](const Party& party) {
    return party.reading == Reading::Relaying && party.outgoing && !party.outgoing->ended();
  };
  if (machine_.hasPartner(Slot::First) && machine_.hasPartner(Slot::Second) && relaying(first) &&
      relaying(second) && plain(first) && plain(second) && sampling_) {
    return PairHandover::State::Relaying;
  }
  return std::nullopt;
}

PairHandover::Party Pair::partyHandover(Slot slot) {
  Party& held = party(slot);
  PairHandover::Party handed;
  handed.descriptor = held.connection->descriptor();
  handed.address = machine_.address(slot);
  if (held.outgoing) {
    handed.pending = held.outgoing->carried();
  }
  if (held.sendWaitingSince != std::chrono::steady_clock::time_point{}) {
    handed.sendWaiting = std::chrono::steady_clock::now() - held.sendWaitingSince;
  }
  return handed;
}

void Pair::thaw() {
  asio::dispatch(bindLoop(home_), [self = shared_from_this()] { self->thawOnLoop(); });
}

/// The clocks go on with what they had left and the parties are read again;
/// a direction delivers what it carries before it reads anything new.
void Pair::thawOnLoop() {
  if (!frozen_) {
    return;
  }
  const Frozen frozen = *std::exchange(frozen_, std::nullopt);
  if (frozen.timeLeft) {
    armTimer(*frozen.timeLeft);
  }
  if (frozen.state == PairHandover::State::Waiting) {
    waitAlone(Slot::First);
  } else if (frozen.state == PairHandover::State::Relaying) {
    startSampling(frozen.nextSample);
    for (const Slot slot : {Slot::First, Slot::Second}) {
      const std::shared_ptr<Direction> direction = party(slot).outgoing;  // it may end within `resume`
      if (direction) {
        direction->resume();
      }
    }
  }
  updateGauges();
}

void Pair::abandon() {
  asio::dispatch(bindLoop(home_), [self = shared_from_this()] { self->abandonOnLoop(); });
}

void Pair::abandonOnLoop() {
  frozen_.reset();
  handedOver_ = true;
  cancelTimer();
  for (Party& held : parties_) {
    held.outgoing.reset();
    if (held.connection) {
      held.connection->close();  // a close, not a shutdown: the peer sees nothing
    }
    held = Party{};
  }
  registry_.forgetGroup(*this);
}

Result<std::shared_ptr<Pair>> Pair::restore(GroupRegistry& registry, const SerialExecutor& loop, std::string id,
                                            const PairHandover& handover) {
  if (handover.state == PairHandover::State::Created) {
    return {create(registry, loop, std::move(id), handover.timeLeft), {}};
  }
  std::shared_ptr<Pair> pair(new Pair(registry, loop, std::move(id), registry.limits().joinTimeout));
  pair->bindLoop(loop);  // its sockets are adopted there
  const std::size_t seats = handover.state == PairHandover::State::Waiting ? 1 : 2;
  if (handover.parties.size() != seats) {
    return {nullptr, Error::withMessage(fmt::format("group \"{}\": {} parties where {} belong",
                                                    escapeForLog(pair->id_), handover.parties.size(), seats))};
  }
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t index = 0; index < seats; ++index) {
    const PairHandover::Party& handed = handover.parties[index];
    auto [connection, error] = Connection::adopt(loop, handed.descriptor);
    if (error) {
      return {nullptr, error};
    }
    Party& seated = pair->parties_[index];
    connection->setRemoteAddress(handed.address);
    seated.connection = std::move(connection);
    if (handed.sendWaiting) {
      seated.sendWaitingSince = now - *handed.sendWaiting;
    }
  }
  pair->createdAt_ = now - handover.age;
  pair->sentBy_ = handover.sent;
  pair->pairStart_ = handover.pairStart;
  pair->bytesSampled_ = handover.sampled;
  pair->bytesCounted_ = handover.counted;
  if (handover.state == PairHandover::State::Waiting) {
    pair->machine_.restoreWaiting(handover.parties[0].address, handover.timeLeft.has_value());
  } else {
    pair->machine_.restoreRelaying(handover.parties[0].address, handover.parties[1].address);
    pair->makeDirections();
    for (std::size_t index = 0; index < seats; ++index) {
      Party& seated = pair->parties_[index];
      seated.reading = Reading::Relaying;
      seated.outgoing->carry(handover.parties[index].pending);
    }
  }
  pair->frozen_ = Frozen{handover.state, handover.timeLeft, handover.nextSample};
  pair->thaw();
  return {pair, {}};
}

asio::awaitable<Error> Pair::joinOnLoop(std::unique_ptr<Connection> connection, PendingConnections::Mark pending) {
  if (frozen_ || handedOver_) {
    // A reload holds the group (a join that came late, past its wait for
    // exchanges in progress): it is not here to be joined. The party stops
    // counting as pending before it can see its connection end.
    pending.release();
    connection->close();
    co_return ErrGroupNotExists;
  }
  PairMachine::JoinResult joined = machine_.joined(connection->remoteAddress());
  if (joined.error) {
    pending.release();
    connection->close();  // nothing read from it, nothing to finish
    co_return joined.error;
  }
  Party& seated = party(joined.slot);
  seated = Party{};
  seated.connection = std::move(connection);
  seated.pending = std::move(pending);
  bool pairs = false;
  for (const PairMachine::Action& action : joined.actions) {
    if (action.kind == Kind::SendSyncPackets) {
      pairs = true;
    } else {
      carryOut(action);
    }
  }
  if (pairs) {
    for (Party& paired : parties_) {
      paired.pending.release();  // paired now: neither is pending any more
    }
    co_await sendSyncPackets();
    carryOut(machine_.syncPacketsSent());
  }
  co_return Error{};
}

/// Each party gets its sync packet before any relayed byte: the directions
/// start only afterwards.
asio::awaitable<void> Pair::sendSyncPackets() {
  static const std::string syncPacket = makeSyncPacket();
  for (const Slot slot : {Slot::First, Slot::Second}) {
    if (Connection* connection = party(slot).connection.get()) {
      co_await writeAll(*connection, syncPacket);
    }
  }
}

void Pair::carryOut(const PairMachine::Actions& actions) {
  for (const PairMachine::Action& action : actions) {
    carryOut(action);
  }
  updateGauges();
}

void Pair::carryOut(const PairMachine::Action& action) {
  switch (action.kind) {
    case Kind::Log:
      RELAY_LOG("{}", action.line);
      break;
    case Kind::ArmCreationTimer:
      armTimer(creationTimeout_);
      break;
    case Kind::ArmJoinTimer:
      armTimer(registry_.limits().joinTimeout);
      break;
    case Kind::CancelTimer:
      cancelTimer();
      break;
    case Kind::StartReading:
      startReading(action.slot);
      break;
    case Kind::SendSyncPackets:
      RELAY_FATAL("sync packets outside a join");
      break;
    case Kind::StartRelaying:
      startRelaying();
      break;
    case Kind::StartSampling:
      startSampling(samplingPeriod);
      break;
    case Kind::StopSampling:
      stopSampling();
      break;
    case Kind::StopParty:
      stopParty(action.slot);
      break;
    case Kind::RemoveGroup:
      registry_.RemoveGroup(*this);
      break;
    case Kind::EndPair:
      endPair(action.reason);
      break;
  }
  updateGauges();
}

void Pair::armTimer(std::chrono::nanoseconds timeout) {
  cancelTimer();
  auto timer = std::make_shared<asio::steady_timer>(loop_, timeout);
  timeout_ = timer;
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& error) {
    // A creation time-out runs where the group was made; once the group went
    // to its first party's loop, nothing of it may be touched from here.
    if (error || asio::any_io_executor(self->bindLoop(self->home_)) != timer->get_executor() ||
        self->timeout_ != timer) {
      return;  // cancelled, moved on, or replaced while its expiry was queued
    }
    self->timeout_.reset();
    self->carryOut(self->machine_.timerExpired());
  });
}

void Pair::cancelTimer() {
  const std::shared_ptr<asio::steady_timer> timer = std::exchange(timeout_, nullptr);
  if (!timer) {
    return;
  }
  if (timer->get_executor() == asio::any_io_executor(loop_)) {
    timer->cancel();
    return;
  }
  // The creation time-out of a group that went to its first party's loop:
  // only the loop that armed it may touch it.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void Pair::startReading(Slot slot) {
  Party& joined = party(slot);
  if (!joined.outgoing) {
    waitAlone(slot);
  } else if (joined.reading != Reading::Alone) {
    startDirection(slot);
  }
  // A party still waiting alone starts its direction when its input comes.
}

void Pair::startRelaying() {
  counters_->pairStarted();
  makeDirections();
  if (party(Slot::First).reading == Reading::AloneInput) {
    startDirection(Slot::First);
  }
}

void Pair::makeDirections() {
  for (const Slot slot : {Slot::First, Slot::Second}) {
    Party& from = party(slot);
    Connection& source = *from.connection;
    Connection& destination = *party(otherSlot(slot)).connection;
#if defined(__linux__)
    if (!source.tls() && !destination.tls()) {
      from.outgoing = std::make_shared<SpliceDirection>(owner(), slot, source, destination, loop_);
      continue;
    }
#endif
    from.outgoing = std::make_shared<CopyDirection>(owner(), slot, source, destination, loop_);
  }
}

void Pair::startDirection(Slot slot) {
  Party& from = party(slot);
  from.reading = Reading::Relaying;
  const std::shared_ptr<Direction> direction = from.outgoing;  // it may end, and be dropped, within `start`
  direction->start();
}

/// A party without a partner costs one pending wait on its socket: no
/// buffer, no coroutine.
void Pair::waitAlone(Slot slot) {
  Party& alone = party(slot);
  alone.reading = Reading::Alone;
  alone.connection->wait(Connection::Readiness::Readable, [self = shared_from_this(), slot, freezes = freezes_](
                                                              const boost::system::error_code& error) {
    if (freezes == self->freezes_) {  // else cancelled by a freeze: the thaw waits again
      self->aloneInputReady(slot, error);
    }
  });
}

void Pair::aloneInputReady(Slot slot, const boost::system::error_code& error) {
  Party& alone = party(slot);
  if (error || machine_.seat(slot) == PairMachine::Seat::Leaving) {
    // Told to stop, or the socket was closed or failed.
    const bool failed = error && error != asio::error::operation_aborted;
    partyEnded(slot, failed, failed ? std::optional(endReasonOf(slot, fateOf(error))) : std::nullopt);
  } else if (machine_.pairing()) {
    alone.reading = Reading::AloneInput;  // relayed once the sync packets are out
  } else if (alone.outgoing) {
    startDirection(slot);  // paired meanwhile
  } else {
    readWithoutPartner(slot);
  }
}

/// Input came while the party has no partner. Reading tells bytes from the
/// end of the stream; bytes have nowhere to go.
void Pair::readWithoutPartner(Slot slot) {
  std::array<char, 64> probe{};
  const Connection::Step step = party(slot).connection->readSome(probe);
  if (step.error == asio::error::would_block) {
    waitAlone(slot);
  } else if (step.error) {
    partyEnded(slot, true, endReasonOf(slot, fateOf(step.error)));
  } else {
    partyEnded(slot, false, endReasonOf(slot, PartyFate::Unpaired), ErrNoOtherParty);
  }
}

void Pair::stopParty(Slot slot) {
  Party& stopped = party(slot);
  if (stopped.reading == Reading::Relaying) {
    // Its direction may wait on either socket (for input, or for room at
    // the partner); the partner is being stopped as well.
    stopped.outgoing->stop();
    stopped.outgoing->cancelWaits();
  } else if (stopped.connection) {
    stopped.connection->cancel();
  }
}

void Pair::partyEnded(Slot slot, bool inputEnded, std::optional<EndReason> cause, const Error& forwardError) {
  Party& gone = party(slot);
  if (!gone.connection) {
    RELAY_FATAL("group leaving: invalid client");  // only a seated party's reading ends
  }
  ended_.emplace_back(std::move(gone.connection), inputEnded);
  gone = Party{};
  carryOut(machine_.partyEnded(slot, cause, forwardError));
  finishFreeConnections();
}

/// A connection that a direction still writes to stays until that direction
/// has ended: the partner of a party that ended was told to stop, and ends
/// at its next step.
void Pair::finishFreeConnections() {
  for (const Party& present : parties_) {
    if (present.reading == Reading::Relaying) {
      return;
    }
  }
  for (auto& [connection, inputEnded] : ended_) {
    asio::co_spawn(loop_, finishConnection(std::move(connection), inputEnded), asio::detached);
  }
  ended_.clear();
}

void Pair::forwarded(Slot from, std::size_t bytes) {
  if (!party(from).outgoing) {
    RELAY_FATAL("Invalid client");  // only a seated party's direction relays
  }
  sentBy_[static_cast<std::size_t>(from)] += bytes;
  party(otherSlot(from)).sendWaitingSince = {};
}

void Pair::receiverFull(Slot from) {
  if (!machine_.hasPartner(from)) {
    return;  // the pair is ending
  }
  auto& since = party(otherSlot(from)).sendWaitingSince;
  if (since == std::chrono::steady_clock::time_point{}) {
    since = std::chrono::steady_clock::now();
  }
}

void Pair::directionEnded(Slot from, const Direction::End& end) {
  Party& sender = party(from);
  if (end.needsCopy) {
    // No descriptor for a pipe: copying through a buffer still works.
    sender.outgoing = std::make_shared<CopyDirection>(owner(), from, *sender.connection,
                                                      *party(otherSlot(from)).connection, loop_);
    startDirection(from);
    return;
  }
  partyEnded(from, end.inputEnded, causeOf(from, end), end.forwardError);
}

void Pair::startSampling(std::chrono::nanoseconds firstTick) {
  auto ticker = std::make_shared<SamplingTicker>(loop_);
  sampling_ = ticker;
  ticker->timer.expires_after(firstTick);
  awaitSamplingTick(ticker);
}

void Pair::stopSampling() {
  if (sampling_) {
    sampling_->timer.cancel();
    sampling_.reset();
  }
}

void Pair::awaitSamplingTick(const std::shared_ptr<SamplingTicker>& ticker) {
  ticker->timer.async_wait(
      [self = shared_from_this(), ticker](const boost::system::error_code&) { self->samplingTick(ticker); });
}

void Pair::samplingTick(const std::shared_ptr<SamplingTicker>& ticker) {
  if (ticker->frozen) {
    return;
  }
  if (ticker != sampling_) {
    RELAY_LOG("Sampling for \"{}\" stopped.", escapeForLog(id_));
    return;
  }
  registry_.UpdateBytesSent(relayedTotal() - std::exchange(bytesSampled_, relayedTotal()));
  countRelayedBytes();
  stopStalledParties();
  // Like a periodic ticker: the phase is kept.
  ticker->timer.expires_at(ticker->timer.expiry() + samplingPeriod);
  awaitSamplingTick(ticker);
}

/// A party that takes nothing for long (gone without a word, or no longer
/// reading) would hold its pair for ever: the clock that reports the pair's
/// bytes also ends such a party, and so the pair.
void Pair::stopStalledParties() {
  const auto now = std::chrono::steady_clock::now();
  for (const Slot slot : {Slot::First, Slot::Second}) {
    const auto since = party(slot).sendWaitingSince;
    if (since != std::chrono::steady_clock::time_point{} && now - since >= sendProgressLimit) {
      carryOut(machine_.sendStalled(slot, fmt::format("ERROR: {}: No write progress for {}s, closing connection.",
                                                      machine_.address(slot), sendProgressLimit.count())));
    }
  }
}

void Pair::countRelayedBytes() {
  counters_->relayed(relayedTotal() - std::exchange(bytesCounted_, relayedTotal()));
}

/// The loop's gauges follow the machine's seats: what this pair added is
/// replaced by what it adds now.
void Pair::updateGauges() {
  const bool active = machine_.paired();
  std::int64_t waiting = 0;
  if (!active) {
    for (const Slot slot : {Slot::First, Slot::Second}) {
      waiting += machine_.seat(slot) == PairMachine::Seat::Taken ? 1 : 0;
    }
  }
  if (active != countedActive_) {
    counters_->addActivePairs(active ? 1 : -1);
    countedActive_ = active;
  }
  if (waiting != countedWaiting_) {
    counters_->addWaitingParties(waiting - countedWaiting_);
    countedWaiting_ = waiting;
  }
}

/// One line ties the pair together: who, what each sent, how long and why.
/// A party that joins the group afterwards starts a pair of its own.
void Pair::endPair(EndReason reason) {
  countRelayedBytes();
  counters_->pairEnded(reason);
  RELAY_LOG("{}", summary(reason));
  pairStart_ = sentBy_;
}

std::string Pair::summary(EndReason reason) const {
  const auto addressOf = [this](Slot slot) -> std::string_view {
    const std::string& address = machine_.pairAddress(slot);
    return address.empty() ? std::string_view("-") : std::string_view(address);
  };
  const std::chrono::duration<double> duration = std::chrono::steady_clock::now() - createdAt_;
  return fmt::format("Pair \"{}\" ended: reason={} duration={:.3f}s first={} first_sent={} second={} second_sent={}",
                     escapeForLog(id_), endReasonName(reason), duration.count(), addressOf(Slot::First),
                     sentBy_[0] - pairStart_[0], addressOf(Slot::Second), sentBy_[1] - pairStart_[1]);
}

}  // namespace corvane
