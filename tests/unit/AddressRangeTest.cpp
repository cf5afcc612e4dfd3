/*
 * Parses addresses and CIDR ranges from text, checks which client addresses they contain, and
 * checks that malformed text is refused with an error quoting it.
 */
#include "common/AddressRange.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressRange, ContainsWhatItsPrefixCovers) {
  struct Case {
    const char* range;
    const char* address;
    bool contained;
  };
  // The /25 rows sit on either side of the border: a last byte of 127 (01111111) still shares its
  // top bit with the range's 0, while 128 (10000000) does not.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are ignored
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},  // an IPv4 client on an IPv6 socket
      {"10.0.0.0/8", "::1", false},
      {"::1", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "127.0.0.1", false},  // families never match each other
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    const auto [range, error] = AddressRange::parse(c.range);
    // A failed parse ends the whole test here, so `contains` is not asked of a range that came
    // with an error.
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(range.contains(ip::make_address(c.address)), c.contained);
  }
}

TEST(AddressRange, RefusesWhatIsNoRange) {
  // 33 and 129 are one past the longest IPv4 and IPv6 prefixes.
  for (const char* text : {"", "localhost", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x", "1.2.3.4/-1"}) {
    SCOPED_TRACE(text);
    const auto [range, error] = AddressRange::parse(text);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), "\"" + std::string(text) + "\" is no address or CIDR range");
  }
}

}  // namespace
}  // namespace corvane
