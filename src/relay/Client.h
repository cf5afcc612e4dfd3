#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <span>
#include <string>

#include "common/Error.h"
#include "relay/RelayConnection.h"
#include "relay/SplicePipe.h"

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

  [[nodiscard]] const std::string& ID() const { return id_; }
  /// Writes to this party's connection; runs on the group's loop.
  boost::asio::awaitable<Error> Send(std::span<const char> bytes);
  /// Closes the connection, which ends a wait or read in the loop.
  void Stop();
  /// Starts the read loop; call it on the group's loop. The loop holds the
  /// client until it has left the group.
  void Start();

  Client(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group);

 private:
  /// How one burst of input ended: drained (wait for more), the connection
  /// ended (leave quietly), or forwarding failed (`error`).
  struct Burst {
    bool ended = false;
    Error error;

    static Burst drained() { return {}; }
    static Burst end() { return {true, {}}; }
    static Burst failed(Error error) { return {false, std::move(error)}; }
  };

  void waitForInput();
  void relayInput(const boost::system::error_code& waitError);
  void spliceTo(std::shared_ptr<Client> destination);
  void runBurst(boost::asio::awaitable<Burst> burst);
  void finishBurst(const std::exception_ptr& failure, const Burst& burst);
  void stopReading(const Error& forwardError);

  boost::asio::awaitable<Burst> relayBurst();
  boost::asio::awaitable<Burst> copyOut();
  boost::asio::awaitable<Burst> forwardWithoutPartner();

  std::shared_ptr<Group> group_;
  std::unique_ptr<RelayConnection> conn_;
  std::string id_;
  /// The pipe of a splice in progress; none while the party is idle.
  SplicePipe pipe_;
};

}  // namespace corvane
