/*
 * Recognises a PROXY protocol header at the front of a byte sequence and extracts the client's
 * endpoint and the header's length. `parse` picks the text or the binary form by its opening bytes
 * and passes on to `parseV1` or `parseV2`. A result has three outcomes: a header, an error, or
 * neither, which means that more bytes are needed. Nothing is remembered between calls, so the
 * caller passes everything again from the first byte, with the new bytes added. Size limits are
 * checked before waiting for more, so an oversized header is refused early.
 */
#include "http/ProxyHeaderParser.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

namespace ip = boost::asio::ip;
using ip::tcp;

namespace {

constexpr std::string_view v1Prefix = "PROXY ";
// The length is given because the signature contains a zero byte, at which a view made from the
// bare literal would end.
constexpr std::string_view v2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

constexpr unsigned v2Version = 2;
constexpr unsigned v2CommandLocal = 0;
constexpr unsigned v2CommandProxy = 1;
constexpr unsigned char v2Unspecified = 0x00;
constexpr unsigned char v2TcpOverIpv4 = 0x11;
constexpr unsigned char v2TcpOverIpv6 = 0x21;
/// Source and destination address, then source and destination port.
constexpr std::size_t v2Ipv4Bytes = 4 + 4 + 2 + 2;
// These are minimum sizes, 12 and 36 bytes: a block may be longer, because TLVs can follow the
// ports.
constexpr std::size_t v2Ipv6Bytes = 16 + 16 + 2 + 2;

using Parsed = Result<std::optional<ProxyHeaderParser::Header>>;

Parsed failed(std::string message) { return {std::nullopt, Error::withMessage(std::move(message))}; }

Parsed malformed(std::string_view what) { return failed(fmt::format("PROXY header malformed ({})", what)); }

/// True when `bytes` and `expected` agree as far as both go: `bytes` starts
/// with `expected`, or is a start of it that more bytes may complete.
bool agreesWith(std::string_view bytes, std::string_view expected) {
  // "PRO" agrees with "PROXY " as a possible start, and "PROXY TCP4" agrees because it is cut to
  // six characters first; "GET" does not.
  return expected.starts_with(bytes.substr(0, expected.size()));
}

// Two spaces in a row give an empty field, which `parseV1Line` then refuses by the count or by the
// field's content. The result has at least one field, even for empty text.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto space = text.find(' ');
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos) {
      return fields;
    }
    text.remove_prefix(space + 1);
  }
}

/// A port in decimal, 0 to 65535, without a sign or leading zeros.
std::optional<std::uint16_t> portFromText(std::string_view text) {
  // Five digits at most keep the value far from overflowing; 99999 still parses and is refused by
  // the range check below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached too, or "80x" would pass as 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

/// An address of the line's family, in its usual text form; no zone index.
std::optional<ip::address> addressFromText(std::string_view text, bool ipv6) {
  boost::system::error_code ec;
  const std::string owned(text);
  // Asio's IPv6 parser would accept a zone index after "%", so it is refused beforehand.
  if (owned.find('%') != std::string::npos) {
    return std::nullopt;
  }
  const ip::address address =
      ipv6 ? ip::address(ip::make_address_v6(owned, ec)) : ip::address(ip::make_address_v4(owned, ec));
  if (ec) {
    return std::nullopt;
  }
  return address;
}

// The caller makes sure that `at + 1` is inside `bytes`. The casts to unsigned keep bytes above
// 127 from being sign-extended: 0x01 0xBB gives 256 + 187 = 443.
std::uint16_t bigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Does not check the size either: `v2Client` compares the block's length before it calls this.
template <std::size_t Size>
std::array<unsigned char, Size> rawBytes(std::string_view bytes, std::size_t at) {
  std::array<unsigned char, Size> raw{};
  for (std::size_t index = 0; index < Size; ++index) {
    raw[index] = static_cast<unsigned char>(bytes[at + index]);
  }
  return raw;
}

}  // namespace

Parsed ProxyHeaderParser::parse(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  // The two forms differ in their first byte, so a partial start can agree with only one of them.
  // The fixed part must be complete before `parseV2` runs, as that reads up to byte 15 unchecked.
  if (agreesWith(bytes, v2Signature)) {
    return bytes.size() < v2FixedBytes ? Parsed{} : parseV2(bytes);
  }
  if (agreesWith(bytes, v1Prefix)) {
    return bytes.size() < v1Prefix.size() ? Parsed{} : parseV1(bytes);
  }
  return failed("not a PROXY header");
}

Parsed ProxyHeaderParser::parseV1(std::string_view bytes) {
  // The search stops at the longest permitted line, because bytes beyond it may already be the
  // client's own.
  const std::string_view window = bytes.substr(0, maxV1Bytes);
  const auto end = window.find("\r\n");
  if (end == std::string_view::npos) {
    // A bare line feed is refused at once; waiting for a CRLF that the sender does not use would
    // only end in a time-out.
    if (window.find('\n') != std::string_view::npos) {
      return malformed("v1: line ends without CR");
    }
    if (bytes.size() >= maxV1Bytes) {
      return failed(fmt::format("PROXY header oversized (v1: no line end within {} bytes)", maxV1Bytes));
    }
    return {};
  }
  Parsed parsed = parseV1Line(window.substr(v1Prefix.size(), end - v1Prefix.size()));
  // `parseV1Line` sees only the text between prefix and CRLF, so the full length is filled in
  // here, counted from the first byte and including the two bytes of the CRLF.
  if (parsed.value) {
    parsed.value->length = end + 2;
  }
  return parsed;
}

