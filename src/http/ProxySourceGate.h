#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <vector>

#include "common/AddressRange.h"
#include "common/SourceLogThrottle.h"

namespace corvane {

struct Config;

/// With `proxy_protocol` on, the relay serves only the proxies listed in
/// `proxy_protocol_from`: anyone else could name any client in a header of
/// their own. Lets every connection through when it is off. Shared by the
/// accept loops of every event loop, which may ask it at the same time.
class ProxySourceGate {
 public:
  explicit ProxySourceGate(const Config& config);

  /// True when `socket`, accepted from `peer`, may be served; else it is
  /// closed at once, with a line naming it (at most one per source address and second).
  bool admit(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& peer);

 private:
  [[nodiscard]] bool listed(const boost::asio::ip::address& address) const;
  void logRefusal(const boost::asio::ip::tcp::endpoint& peer);

  bool enabled_;
  std::vector<AddressRange> sources_;
  /// Guards `refusalLines_`: a refusal is rare, and the lock is taken for it alone.
  std::mutex refusalLinesMutex_;
  SourceLogThrottle refusalLines_;
};

}  // namespace corvane
