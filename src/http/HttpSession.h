#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace corvane {

class Server;

/// One HTTP connection: reads requests one after another, each bounded by the
/// read time-out (and an idle kept-alive connection by the same span), routes
/// them and writes the responses.
class HttpSession {
 public:
  /// Runs the session in a task of its own on the socket's executor.
  static void start(Server& server, boost::asio::ip::tcp::socket socket);
};

}  // namespace corvane
