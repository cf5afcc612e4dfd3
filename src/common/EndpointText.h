#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

/// `address`, or the IPv4 address it stands for when it is an IPv4-mapped
/// IPv6 one (an IPv4 peer that reached a dual-stack socket).
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

/// "192.0.2.1:5000" or "[2001:db8::1]:5000". An IPv4 peer that reached a
/// dual-stack socket is shown as the plain IPv4 address it is.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

/// The endpoint of "192.0.2.1:5000" or "[2001:db8::1]:5000" (an IPv6
/// address in brackets, a port from 1 to 65535); nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parseEndpointText(std::string_view text);

/// The peer of `socket`, or an empty text when it is no longer connected.
std::string remoteEndpointText(const boost::asio::ip::tcp::socket& socket);

}  // namespace corvane
