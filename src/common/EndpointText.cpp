#include "common/EndpointText.h"

#include <fmt/format.h>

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

std::string remoteEndpointText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : endpointText(endpoint);
}

}  // namespace corvane
