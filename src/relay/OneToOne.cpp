#include "relay/OneToOne.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "relay/Client.h"
#include "relay/GroupRegistry.h"
#include "relay/RelayErrors.h"
#include "relay/SyncPacket.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr auto samplingPeriod = std::chrono::seconds(1);

bool isIn(const std::weak_ptr<Client>& slot, const Client& client) { return slot.lock().get() == &client; }

std::uint64_t nextSequence() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

struct OneToOne::SamplingTask {
  asio::steady_timer ticker;
  std::uint64_t emptiedAtStart;
};

OneToOne::~OneToOne() = default;

std::shared_ptr<OneToOne> OneToOne::NewOneToOne(GroupRegistry& srv, asio::io_context& loop, std::string id) {
  std::shared_ptr<OneToOne> group(new OneToOne(srv, loop, std::move(id)));
  if (group->joinTimeoutEnabled()) {
    // The timer belongs to the group's loop; a join or a `Close` posted after
    // this finds it armed.
    asio::post(group->loop_, [group, timeout = srv.config().JoinTimeout] { group->armCreationTimer(timeout); });
  }
  return group;
}

OneToOne::OneToOne(GroupRegistry& srv, asio::io_context& loop, std::string id)
    : srv_(srv), loop_(loop.get_executor()), id_(std::move(id)), sequence_(nextSequence()), timer_(loop_) {}

bool OneToOne::joinTimeoutEnabled() const { return srv_.config().JoinTimeout.count() > 0; }

void OneToOne::Close() {
  // The creation timer is armed by a handler that `NewOneToOne` posted; when
  // this runs on the group's own loop, the stop below comes first, and the
  // flag keeps that handler from arming it afterwards.
  closed_ = true;
  asio::dispatch(loop_, [self = shared_from_this()] { self->stopTimer(); });
}

void OneToOne::armCreationTimer(std::chrono::nanoseconds timeout) {
  if (closed_) {
    return;
  }
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timerGeneration_) {
      return;
    }
    RELAY_LOG("ERROR: No client joined \"{}\", removing group.", escapeForLog(self->id_));
    self->srv_.RemoveGroup(*self);
  });
}

void OneToOne::armJoinTimer(const std::shared_ptr<Client>& captured) {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(srv_.config().JoinTimeout);
  timer_.async_wait([self = shared_from_this(), generation, captured](boost::system::error_code ec) {
    if (ec || generation != self->timerGeneration_) {
      return;
    }
    RELAY_LOG("ERROR: Second client for \"{}\" didn't arrive, closing group.", escapeForLog(self->id_));
    // Always the party that was waiting, whatever the slots hold now; its
    // read loop then leaves and so empties the group.
    captured->Stop();
  });
}

void OneToOne::waitForPartner(const std::shared_ptr<Client>& client) {
  if (joinTimeoutEnabled()) {
    stopTimer();
    armJoinTimer(client);
  }
}

void OneToOne::stopTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

asio::awaitable<Error> OneToOne::Join(std::shared_ptr<Client> client) {
  co_return co_await asio::co_spawn(loop_, joinOnLoop(std::move(client)), asio::use_awaitable);
}

asio::awaitable<Error> OneToOne::joinOnLoop(std::shared_ptr<Client> client) {
  const std::shared_ptr<Client> first = First.lock();
  if (first && Second.lock()) {
    co_return ErrMaxCap;
  }
  if (!first) {
    // `Second` may still hold the partner of a party that left; the joiner
    // waits beside it unpaired, and its leave then closes the joiner.
    First = client;
    state_ = OneToOneState::OneToOneWaiting;
    RELAY_LOG("First client joined to \"{}\"", escapeForLog(id_));
    waitForPartner(client);
    co_return Error{};
  }
  if (first->stopped()) {
    // `First` holds a party whose pair has ended and whose loop is still on
    // its way out (a write to its former partner has not ended yet). The
    // joiner takes the empty slot as it would beside any party that is
    // leaving: no sync packet, no sampling, and that party's leave closes it.
    Second = client;
    RELAY_LOG("Second client joined to \"{}\"", escapeForLog(id_));
    waitForPartner(client);
    co_return Error{};
  }
  Second = client;
  state_ = OneToOneState::OneToOnePaired;
  if (joinTimeoutEnabled()) {
    stopTimer();
  }
  RELAY_LOG("Second client joined to \"{}\"", escapeForLog(id_));
  co_await sendSyncPackets(first, client);
  startSampling();
  co_return Error{};
}

