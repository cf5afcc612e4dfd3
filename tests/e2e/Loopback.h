#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "TempDir.h"

namespace e2e {

using namespace std::chrono_literals;

/// A TCP port that was free on 127.0.0.1 a moment ago.
int freePort();

/// A port held by a listening socket on every interface, IPv4 and IPv6, as
/// the relay binds it: a relay started on it cannot listen.
struct HeldPort {
  int descriptor = -1;  ///< -1 when it could not be held
  int port = 0;
};
HeldPort holdPortOnEveryInterface();

/// A connected loopback socket, closed on destruction.
class Connection {
 public:
  /// Connects to 127.0.0.1:port, retrying until `timeout` (the relay may still be starting).
  static std::optional<Connection> open(int port, std::chrono::milliseconds timeout = 10s);
  /// Connects once to `address` (an IPv4 or IPv6 loopback address) on
  /// `port`, from the loopback address `from` when one is given.
  static std::optional<Connection> openTo(const std::string& address, int port, const std::string& from = {});
  Connection(Connection&& other) noexcept;
  ~Connection();

  /// Sends all of `bytes`; false when the peer is gone or `timeout` passed first
  /// (a peer that stops reading cannot hold a sending thread forever).
  bool send(const std::string& bytes, std::chrono::milliseconds timeout = 60s);
  /// Everything until the peer closes, or what came before `timeout`.
  std::string receiveAll(std::chrono::milliseconds timeout = 10s);
  /// Everything up to and including the first `ending`, or what came before
  /// the peer closed or `timeout` passed.
  std::string receiveUntil(const std::string& ending, std::chrono::milliseconds timeout = 10s);
  /// Exactly `count` bytes, or fewer when the peer closed or `timeout` passed.
  std::string receiveExactly(std::size_t count, std::chrono::milliseconds timeout = 10s);
  /// True when no byte arrives within `timeout` and the connection stays open.
  bool quietFor(std::chrono::milliseconds timeout);
  /// Closes with a reset instead of an orderly end, dropping what is unsent.
  void reset();
  /// True when the peer closed the connection within `timeout`.
  bool closedByPeerWithin(std::chrono::milliseconds timeout);
  /// Ends the sending side (FIN); the peer may still send and close.
  void endSending();
  /// The socket, for options a test sets itself.
  [[nodiscard]] int descriptor() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct HttpReply {
  std::string statusLine;
  std::map<std::string, std::string> headers;  ///< names lower-cased
  std::string body;
  std::string raw;
};

/// Sends one request with "Connection: close" and reads the whole reply.
/// `extraHeaders` are more header lines, each ending in "\r\n".
HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& extraHeaders = {});

/// A fresh directory, removed with its content on destruction.
using TempDir = corvane::test::TempDir;

}  // namespace e2e
