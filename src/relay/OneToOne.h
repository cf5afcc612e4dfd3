#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/Group.h"

namespace corvane {

class GroupRegistry;

enum class OneToOneState : int {
  OneToOneCreated = 0,
  OneToOneRegistered = 1,
  OneToOneWaiting = 2,
  OneToOnePaired = 3,
};

/// The group of one relayed pair: slots `First` and `Second`, a creation timer
/// until the first join and a join timer until the second, the sync packet when
/// the pair is complete, and a once-a-second report of the bytes it forwarded,
/// which also ends a party that has taken nothing for too long.
///
/// Everything the group does runs on its event loop, which one thread runs:
/// that loop is the group's lock, and it is never held across a suspension the
/// way a mutex would be, so while one direction waits for its write, the other
/// direction goes on.
class OneToOne final : public Group, public std::enable_shared_from_this<OneToOne> {
 public:
  /// Bytes per second every group declares.
  static constexpr std::uint64_t bytesMax = 375000;

  /// A group with ID `id` (its token's random part) that lives on `loop`.
  static std::shared_ptr<OneToOne> NewOneToOne(GroupRegistry& srv, boost::asio::io_context& loop, std::string id);

  ~OneToOne() override;

  void Close() override;
  boost::asio::awaitable<Error> Forward(Client& source, std::span<const char> bytes) override;
  [[nodiscard]] const std::string& ID() const override { return id_; }
  boost::asio::awaitable<Error> Join(std::shared_ptr<Client> client) override;
  void Leave(Client& client) override;
  [[nodiscard]] bool Less(const Group& other) const override;
  [[nodiscard]] boost::asio::any_io_executor executor() const override { return loop_; }
  [[nodiscard]] bool pairing() const override { return pairingDone_ != nullptr; }
  boost::asio::awaitable<void> pairingDone() override;
  Result<std::shared_ptr<Client>> destinationOf(Client& source) override;
  void countForwarded(std::uint64_t count) override { bytesSent_ += count; }

  void markRegistered() { state_ = OneToOneState::OneToOneRegistered; }
  [[nodiscard]] OneToOneState state() const { return state_; }

 private:
  OneToOne(GroupRegistry& srv, boost::asio::io_context& loop, std::string id);

  boost::asio::awaitable<Error> joinOnLoop(std::shared_ptr<Client> client);
  boost::asio::awaitable<void> sendSyncPackets(const std::shared_ptr<Client>& first,
                                               const std::shared_ptr<Client>& second);
  struct SamplingTask;
  void startSampling();
  void awaitSamplingTick(SamplingTask& task);
  void samplingTick(SamplingTask& task);
  void stopStalledParties();
  void armCreationTimer(std::chrono::nanoseconds timeout);
  void armJoinTimer(const std::shared_ptr<Client>& captured);
  /// Replaces the armed time-out by a join timer for `client`, which waits for a partner.
  void waitForPartner(const std::shared_ptr<Client>& client);
  void stopTimer();
  void closeDone();
  [[nodiscard]] bool joinTimeoutEnabled() const;

  GroupRegistry& srv_;
  boost::asio::io_context::executor_type loop_;
  std::atomic<OneToOneState> state_{OneToOneState::OneToOneCreated};
  /// Set by `Close`, from any thread: no timer is armed after it.
  std::atomic<bool> closed_{false};
  std::string id_;
  // The slots do not own their clients: each client is owned by its read loop
  // (and until that starts, by the handler that joined it), and it leaves its
  // slot before the loop ends. So no cycle keeps a group alive.
  std::weak_ptr<Client> First;
  std::weak_ptr<Client> Second;
  std::int64_t rank_ = 0;
  std::uint64_t sequence_;  ///< the tie-break of `Less`: unique per group
  std::uint64_t bytesSent_ = 0;

  /// The armed time-out (creation, then join). A stopped timer's action never
  /// runs, even when its expiry was already queued: the generation tells.
  boost::asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;

  /// While the sync packets are written, forwarding waits on this timer, so
  /// each party gets its sync packet before any relayed byte. Made only then.
  std::unique_ptr<boost::asio::steady_timer> pairingDone_;

  /// The sampling tasks: a ticker each, driven by its own handler so a
  /// paired group holds no coroutine for it. Emptying the group cancels them
  /// all, which ends them; emptying twice (after a late join refilled the
  /// group) is harmless.
  std::vector<std::unique_ptr<SamplingTask>> samplingTasks_;
  std::uint64_t emptiedCount_ = 0;
};

}  // namespace corvane
