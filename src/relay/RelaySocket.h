#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace corvane {

/// What the relay does to the TCP socket underneath every relayed party,
/// plain or TLS.
namespace RelaySocket {

/// How long sent bytes may stay unacknowledged before the system gives the
/// connection up. Keep-alive probes only idle connections; a peer that
/// vanished while bytes were in flight would otherwise hold its pair for the
/// system's whole retransmission schedule (about a quarter of an hour).
constexpr std::chrono::seconds unacknowledgedLimit{60};

/// Applies `unacknowledgedLimit` to `socket`; a system without the option
/// keeps its own schedule.
void limitUnacknowledgedTime(boost::asio::ip::tcp::socket& socket);

/// Reads and drops what arrives on `socket` until the peer ends its stream
/// or the socket fails or is closed.
boost::asio::awaitable<void> discardInput(boost::asio::ip::tcp::socket& socket);

}  // namespace RelaySocket

}  // namespace corvane