asio::awaitable<void> OneToOne::sendSyncPackets(const std::shared_ptr<Client>& first,
                                                const std::shared_ptr<Client>& second) {
  static const std::string syncPacket = makeSyncPacket();
  pairingDone_ = std::make_unique<asio::steady_timer>(loop_, asio::steady_timer::time_point::max());
  // A failed write shows as a failed read of that party soon after; nothing to do here.
  co_await first->Send(syncPacket);
  co_await second->Send(syncPacket);
  pairingDone_->cancel();  // wakes the forwards that waited
  pairingDone_.reset();
}

asio::awaitable<void> OneToOne::pairingDone() {
  while (pairingDone_) {
    co_await pairingDone_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Result<std::shared_ptr<Client>> OneToOne::destinationOf(Client& source) {
  std::shared_ptr<Client> destination;
  if (isIn(First, source)) {
    destination = Second.lock();
  } else if (isIn(Second, source)) {
    destination = First.lock();
  } else {
    RELAY_FATAL("Invalid client");
  }
  // A party told to stop belongs to a pair that has ended: bytes of a party
  // that joined since must never reach it.
  if (!destination || destination->stopped()) {
    return {nullptr, ErrNoOtherParty};
  }
  return {std::move(destination), {}};
}

asio::awaitable<Error> OneToOne::Forward(Client& source, std::span<const char> bytes) {
  co_await pairingDone();
  auto [destination, err] = destinationOf(source);
  if (err) {
    co_return err;
  }
  if (Error writeErr = co_await destination->Send(bytes)) {
    co_return writeErr;
  }
  bytesSent_ += bytes.size();
  co_return Error{};
}

void OneToOne::Leave(Client& client) {
  std::shared_ptr<Client> other;
  if (isIn(First, client)) {
    First.reset();
    other = Second.lock();
    RELAY_LOG("First client left.");
  } else if (isIn(Second, client)) {
    Second.reset();
    other = First.lock();
    RELAY_LOG("Second client left.");
  } else {
    RELAY_FATAL("group leaving: invalid client");
  }
  if (other) {
    other->Stop();
  }
  if (First.expired() && Second.expired()) {
    closeDone();
    srv_.RemoveGroup(*this);
  }
}

void OneToOne::closeDone() {
  ++emptiedCount_;
  for (const auto& task : samplingTasks_) {
    task->ticker.cancel();
  }
}

void OneToOne::startSampling() {
  RELAY_LOG("Sampling for \"{}\" started.", escapeForLog(id_));
  auto& task = *samplingTasks_.emplace_back(
      std::make_unique<SamplingTask>(SamplingTask{asio::steady_timer(loop_), emptiedCount_}));
  task.ticker.expires_after(samplingPeriod);
  awaitSamplingTick(task);
}

void OneToOne::awaitSamplingTick(SamplingTask& task) {
  // The handler holds the group, and so the task, while it waits.
  task.ticker.async_wait([self = shared_from_this(), &task](boost::system::error_code) { self->samplingTick(task); });
}

void OneToOne::samplingTick(SamplingTask& task) {
  if (emptiedCount_ != task.emptiedAtStart) {
    RELAY_LOG("Sampling for \"{}\" stopped.", escapeForLog(id_));
    std::erase_if(samplingTasks_, [&task](const auto& owned) { return owned.get() == &task; });
    return;
  }
  const std::uint64_t taken = std::exchange(bytesSent_, 0);
  srv_.UpdateBytesSent(taken);
  stopStalledParties();
  // Like a periodic ticker: the phase is kept.
  task.ticker.expires_at(task.ticker.expiry() + samplingPeriod);
  awaitSamplingTick(task);
}

/// A party that takes nothing for long (gone without a word, or no longer
/// reading) would hold its pair for ever: the clock that reports the pair's
/// bytes also ends such a party, and so the pair.
void OneToOne::stopStalledParties() {
  const auto now = std::chrono::steady_clock::now();
  for (const std::weak_ptr<Client>* slot : {&First, &Second}) {
    if (const std::shared_ptr<Client> party = slot->lock()) {
      party->stopIfSendStalled(now);
    }
  }
}

bool OneToOne::Less(const Group& other) const {
  const auto& peer = dynamic_cast<const OneToOne&>(other);
  if (rank_ != peer.rank_) {
    return rank_ < peer.rank_;
  }
  return sequence_ < peer.sequence_;
}

}  // namespace corvane
