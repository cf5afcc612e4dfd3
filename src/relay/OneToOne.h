#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay/Group.h"

namespace corvane {

class GroupRegistry;
struct TokenMeta;

enum class OneToOneState : int {
  OneToOneCreated = 0,
  OneToOneRegistered = 1,
  OneToOneWaiting = 2,
  OneToOnePaired = 3,
};

/// The group of one relayed pair: slots `First` and `Second`, a creation timer
/// until the first join and a join timer until the second, the sync packet when
/// the pair is complete, and a once-a-second report of the bytes it forwarded.
///
/// Everything the group does runs on its strand; that strand is the group's
/// lock, and it is never held across a suspension point the way a mutex would
/// be: while one direction waits for its write, the other direction goes on.
class OneToOne final : public Group, public std::enable_shared_from_this<OneToOne> {
 public:
  /// Bytes per second every group declares.
  static constexpr std::uint64_t bytesMax = 375000;

  static std::shared_ptr<OneToOne> NewOneToOne(GroupRegistry& srv, boost::asio::io_context& context,
                                               std::shared_ptr<const TokenMeta> tokenMeta);

  void Close() override;
  boost::asio::awaitable<Error> Forward(Client& source, std::span<const char> bytes) override;
  [[nodiscard]] const std::string& ID() const override { return id_; }
  boost::asio::awaitable<Error> Join(std::shared_ptr<Client> client) override;
  void Leave(Client& client) override;
  [[nodiscard]] bool Less(const Group& other) const override;
  [[nodiscard]] boost::asio::any_io_executor executor() const override { return strand_; }

  void markRegistered() { state_ = OneToOneState::OneToOneRegistered; }
  [[nodiscard]] OneToOneState state() const { return state_; }
  [[nodiscard]] const TokenMeta& tokenMeta() const { return *tokenMeta_; }

 private:
  OneToOne(GroupRegistry& srv, boost::asio::io_context& context, std::shared_ptr<const TokenMeta> tokenMeta);

  boost::asio::awaitable<Error> joinOnStrand(std::shared_ptr<Client> client);
  boost::asio::awaitable<void> sendSyncPackets(const std::shared_ptr<Client>& first,
                                               const std::shared_ptr<Client>& second);
  boost::asio::awaitable<void> startSampling();
  void armCreationTimer();
  void armJoinTimer(const std::shared_ptr<Client>& captured);
  void stopTimer();
  void closeDone();
  [[nodiscard]] bool joinTimeoutEnabled() const;

  GroupRegistry& srv_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<OneToOneState> state_{OneToOneState::OneToOneCreated};
  std::shared_ptr<const TokenMeta> tokenMeta_;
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

  /// While the sync packets are written, forwarding waits, so each party gets
  /// its sync packet before any relayed byte.
  bool pairing_ = false;
  boost::asio::steady_timer pairingDone_;

  /// The sampling tasks' timers; emptying the group cancels them all, which
  /// ends the tasks. Emptying twice (after a late join refilled the group) is harmless.
  std::vector<boost::asio::steady_timer*> samplingTimers_;
  std::uint64_t emptiedCount_ = 0;
};

}  // namespace corvane
