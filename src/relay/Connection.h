#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/Error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace corvane {

/// A relayed party's connection: a non-blocking TCP socket, with TLS on top
/// when the party speaks it. Every operation is a non-blocking step; a step
/// that cannot go on says which readiness of the socket to wait for, and the
/// caller waits for it the same way for a plain party and a TLS one. OpenSSL
/// runs straight on the socket's descriptor, so no buffer sits between the
/// two, and an idle TLS connection holds no record buffers.
///
/// A connection is used by one thread at a time: its executor's (the loop
/// its socket belongs to, on Windows a strand). `moveTo` hands it, TLS state
/// and all, to another executor.
class Connection {
 public:
  enum class Readiness { Readable, Writable };

  /// How long sent bytes may stay unacknowledged before the system gives the
  /// connection up. Keep-alive probes only idle connections; a peer that
  /// vanished while bytes were in flight would otherwise hold its pair for
  /// the system's whole retransmission schedule (about a quarter of an hour).
  static constexpr std::chrono::seconds unacknowledgedLimit{60};

  /// How a non-blocking step went. `error` is empty on progress, `would_block`
  /// when the step must wait for `wait` and then be tried again, `eof` when
  /// the peer ended its stream (for TLS: its closing alert or a bare end of
  /// the stream), anything else a failure.
  struct Step {
    boost::system::error_code error;
    std::size_t bytes = 0;
    Readiness wait = Readiness::Readable;
  };

  /// A plain party. `remoteAddress` names it when the caller knows it
  /// already; empty asks the socket.
  explicit Connection(boost::asio::ip::tcp::socket socket, std::string remoteAddress = {});
  /// A TLS party that has yet to complete its handshake (see `handshake`).
  /// `context` is the server's; the connection keeps its own reference.
  Connection(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context, std::string remoteAddress = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// A plain party's connection on `loop` from a socket this process holds
  /// by number (what a reload handed over). An error when `descriptor` is no
  /// connected TCP socket; the descriptor is closed then.
  static std::pair<std::unique_ptr<Connection>, Error> adopt(const boost::asio::any_io_executor& loop,
                                                             int descriptor);

  [[nodiscard]] bool tls() const { return ssl_ != nullptr; }
  /// The descriptor, for splicing between two plain parties.
  [[nodiscard]] boost::asio::ip::tcp::socket::native_handle_type descriptor() { return socket_.native_handle(); }
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return socket_; }
  /// The peer as "host:port", an IPv6 host in square brackets.
  [[nodiscard]] const std::string& remoteAddress() const { return remoteAddress_; }
  /// Names the party by the client a proxy in front spoke for (its PROXY
  /// header, or what a reload handed over) rather than by the socket's peer.
  void setRemoteAddress(std::string address) { remoteAddress_ = std::move(address); }

  /// One step of the TLS server handshake; done when `error` is empty.
  Step handshake();
  /// Reads what is there, at most `buffer.size()` bytes.
  Step readSome(std::span<char> buffer);
  /// True when bytes already read from the socket wait in the connection
  /// (TLS reads ahead): a short read did not drain it.
  [[nodiscard]] bool holdsInput() const;
  /// Writes what fits, at most `bytes.size()`. After `would_block`, the same
  /// bytes (or more) must be offered again.
  Step writeSome(std::span<const char> bytes);

  /// Completes `token` (a handler of `error_code`, or any Asio completion
  /// token) on the connection's executor once the socket has `readiness`; a
  /// cancelled or closed connection completes it with an error.
  template <class Token>
  auto wait(Readiness readiness, Token&& token) {
    const auto type = readiness == Readiness::Readable ? boost::asio::ip::tcp::socket::wait_read
                                                       : boost::asio::ip::tcp::socket::wait_write;
#ifdef _WIN32
    // The socket's own executor is the strand of the HTTP session that took
    // it: after `moveTo` a handler must go to its group's strand instead.
    return socket_.async_wait(type, boost::asio::bind_executor(executor_, std::forward<Token>(token)));
#else
    return socket_.async_wait(type, std::forward<Token>(token));
#endif
  }
  /// Ends every pending wait with `operation_aborted`; the connection stays open.
  void cancel();
  /// Closes the socket; pending waits end with an error.
  void close();
  /// Ends the connection without losing what was written to it: the closing
  /// alert for TLS, then the end of the stream after every queued byte. Unless
  /// the peer's input already ended, what it still sends is read and dropped
  /// until it closes or `drainLimit` passes: a socket closed with unread input
  /// resets the connection, and the peer's system then discards what the peer
  /// had not read yet. Closes the connection at the end.
  boost::asio::awaitable<void> finish(bool inputEnded, std::chrono::steady_clock::duration drainLimit);

  /// Waits until `socket` has `readiness`. False when `deadline` passed
  /// first or the wait failed (cancelled, closed). For bounded waits outside
  /// the relaying: the handshake, detection, the closing steps. Awaited only
  /// on the executor that uses the socket: the deadline acts there.
  static boost::asio::awaitable<bool> readyBy(boost::asio::ip::tcp::socket& socket, Readiness readiness,
                                              std::chrono::steady_clock::time_point deadline);

  /// Moves the connection to `loop`: the socket leaves its loop's reactor and
  /// joins that one's, so its bytes never cross threads. Where a socket
  /// cannot move (Windows binds it to its completion port) it stays, and only
  /// the strand its handlers run on changes. False when the move failed and
  /// the connection is closed.
  bool moveTo(const boost::asio::any_io_executor& loop);

 private:
  Step tlsStep(int result, std::size_t bytes);
  Step tlsOutcome(int result, std::size_t bytes);
  boost::asio::awaitable<bool> sendClosingAlert(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<void> discardInput(std::chrono::steady_clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
#ifdef _WIN32
  /// Where the handlers of `wait` run: the socket's own executor until `moveTo`.
  boost::asio::any_io_executor executor_;
#endif
  std::string remoteAddress_;
  ssl_st* ssl_ = nullptr;
  /// After a fatal TLS error OpenSSL must not be asked for a closing alert.
  bool tlsFailed_ = false;
  /// A TLS write that must be offered again before anything else is written.
  bool writePending_ = false;
};

}  // namespace corvane
