#pragma once

#include <boost/asio/awaitable.hpp>

namespace corvane {

class Server;

/// The listeners: opens the relay's port on every address (IPv6 and IPv4 on
/// one socket where the system allows) or on each configured address, and the
/// metrics port when one is configured, then accepts on each in a task of its
/// own and serves HTTP on each accepted connection in a task of its own. The
/// failure that ends one goes to the server's error queue; temporary accept
/// failures are waited out.
class HttpListener {
 public:
  /// Takes the server by reference: the coroutine outlives any object it could be a member of.
  static boost::asio::awaitable<void> run(Server& server);
};

}  // namespace corvane