/// The fields after "PROXY ": "TCP4 <source> <destination> <source port>
/// <destination port>", the same with TCP6, or "UNKNOWN" and anything.
Parsed ProxyHeaderParser::parseV1Line(std::string_view line) {
  const std::vector<std::string_view> fields = splitAtSpaces(line);
  const std::string_view protocol = fields.front();
  if (protocol == "UNKNOWN") {
    return {Header{}, {}};  // what follows UNKNOWN is the proxy's own business
  }
  if (protocol != "TCP4" && protocol != "TCP6") {
    return malformed("v1: protocol is none of TCP4, TCP6, UNKNOWN");
  }
  // The protocol itself is the first of the five fields, hence the minus one in the message.
  if (fields.size() != 5) {
    return malformed(fmt::format("v1: {} fields after {}, not 4", fields.size() - 1, protocol));
  }
  const bool ipv6 = protocol == "TCP6";
  const std::optional<ip::address> source = addressFromText(fields[1], ipv6);
  if (!source) {
    return malformed("v1: bad source address");
  }
  // The destination is checked for form only, like its port below; the result carries just the
  // source.
  if (!addressFromText(fields[2], ipv6)) {
    return malformed("v1: bad destination address");
  }
  const std::optional<std::uint16_t> sourcePort = portFromText(fields[3]);
  if (!sourcePort) {
    return malformed("v1: bad source port");
  }
  if (!portFromText(fields[4])) {
    return malformed("v1: bad destination port");
  }
  return {Header{0, tcp::endpoint(*source, *sourcePort)}, {}};
}

/// The signature, a byte of version and command, a byte of family and
/// transport, the length of what follows (big-endian), then the addresses
/// and TLVs, which are skipped.
Parsed ProxyHeaderParser::parseV2(std::string_view bytes) {
  const auto versionAndCommand = static_cast<unsigned char>(bytes[12]);
  // The high four bits are the version and the low four the command: 0x21 is version 2, command 1.
  const unsigned version = versionAndCommand >> 4;
  const unsigned command = versionAndCommand & 0x0Fu;
  if (version != v2Version) {
    return malformed(fmt::format("v2: version {}", version));
  }
  if (command != v2CommandLocal && command != v2CommandProxy) {
    return malformed(fmt::format("v2: command {}", command));
  }
  const std::size_t addressBytes = bigEndian16(bytes, 14);
  // Checked before the wait for the rest, so the first 16 bytes are enough to refuse an oversized
  // block. It also keeps a header within `maxHeaderBytes`, 16 + 2048 = 2064.
  if (addressBytes > maxV2AddressBytes) {
    return failed(fmt::format("PROXY header oversized (v2: {} bytes of addresses and TLVs, at most {})",
                              addressBytes, maxV2AddressBytes));
  }
  if (bytes.size() < v2FixedBytes + addressBytes) {
    return {};
  }
  Header header;
  // Covers the whole announced block, so TLVs are taken off the stream with the addresses even
  // though they are not read.
  header.length = v2FixedBytes + addressBytes;
  if (command == v2CommandLocal) {
    return {header, {}};  // the proxy's own connection: the block says nothing of a client
  }
  auto [client, error] = v2Client(static_cast<unsigned char>(bytes[13]), bytes.substr(v2FixedBytes, addressBytes));
  if (error) {
    return {std::nullopt, error};
  }
  // May still be empty, when the family is unspecified; the header is valid all the same.
  header.client = client;
  return {header, {}};
}

// Gives the source endpoint, or neither endpoint nor error for the unspecified family. `addresses`
// is the announced block alone, so a length too small for its family is an error and not a reason
// to wait for more bytes.
Result<std::optional<tcp::endpoint>> ProxyHeaderParser::v2Client(unsigned char familyAndTransport,
                                                                std::string_view addresses) {
  const auto tooShort = [&] {
    return Error::withMessage(fmt::format("PROXY header malformed (v2: {} bytes too short for family 0x{:02x})",
                                          addresses.size(), familyAndTransport));
  };
  switch (familyAndTransport) {
    case v2Unspecified:
      return {};
    case v2TcpOverIpv4:
      if (addresses.size() < v2Ipv4Bytes) {
        return {std::nullopt, tooShort()};
      }
      // The source port follows both addresses, at 4 + 4 = 8; for IPv6 below it is at 16 + 16 =
      // 32.
      return {tcp::endpoint(ip::address_v4(rawBytes<4>(addresses, 0)), bigEndian16(addresses, 8)), {}};
    case v2TcpOverIpv6:
      if (addresses.size() < v2Ipv6Bytes) {
        return {std::nullopt, tooShort()};
      }
      return {tcp::endpoint(ip::address_v6(rawBytes<16>(addresses, 0)), bigEndian16(addresses, 32)), {}};
    default:
      return {std::nullopt,
              Error::withMessage(fmt::format(
                  "PROXY header malformed (v2: family and transport 0x{:02x}, not TCP over IPv4 or IPv6)",
                  familyAndTransport))};
  }
}

}  // namespace corvane
