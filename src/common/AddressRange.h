#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

/// A range of IPv4 or IPv6 addresses, written as an address ("10.0.0.5",
/// "::1") or a network in CIDR notation ("10.0.0.0/8", "fd00::/8"). An IPv4
/// address that reaches an IPv6 socket as "::ffff:a.b.c.d" is the IPv4
/// address it carries.
class AddressRange {
 public:
  /// The range `text` names; an error for anything else.
  static Result<AddressRange> parse(std::string_view text);

  [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
  /// As written in a configuration: "10.0.0.0/8", or the address alone for one address.
  [[nodiscard]] std::string text() const;

  bool operator==(const AddressRange&) const = default;

 private:
  boost::asio::ip::address network_;
  unsigned prefixLength_ = 0;
};

}  // namespace corvane
