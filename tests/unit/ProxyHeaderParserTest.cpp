// The PROXY protocol header in its text (v1) and binary (v2) forms.
#include "http/ProxyHeaderParser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/EndpointText.h"

namespace corvane {
namespace {

using namespace std::string_literals;

/// A v2 header: the signature, then the given version and command, family and
/// transport, and address block (addresses and TLVs).
std::string v2(unsigned char versionAndCommand, unsigned char familyAndTransport, const std::string& block) {
  // The s suffix keeps the length of the literal; without it the string would end at the NUL
  // inside the signature. The signature takes 12 bytes, and the four appended below bring the
  // fixed part to 16.
  std::string header = "\r\n\r\n\0\r\nQUIT\n"s;
  header += static_cast<char>(versionAndCommand);
  // The high half is the address family and the low half the transport: 0x11 is TCP over IPv4,
  // 0x21 TCP over IPv6, 0x12 UDP over IPv4.
  header += static_cast<char>(familyAndTransport);
  // The block's length goes high byte first: 12 bytes of IPv4 addresses and ports give 00 0C, and
  // 2049 gives 08 01. It counts the TLVs too, but not the fixed part.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

// The high half of the byte is the version, 2, and the low half the command: 1 for PROXY, 0 for
// LOCAL.
constexpr unsigned char proxyCommand = 0x21;
constexpr unsigned char localCommand = 0x20;

// 192.0.2.1:51000 to 198.51.100.2:443
const std::string tcp4Block = "\xC0\x00\x02\x01\xC6\x33\x64\x02\xC7\x38\x01\xBB"s;
// [2001:db8::1]:51000 to [2001:db8::2]:443
const std::string tcp6Block = "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
                              "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02\xC7\x38\x01\xBB"s;
// ALPN "h2", then a NOOP of three bytes: what a proxy may add, and the relay skips.
const std::string tlvs = "\x01\x00\x02h2\x04\x00\x03\0\0\0"s;

/// A TLS client hello's first bytes: what a header is followed by.
const std::string payload = "\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03"s;

// The parser has three outcomes: an error, a header, or neither while bytes are still missing.
// Each valid form is tried whole, then cut at every length.
TEST(ProxyHeaderParser, ReadsEachFormAndTellsWhereTheClientBytesStart) {
  struct Case {
    const char* name;
    std::string header;
    std::string client;  ///< empty: the header names none
  };
  // The longest rows sit exactly on the limits. In v1, 14 bytes of "PROXY UNKNOWN ", 91 of filler
  // and CR LF make 107. In v2, 12 bytes of addresses and 2036 of filler make a block of 2048. A
  // LOCAL header names no client even when it carries addresses, and an IPv4-mapped address is
  // told as plain IPv4.
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 51000 443\r\n", "192.0.2.1:51000"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 51000 443\r\n", "[2001:db8::1]:51000"},
      {"v1 TCP6, IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 0 65535\r\n", "192.0.2.1:0"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", ""},
      {"v1 at the longest", "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", ""},
      {"v2 PROXY TCP4", v2(proxyCommand, 0x11, tcp4Block), "192.0.2.1:51000"},
      {"v2 PROXY TCP4 with TLVs", v2(proxyCommand, 0x11, tcp4Block + tlvs), "192.0.2.1:51000"},
      {"v2 PROXY TCP6 with TLVs", v2(proxyCommand, 0x21, tcp6Block + tlvs), "[2001:db8::1]:51000"},
      {"v2 PROXY unspecified", v2(proxyCommand, 0x00, ""), ""},
      {"v2 LOCAL", v2(localCommand, 0x00, ""), ""},
      {"v2 LOCAL with addresses", v2(localCommand, 0x11, tcp4Block), ""},
      {"v2 at the longest", v2(proxyCommand, 0x11, tcp4Block + std::string(2048 - 12, '\0')), "192.0.2.1:51000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second round appends client bytes, which must change neither the result nor the length.
    for (const std::string& bytes : {c.header, c.header + payload}) {
      const auto [header, error] = ProxyHeaderParser::parse(bytes);
      ASSERT_FALSE(error) << error.message();
      ASSERT_TRUE(header);
      // The length is where the client's own bytes begin; one too many or too few would damage the
      // TLS hello that follows.
      EXPECT_EQ(header->length, c.header.size());
      EXPECT_EQ(header->client ? endpointText(*header->client) : "", c.client);
    }
    // Cut anywhere, a header is only incomplete: the reader waits for more.
    for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
      // The cuts run from no bytes at all to all but the last, so a v1 line that ends in CR
      // without its LF still counts as incomplete.
      const auto [header, error] = ProxyHeaderParser::parse(std::string_view(c.header).substr(0, cut));
      ASSERT_FALSE(error) << "cut at " << cut << ": " << error.message();
      ASSERT_FALSE(header) << "cut at " << cut;
    }
  }
}

// Each row must fail with its exact message, so rewording one in the parser means changing it here
// too.
TEST(ProxyHeaderParser, RefusesWhatIsNoValidHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  std::string badSignature = v2(proxyCommand, 0x11, tcp4Block);
  // The first 11 bytes still match, so only a comparison of the whole signature refuses this one.
  badSignature[11] = 'X';
  // The rows go from bytes that are no PROXY header, through v1 faults, to v2 faults. "PROXY"
  // needs its space to count as a header at all: without it the text is foreign, with it and
  // nothing more it is malformed. With 92 bytes of filler the v1 line is 108 bytes long, one over
  // the limit. Two spaces in a row enclose an empty field, which makes five fields instead of
  // four.
  const Case cases[] = {
      {"HTTP", "GET / HTTP/1.1\r\n", "not a PROXY header"},
      {"POST, whose P starts PROXY too", "POST /2024-01-01/tokens HTTP/1.1\r\n", "not a PROXY header"},
      {"TLS", payload, "not a PROXY header"},
      {"v2 signature wrong in its last byte", badSignature, "not a PROXY header"},
      {"no space after PROXY", "PROXY\r\n", "not a PROXY header"},
      {"v1 without a line end", "PROXY UNKNOWN " + std::string(100, 'x'),
       "PROXY header oversized (v1: no line end within 107 bytes)"},
      {"v1 a byte too long", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       "PROXY header oversized (v1: no line end within 107 bytes)"},
      {"v1 ending in LF alone", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n",
       "PROXY header malformed (v1: line ends without CR)"},
      {"v1 UDP", "PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n",
       "PROXY header malformed (v1: protocol is none of TCP4, TCP6, UNKNOWN)"},
      {"v1 lower case", "PROXY tcp4 192.0.2.1 198.51.100.2 1 2\r\n",
       "PROXY header malformed (v1: protocol is none of TCP4, TCP6, UNKNOWN)"},
      {"v1 nothing after PROXY", "PROXY \r\n", "PROXY header malformed (v1: protocol is none of TCP4, TCP6, UNKNOWN)"},
      {"v1 a port missing", "PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n", "PROXY header malformed (v1: 3 fields after TCP4, not 4)"},
      {"v1 two spaces", "PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n",
       "PROXY header malformed (v1: 5 fields after TCP4, not 4)"},
      {"v1 IPv6 after TCP4", "PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n",
       "PROXY header malformed (v1: bad source address)"},
      {"v1 IPv4 after TCP6", "PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n", "PROXY header malformed (v1: bad source address)"},
      {"v1 zone index", "PROXY TCP6 fe80::1%eth0 2001:db8::2 1 2\r\n", "PROXY header malformed (v1: bad source address)"},
      {"v1 bad destination", "PROXY TCP4 192.0.2.1 198.51.100 1 2\r\n",
       "PROXY header malformed (v1: bad destination address)"},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n",
       "PROXY header malformed (v1: bad source port)"},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.1 198.51.100.2 01 2\r\n",
       "PROXY header malformed (v1: bad source port)"},
      {"v1 signed port", "PROXY TCP4 192.0.2.1 198.51.100.2 +1 2\r\n", "PROXY header malformed (v1: bad source port)"},
      {"v1 bad destination port", "PROXY TCP4 192.0.2.1 198.51.100.2 1 2x\r\n",
       "PROXY header malformed (v1: bad destination port)"},
      {"v2 version 1", v2(0x11, 0x11, tcp4Block), "PROXY header malformed (v2: version 1)"},
      {"v2 command 2", v2(0x22, 0x11, tcp4Block), "PROXY header malformed (v2: command 2)"},
      // Refused from its fixed part alone: the reader does not wait for 2049 bytes.
      {"v2 too long", v2(proxyCommand, 0x11, tcp4Block + std::string(2049 - 12, '\0')).substr(0, 16),
       "PROXY header oversized (v2: 2049 bytes of addresses and TLVs, at most 2048)"},
      {"v2 TCP4 block too short", v2(proxyCommand, 0x11, tcp4Block.substr(0, 8)),
       "PROXY header malformed (v2: 8 bytes too short for family 0x11)"},
      {"v2 TCP6 block too short", v2(proxyCommand, 0x21, tcp4Block),
       "PROXY header malformed (v2: 12 bytes too short for family 0x21)"},
      {"v2 UDP", v2(proxyCommand, 0x12, tcp4Block),
       "PROXY header malformed (v2: family and transport 0x12, not TCP over IPv4 or IPv6)"},
      {"v2 UNIX", v2(proxyCommand, 0x31, std::string(216, '\0')),
       "PROXY header malformed (v2: family and transport 0x31, not TCP over IPv4 or IPv6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [header, error] = ProxyHeaderParser::parse(c.bytes);
    // This stops the test at the first row that is accepted or taken as incomplete, and the trace
    // above names that row.
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), c.error);
  }
}

}  // namespace
}  // namespace corvane
