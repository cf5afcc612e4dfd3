#include "relay/OneToOne.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "common/Logger.h"
#include "http/records/TokenMeta.h"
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

std::shared_ptr<OneToOne> OneToOne::NewOneToOne(GroupRegistry& srv, asio::io_context& context,
                                                std::shared_ptr<const TokenMeta> tokenMeta) {
  std::shared_ptr<OneToOne> group(new OneToOne(srv, context, std::move(tokenMeta)));
  if (group->joinTimeoutEnabled()) {
    group->armCreationTimer();
  }
  return group;
}

OneToOne::OneToOne(GroupRegistry& srv, asio::io_context& context, std::shared_ptr<const TokenMeta> tokenMeta)
    : srv_(srv),
      strand_(asio::make_strand(context)),
      tokenMeta_(std::move(tokenMeta)),
      id_(tokenMeta_->Token->Random),
      sequence_(nextSequence()),
      timer_(strand_),
      pairingDone_(strand_, asio::steady_timer::time_point::max()) {}

bool OneToOne::joinTimeoutEnabled() const { return srv_.config().JoinTimeout.count() > 0; }

void OneToOne::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->stopTimer(); });
}

void OneToOne::armCreationTimer() {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(srv_.config().JoinTimeout);
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
    if (ec || generation != self->timerGeneration_) {
      return;
    }
    RELAY_LOG("ERROR: No client joined \"{}\", removing group.", self->id_);
    self->srv_.RemoveGroup(*self);
  }));
}

void OneToOne::armJoinTimer(const std::shared_ptr<Client>& captured) {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_after(srv_.config().JoinTimeout);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), generation, captured](boost::system::error_code ec) {
        if (ec || generation != self->timerGeneration_) {
          return;
        }
        RELAY_LOG("ERROR: Second client for \"{}\" didn't arrive, closing group.", self->id_);
        // Always the party that was waiting, whatever the slots hold now; its
        // read loop then leaves and so empties the group.
        captured->Stop();
      }));
}

void OneToOne::stopTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

asio::awaitable<Error> OneToOne::Join(std::shared_ptr<Client> client) {
  co_return co_await asio::co_spawn(strand_, joinOnStrand(std::move(client)), asio::use_awaitable);
}

asio::awaitable<Error> OneToOne::joinOnStrand(std::shared_ptr<Client> client) {
  const std::shared_ptr<Client> first = First.lock();
  if (first && Second.lock()) {
    co_return ErrMaxCap;
  }
  if (!first) {
    First = client;
    state_ = OneToOneState::OneToOneWaiting;
    RELAY_LOG("First client joined to \"{}\"", id_);
    if (joinTimeoutEnabled()) {
      stopTimer();
      armJoinTimer(client);
    }
    co_return Error{};
  }
  Second = client;
  state_ = OneToOneState::OneToOnePaired;
  if (joinTimeoutEnabled()) {
    stopTimer();
  }
  RELAY_LOG("Second client joined to \"{}\"", id_);
  co_await sendSyncPackets(first, client);
  asio::co_spawn(strand_, startSampling(), asio::detached);
  co_return Error{};
}

asio::awaitable<void> OneToOne::sendSyncPackets(const std::shared_ptr<Client>& first,
                                                const std::shared_ptr<Client>& second) {
  static const std::string syncPacket = makeSyncPacket();
  pairing_ = true;
  // A failed write shows as a failed read of that party soon after; nothing to do here.
  co_await first->Send(syncPacket);
  co_await second->Send(syncPacket);
  pairing_ = false;
  pairingDone_.cancel();  // wakes the forwards that waited
  pairingDone_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<Error> OneToOne::Forward(Client& source, std::span<const char> bytes) {
  while (pairing_) {
    co_await pairingDone_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::shared_ptr<Client> destination;
  if (isIn(First, source)) {
    destination = Second.lock();
  } else if (isIn(Second, source)) {
    destination = First.lock();
  } else {
    RELAY_FATAL("Invalid client");
  }
  if (!destination) {
    co_return ErrNoOtherParty;
  }
  if (Error err = co_await destination->Send(bytes)) {
    co_return err;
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
  for (asio::steady_timer* timer : samplingTimers_) {
    timer->cancel();
  }
}

asio::awaitable<void> OneToOne::startSampling() {
  auto self = shared_from_this();  // the task holds the group while it runs
  RELAY_LOG("Sampling for \"{}\" started.", id_);
  const std::uint64_t emptiedAtStart = emptiedCount_;
  asio::steady_timer ticker(strand_);
  samplingTimers_.push_back(&ticker);
  auto next = asio::steady_timer::clock_type::now() + samplingPeriod;
  while (emptiedCount_ == emptiedAtStart) {
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (emptiedCount_ != emptiedAtStart) {
      break;
    }
    next += samplingPeriod;
    const std::uint64_t taken = std::exchange(bytesSent_, 0);
    srv_.UpdateBytesSent(taken);
  }
  std::erase(samplingTimers_, &ticker);
  RELAY_LOG("Sampling for \"{}\" stopped.", id_);
}

bool OneToOne::Less(const Group& other) const {
  const auto& peer = dynamic_cast<const OneToOne&>(other);
  if (rank_ != peer.rank_) {
    return rank_ < peer.rank_;
  }
  return sequence_ < peer.sequence_;
}

}  // namespace corvane
