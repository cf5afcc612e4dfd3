#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace corvane {

/// A connection taken over from the HTTP server to carry relayed bytes.
///
/// All operations of one connection run on its group's strand: the read loop,
/// the partner's writes, the sync packet and every close are serialised there,
/// so no two threads ever touch the underlying stream at once.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;

  /// Reads what is there, at most `buffer.size()` bytes.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> buffer) = 0;
  /// Writes all of `bytes` or fails.
  virtual boost::asio::awaitable<boost::system::error_code> writeAll(std::span<const char> bytes) = 0;
  /// Closes the connection; a pending read or write then ends with an error.
  virtual void close() = 0;
  /// The peer as "host:port", an IPv6 host in square brackets.
  [[nodiscard]] virtual const std::string& remoteAddress() const = 0;
};

}  // namespace corvane
