#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

namespace e2e {

using namespace std::chrono_literals;

/// A TLS client over loopback that accepts any certificate, for driving the
/// relay's TLS side from a test. Non-blocking underneath, so one thread can
/// send and receive at once.
class TlsClient {
 public:
  /// Connects and completes the handshake; nothing when either fails.
  /// `preamble` (a proxy's header) goes first, in one TCP segment with the
  /// client hello, as a proxy that passes both on at once sends them.
  static std::unique_ptr<TlsClient> connect(int port, std::chrono::milliseconds timeout = 10s,
                                            const std::string& preamble = {});
  ~TlsClient();

  std::string receiveExactly(std::size_t count, std::chrono::milliseconds timeout = 10s);
  /// Everything up to and including the first `ending`, or what came before
  /// the peer ended or `timeout` passed.
  std::string receiveUntil(const std::string& ending, std::chrono::milliseconds timeout = 10s);
  /// Sends `outgoing` while receiving `incomingSize` bytes; returns what arrived.
  std::string sendWhileReceiving(const std::string& outgoing, std::size_t incomingSize,
                                 std::chrono::milliseconds timeout = 60s);
  /// Ends the client's side of the TCP connection without a closing alert,
  /// as a client that vanishes mid-stream does.
  void endWithoutAlert();
  /// Sends the closing alert, then ends the client's side of the TCP
  /// connection, as a client that is done sending does.
  bool endWithAlert(std::chrono::milliseconds timeout = 10s);
  /// True when the next thing to arrive within `timeout` is the peer's
  /// closing alert; false for bytes, a bare end of the connection, or nothing.
  bool closedWithAlertWithin(std::chrono::milliseconds timeout);
  /// True when the peer ends the connection, with its closing alert or
  /// without, within `timeout` and sends nothing before.
  bool endedWithNothingWithin(std::chrono::milliseconds timeout);

 private:
  TlsClient(int fd, SSL_CTX* context, SSL* ssl) : fd_(fd), context_(context), ssl_(ssl) {}
  bool waitFor(int sslResult, std::chrono::steady_clock::time_point deadline);

  int fd_;
  SSL_CTX* context_;
  SSL* ssl_;
};

}  // namespace e2e
