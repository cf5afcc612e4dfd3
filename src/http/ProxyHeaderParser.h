#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// Reads the PROXY protocol header (the text form v1 or the binary form v2)
/// that a proxy in front of the relay sends ahead of its client's bytes. It
/// does no I/O: it is given the first bytes of a connection, as many as have
/// come, and says whether they hold a whole header and how long it is, so the
/// caller can take exactly the header off the stream and leave the rest.
class ProxyHeaderParser {
 public:
  struct Header {
    /// The bytes the header took; the client's own bytes follow them.
    std::size_t length = 0;
    /// The client the proxy speaks for. None for LOCAL (v2) and UNKNOWN (v1)
    /// and for v2's unspecified family: the proxy's own connections, such as
    /// its health checks, which keep the connection's own peer.
    std::optional<boost::asio::ip::tcp::endpoint> client;
  };

  /// A v1 line, "PROXY" to its CRLF, is at most this long.
  static constexpr std::size_t maxV1Bytes = 107;
  /// The addresses and TLVs of a v2 header. The protocol allows 64 KiB; a
  /// proxy's TLVs (ALPN, authority, TLS details, a unique id) take a few
  /// hundred bytes, and a header read is held in memory until it is whole.
  static constexpr std::size_t maxV2AddressBytes = 2048;
  static constexpr std::size_t v2FixedBytes = 16;
  /// No header is longer: what a reader needs to hold at most.
  static constexpr std::size_t maxHeaderBytes = v2FixedBytes + maxV2AddressBytes;

  /// The header at the front of `bytes`, or nothing yet when every byte given
  /// may still be the start of one (more must be read), or the error that
  /// makes the connection's start no valid header: "not a PROXY header",
  /// "PROXY header oversized (...)" or "PROXY header malformed (...)".
  static Result<std::optional<Header>> parse(std::string_view bytes);

 private:
  static Result<std::optional<Header>> parseV1(std::string_view bytes);
  static Result<std::optional<Header>> parseV1Line(std::string_view line);
  static Result<std::optional<Header>> parseV2(std::string_view bytes);
  static Result<std::optional<boost::asio::ip::tcp::endpoint>> v2Client(unsigned char familyAndTransport,
                                                                        std::string_view addresses);
};

}  // namespace corvane
