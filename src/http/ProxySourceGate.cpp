/*
 * Decides from a connection's peer address alone whether it is kept or closed on the spot. The
 * flag and the ranges are copied from the configuration and only read afterwards, so the check
 * itself needs no lock; a refusal alone touches shared changing state, the log throttle.
 */
#include "http/ProxySourceGate.h"

#include <chrono>

#include "common/EndpointText.h"
#include "common/Logger.h"
#include "process/Config.h"

namespace corvane {

using boost::asio::ip::tcp;

namespace {

constexpr auto refusalLineInterval = std::chrono::seconds(1);
/// Sources remembered for the one-line-per-second rule: a scan from more
/// addresses than this within a second gets no more lines, not more memory.
constexpr std::size_t refusalSourcesRemembered = 4096;

}  // namespace

ProxySourceGate::ProxySourceGate(const Config& config)
    : enabled_(config.ProxyProtocol),
      sources_(config.ProxyProtocolFrom),
      refusalLines_(refusalLineInterval, refusalSourcesRemembered) {}

bool ProxySourceGate::admit(tcp::socket& socket, const tcp::endpoint& peer) {
  // With the gate on and no ranges listed, `listed` finds no match and every peer is refused.
  if (!enabled_ || listed(peer.address())) {
    return true;
  }
  logRefusal(peer);
  boost::system::error_code ignored;
  socket.close(ignored);
  return false;
}

bool ProxySourceGate::listed(const boost::asio::ip::address& address) const {
  for (const AddressRange& range : sources_) {
    if (range.contains(address)) {
      return true;
    }
  }
  return false;
}

void ProxySourceGate::logRefusal(const tcp::endpoint& peer) {
  std::optional<std::uint64_t> heldBack;
  {
    // Held only for the throttle's answer, so loops refusing at once don't wait for each other's
    // log output.
    std::lock_guard lock(refusalLinesMutex_);
    heldBack = refusalLines_.pass(peer.address(), std::chrono::steady_clock::now());
  }
  // No value means stay silent; a number, zero included, means log now.
  if (!heldBack) {
    return;
  }
  if (*heldBack == 0) {
    RELAY_LOG("{}: Connection refused: not in proxy_protocol_from.", endpointText(peer));
  } else {
    RELAY_LOG("{}: Connection refused: not in proxy_protocol_from ({} more from this address not logged).",
              endpointText(peer), *heldBack);
  }
}

}  // namespace corvane
