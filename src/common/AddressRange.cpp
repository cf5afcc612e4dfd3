#include "common/AddressRange.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace corvane {

namespace ip = boost::asio::ip;

namespace {

/// The IPv4 address inside an IPv4-mapped IPv6 one; any other address as it is.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

/// `address` with every bit after the first `prefixLength` cleared.
template <std::size_t Size>
std::array<unsigned char, Size> masked(std::array<unsigned char, Size> bytes, unsigned prefixLength) {
  for (std::size_t index = 0; index < Size; ++index) {
    const unsigned bitsBefore = static_cast<unsigned>(index * 8);
    if (prefixLength <= bitsBefore) {
      bytes[index] = 0;
    } else if (prefixLength < bitsBefore + 8) {
      // Only the byte that the prefix ends in gets here. For a /12 that is the second byte:
      // bitsBefore is 8, the shift is 8 - 4 = 4, and the cast keeps 0xF0 of 0xFF0.
      bytes[index] &= static_cast<unsigned char>(0xFF << (8 - (prefixLength - bitsBefore)));
    }
  }
  return bytes;
}

ip::address networkOf(const ip::address& address, unsigned prefixLength) {
  if (address.is_v4()) {
    return ip::address_v4(masked(address.to_v4().to_bytes(), prefixLength));
  }
  // Rebuilding from bytes alone drops an IPv6 scope id, so ranges and candidates compare without
  // one.
  return ip::address_v6(masked(address.to_v6().to_bytes(), prefixLength));
}

}  // namespace

Result<AddressRange> AddressRange::parse(std::string_view text) {
  const auto refused = [text] {
    return Error::withMessage(fmt::format("\"{}\" is no address or CIDR range", text));
  };
  const std::size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) {
    return {{}, refused()};
  }
  const unsigned width = address.is_v4() ? 32 : 128;
  // Stays at the full width when the text has no slash, which makes a lone address a range of one.
  unsigned prefixLength = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefixLength);
    // The check on `end` refuses trailing characters, as in "/8x"; a sign already fails in
    // from_chars.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || prefixLength > width) {
      return {{}, refused()};
    }
  }
  AddressRange range;
  range.network_ = networkOf(address, prefixLength);
  range.prefixLength_ = prefixLength;
  return {range, {}};
}

bool AddressRange::contains(const ip::address& address) const {
  const ip::address plain = unmapped(address);
  // The families must match first, since a prefix length counts bits of a different width in each.
  return plain.is_v4() == network_.is_v4() && networkOf(plain, prefixLength_) == network_;
}

std::string AddressRange::text() const {
  const unsigned width = network_.is_v4() ? 32 : 128;
  return prefixLength_ == width ? network_.to_string() : fmt::format("{}/{}", network_.to_string(), prefixLength_);
}

}  // namespace corvane
