#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <vector>

#include "common/AddressRange.h"
#include "common/SourceLogThrottle.h"

namespace corvane {

struct Config;

/// With `proxy_protocol` on, the relay serves only the proxies listed in
/// `proxy_protocol_from`: anyone else could name any client in a header of
/// their own. Lets every connection through when it is off. Used by the
/// accept loop's task only.
class ProxySourceGate {
 public:
  explicit ProxySourceGate(const Config& config);

  /// True when `socket` may be served; else it is closed at once, with a
  /// line naming it (at most one per source address and second).
  bool admit(boost::asio::ip::tcp::socket& socket);

 private:
  [[nodiscard]] bool listed(const boost::asio::ip::address& address) const;
  void logRefusal(const boost::asio::ip::tcp::endpoint& peer);

  bool enabled_;
  std::vector<AddressRange> sources_;
  SourceLogThrottle refusalLines_;
};

}  // namespace corvane
