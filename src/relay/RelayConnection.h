#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace corvane {

/// A connection taken over from the HTTP server to carry relayed bytes.
///
/// Every operation of one connection runs on its group's event loop: the read
/// loop, the partner's writes, the sync packet and every close, so no two
/// threads ever touch the underlying stream at once.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;

  /// Reads what is there, at most `buffer.size()` bytes. A plain socket answers
  /// `would_block` when nothing is there; the others wait for bytes.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> buffer) = 0;
  /// Writes all of `bytes` or fails.
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(std::span<const char> bytes) = 0;
  /// Closes the connection; a pending wait, read or write then ends with an error.
  virtual void close() = 0;
  /// Ends the pending waits, reads and writes (with `operation_aborted`) and
  /// leaves the connection open, so it can still be finished.
  virtual void cancel() = 0;
  /// Ends the connection without losing what was written to it: the closing
  /// alert where the protocol has one, then the end of the stream after every
  /// queued byte. Unless the peer's input already ended, what it still sends is
  /// read and dropped until it closes: a socket closed with unread input
  /// resets the connection, and the peer's system then discards what the peer
  /// had not read yet. Closes the connection at the end; `close` cuts it short.
  virtual boost::asio::awaitable<void> finish(bool inputEnded) = 0;
  /// The peer as "host:port", an IPv6 host in square brackets.
  [[nodiscard]] virtual const std::string& remoteAddress() const = 0;
  /// The plain TCP socket underneath, on which the relay waits for input
  /// without a buffer and which it can splice; null when the bytes must pass
  /// through user space (TLS keeps decrypted bytes the socket no longer shows).
  virtual boost::asio::ip::tcp::socket* plainSocket() { return nullptr; }
};

}  // namespace corvane
