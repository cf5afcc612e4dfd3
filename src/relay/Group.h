#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/Error.h"

namespace corvane {

class Client;

/// A group of relayed parties under one token. A group and its parties live
/// on one event loop (`executor()`): `Join` hops there, and `Forward`,
/// `destinationOf`, `countForwarded` and `Leave` run there, so nothing of a
/// group ever runs on two threads at once.
class Group {
 public:
  virtual ~Group() = default;

  /// Stops the group's timers; used for a group that was never admitted.
  virtual void Close() = 0;
  /// Writes `bytes` to the other party of `source` and counts them.
  virtual boost::asio::awaitable<Error> Forward(Client& source, std::span<const char> bytes) = 0;
  [[nodiscard]] virtual const std::string& ID() const = 0;
  /// Adds a party; may be awaited from any executor.
  virtual boost::asio::awaitable<Error> Join(std::shared_ptr<Client> client) = 0;
  /// Removes a party.
  virtual void Leave(Client& client) = 0;
  /// The ordering of the registry's trees; never finds two distinct groups equal.
  [[nodiscard]] virtual bool Less(const Group& other) const = 0;
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;

  /// True while the sync packets are being written: nothing may be relayed
  /// before they are out.
  [[nodiscard]] virtual bool pairing() const = 0;
  /// Returns once no sync packet is being written.
  virtual boost::asio::awaitable<void> pairingDone() = 0;
  /// The party that bytes from `source` go to; `ErrNoOtherParty` when its slot is empty.
  virtual Result<std::shared_ptr<Client>> destinationOf(Client& source) = 0;
  /// Counts bytes that were relayed without passing through `Forward`.
  virtual void countForwarded(std::uint64_t count) = 0;
};

}  // namespace corvane
