#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class Router;
class Server;

/// One HTTP connection: reads requests one after another, each bounded by the
/// read time-out (and an idle kept-alive connection by the same span), routes
/// them and writes the responses, until a handler takes the connection over.
class HttpSession {
 public:
  /// Serves plain HTTP in a task of its own on the socket's executor, routing
  /// by `router` (the relay's port's or the metrics port's, the server's either way).
  /// `peer` is the connection's remote end, as the accept reported it.
  static void start(Server& server, boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                    const Router& router);
  /// Serves TLS and plain HTTP alike: the first byte decides (0x16, the TLS
  /// handshake record, selects TLS). The wait for it, the handshake and the
  /// first request share one read time-out. The session holds a share of the
  /// TLS context for as long as it runs: the listener that made it may end first.
  static void startDetecting(Server& server, boost::asio::ip::tcp::socket socket,
                             const boost::asio::ip::tcp::endpoint& peer,
                             std::shared_ptr<boost::asio::ssl::context> tls);
};

}  // namespace corvane
