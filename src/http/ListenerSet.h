#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/Error.h"
#include "http/ListenerDescriptors.h"
#include "http/ListenerRole.h"
#include "process/Config.h"

namespace corvane {

/// The sockets the relay listens on: its port on every address (or on each
/// address of `bind`), and the metrics port when `metrics_bind` is set.
class ListenerSet {
 public:
  struct Listener {
    /// Shared with the accept loop that serves it, and attached to the accept gate.
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    ListenerRole role = ListenerRole::Relay;
  };

  /// Binds what the configuration names, or takes the sockets a reload handed
  /// over in their place. On a failure the sockets opened so far are closed
  /// (no port stays open for a relay that cannot serve) and the failure is returned.
  static Result<ListenerSet> open(boost::asio::io_context& context, const Config& config,
                                  const ListenerDescriptors& handedOver);

  [[nodiscard]] const std::vector<Listener>& listeners() const { return listeners_; }
  /// "Listening on 127.0.0.1:8080, [::1]:8080; /relayMetrics on 127.0.0.1:9100."
  [[nodiscard]] std::string describe() const;
  void close();

 private:
  Error bindRelayPort(boost::asio::io_context& context, const Config& config);
  Error bindMetricsPort(boost::asio::io_context& context, const std::string& metricsBind);
  Error adopt(boost::asio::io_context& context, int descriptor, ListenerRole role);
  /// A socket of its own for the next listener, kept even when opening it fails, so that `close` finds it.
  boost::asio::ip::tcp::acceptor& add(boost::asio::io_context& context, ListenerRole role);

  std::vector<Listener> listeners_;
};

}  // namespace corvane
