#include "common/EndpointText.h"

#include <fmt/format.h>

#include <charconv>

namespace corvane {

boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = plainAddress(endpoint.address());
  if (address.is_v6()) {
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::optional<boost::asio::ip::tcp::endpoint> parseEndpointText(std::string_view text) {
  // The last colon is the one before the port, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  // The host has at least one character here, as a colon at position 0 was refused above; front()
  // and back() rely on that.
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address without brackets: where its port starts is a guess
  }
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), ec);
  const std::string_view port = text.substr(colon + 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
  if (ec || port.empty() || error != std::errc{} || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return std::nullopt;
  }
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::string remoteEndpointText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // With the error code a lost connection gives an empty text instead of an exception.
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpointText(endpoint);
}

}  // namespace corvane
