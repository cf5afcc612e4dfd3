#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>

#include "common/Error.h"

namespace corvane {

class Client;

/// A group of relayed parties under one token. `Join`, `Forward` and `Leave`
/// run on the group's executor (a strand), which serialises every operation on
/// the group and on its parties' connections.
class Group {
 public:
  virtual ~Group() = default;

  /// Stops the group's timers; used for a group that was never admitted.
  virtual void Close() = 0;
  /// Writes `bytes` to the other party of `source`; runs on the group's executor.
  virtual boost::asio::awaitable<Error> Forward(Client& source, std::span<const char> bytes) = 0;
  [[nodiscard]] virtual const std::string& ID() const = 0;
  /// Adds a party; may be awaited from any executor.
  virtual boost::asio::awaitable<Error> Join(std::shared_ptr<Client> client) = 0;
  /// Removes a party; runs on the group's executor.
  virtual void Leave(Client& client) = 0;
  /// The ordering of the registry's trees; never finds two distinct groups equal.
  [[nodiscard]] virtual bool Less(const Group& other) const = 0;
  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace corvane
