#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "common/Error.h"
#include "http/ProxyHeaderParser.h"

namespace corvane {

/// The connection ended before it sent a byte: a proxy's bare TCP check, or
/// a port probe. Nothing worth a line.
inline constexpr FixedError ErrEndedBeforeProxyHeader{"the connection ended before its PROXY header"};

/// Takes a connection's PROXY protocol header off its socket: exactly the
/// header's bytes, so what follows (a TLS record, an HTTP request) stays in
/// the socket for whoever reads next, as if the header had never been there.
class ProxyHeaderReader {
 public:
  /// The header, or why there is none: the parser's errors, "PROXY header
  /// truncated" (the stream ended inside it), the time-outs "no PROXY header
  /// within <limit>" and "PROXY header incomplete after <limit>", a socket
  /// error, or ErrEndedBeforeProxyHeader.
  static boost::asio::awaitable<Result<ProxyHeaderParser::Header>> read(boost::asio::ip::tcp::socket& socket,
                                                                          std::chrono::nanoseconds limit);
};

}  // namespace corvane
