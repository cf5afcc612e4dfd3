#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "common/Error.h"
#include "relay/RelayConnection.h"
#if defined(__linux__)
#include "relay/SplicePipe.h"
#endif

namespace corvane {

class Group;

/// One party of a relayed pair: its connection and its group. Its read loop is
/// the only reader of the connection. It waits for input without holding a
/// buffer or a coroutine, then moves what arrived to the other party before it
/// reads again, so a slow receiver slows its sender and nothing queues in the
/// relay.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group);

  /// How long a write to a party may make no progress before the party is
  /// taken for gone or stuck (it stopped reading) and its pair ends.
  static constexpr std::chrono::seconds sendProgressLimit{45};

  [[nodiscard]] const std::string& ID() const { return id_; }
  /// Writes to this party's connection; runs on the group's loop.
  boost::asio::awaitable<Error> Send(std::span<const char> bytes);
  /// Ends the party: its read loop stops, it leaves its group, and its
  /// connection is finished without losing what was written to it. A party
  /// whose loop never started is closed at once. Runs on the group's loop;
  /// a second call does nothing.
  void Stop();
  /// True once the party was told to stop or its loop ended: its pair is
  /// over, so nothing is relayed to it and it is never paired again, even
  /// while its loop still waits for a write to end.
  [[nodiscard]] bool stopped() const { return stopped_; }
  /// Starts the read loop; call it on the group's loop. The loop holds the
  /// client until it has left the group.
  void Start();
  /// Ends the party, with a line naming it, when a write to it has made no
  /// progress for `sendProgressLimit` at `now`.
  void stopIfSendStalled(std::chrono::steady_clock::time_point now);

  Client(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group);

 private:
  /// How one burst of input ended: drained (wait for more), the input ended
  /// or failed, the loop was stopped, or forwarding failed (`error`).
  struct Burst {
    enum class Outcome { Drained, InputEnded, Stopped, Failed };
    Outcome outcome = Outcome::Drained;
    Error error;

    static Burst drained() { return {}; }
    static Burst inputEnded() { return {Outcome::InputEnded, {}}; }
    static Burst stopped() { return {Outcome::Stopped, {}}; }
    static Burst failed(Error error) { return {Outcome::Failed, std::move(error)}; }
  };

  enum class LoopState { NotStarted, Reading, Ended };

  void waitForInput();
  void relayInput(const boost::system::error_code& waitError);
#if defined(__linux__)
  void spliceTo(const std::shared_ptr<Client>& destination);
  void spliceWhenWritable(const std::shared_ptr<Client>& destination);
#endif
  /// Drops the pipe of a splice in progress, with any bytes still in it.
  void dropPipe();
  void runBurst(boost::asio::awaitable<Burst> burst);
  void finishBurst(const std::exception_ptr& failure, const Burst& burst);
  void noteInputFailure(const boost::system::error_code& ec);
  void stopReading(const Error& forwardError, bool inputEnded);
  void failLoop(const std::exception_ptr& failure);
  void finishConnection(bool inputEnded);
  template <class Step>
  void guarded(Step&& step);

  void sendWaiting() {
    if (sendWaitingSince_ == std::chrono::steady_clock::time_point{}) {
      sendWaitingSince_ = std::chrono::steady_clock::now();
    }
  }
  void sendProgressed() { sendWaitingSince_ = {}; }

  boost::asio::awaitable<Burst> relayBurst();
  boost::asio::awaitable<Burst> copyOut();
  boost::asio::awaitable<Burst> forwardWithoutPartner();

  std::shared_ptr<Group> group_;
  std::unique_ptr<RelayConnection> conn_;
  std::string id_;
#if defined(__linux__)
  /// The pipe of a splice in progress; none while the party is idle.
  SplicePipe pipe_;
#endif
  LoopState loop_ = LoopState::NotStarted;
  /// Set by `Stop` and when the loop ends: nothing more is read.
  bool stopped_ = false;
  /// Since when a write to this party has waited for room; zero while none waits.
  std::chrono::steady_clock::time_point sendWaitingSince_{};
};

}  // namespace corvane
