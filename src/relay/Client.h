#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>

#include "common/Error.h"
#include "relay/RelayConnection.h"

namespace corvane {

class Group;

/// One party of a relayed pair: its connection, its group and one fixed read
/// buffer. Its read loop is the only reader of the connection and hands every
/// chunk to the group, which writes it to the other party before the next read,
/// so a slow receiver slows its sender and nothing queues.
class Client {
 public:
  static constexpr std::size_t readBufferSize = 1024;

  static std::shared_ptr<Client> NewClient(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group);

  [[nodiscard]] const std::string& ID() const { return id_; }
  /// Writes to this party's connection; runs on the group's executor.
  boost::asio::awaitable<Error> Send(std::span<const char> bytes);
  /// Closes the connection, which ends a read waiting in the loop.
  void Stop();
  /// The read loop; runs on the group's executor until the connection ends.
  boost::asio::awaitable<void> Start();

 private:
  Client(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group);

  std::shared_ptr<Group> group_;
  std::unique_ptr<RelayConnection> conn_;
  std::string id_;
  std::array<char, readBufferSize> buf_{};
};

}  // namespace corvane
