/*
 * Builds the set of listening sockets, from the configuration or from descriptors handed over.
 * Each opener first takes a fresh acceptor from `add`, which records it in the list, and then
 * passes it to ListeningSocket. The first error stops further opening, and `close` then goes over
 * the recorded list.
 */
#include "http/ListenerSet.h"

#include <fmt/format.h>

#include "common/EndpointText.h"
#include "common/Logger.h"
#include "http/ListeningSocket.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<ListenerSet> ListenerSet::open(asio::io_context& context, const Config& config,
                                      const ListenerDescriptors& handedOver) {
  ListenerSet set;
  Error error;
  if (handedOver.relay.empty()) {
    error = set.bindRelayPort(context, config);
  }
  for (const int descriptor : handedOver.relay) {
    if (!error) {
      error = set.adopt(context, descriptor, ListenerRole::Relay);
    }
  }
  // The metrics port is decided apart from the relay's: with relay {5, 6} and metrics -1, both
  // relay sockets are adopted while a configured `metrics_bind` is bound anew. A descriptor of 0
  // or more wins over the configured address.
  if (!error && handedOver.metrics >= 0) {
    error = set.adopt(context, handedOver.metrics, ListenerRole::Metrics);
  } else if (!error && !config.MetricsBind.empty()) {
    error = set.bindMetricsPort(context, config.MetricsBind);
  }
  if (error) {
    set.close();
    return {{}, error};
  }
  return {std::move(set), {}};
}

std::string ListenerSet::describe() const {
  std::string relay;
  std::string metrics;
  for (const Listener& listener : listeners_) {
    boost::system::error_code ec;
    const tcp::endpoint local = listener.acceptor->local_endpoint(ec);
    // A closed acceptor has no local endpoint and shows as "?", so the line can still be written.
    const std::string text = ec ? "?" : endpointText(local);
    if (listener.role == ListenerRole::Metrics) {
      metrics = fmt::format("; /relayMetrics on {}", text);
    } else {
      relay += relay.empty() ? text : ", " + text;
    }
  }
  return fmt::format("Listening on {}{}.", relay, metrics);
}

void ListenerSet::close() {
  for (const Listener& listener : listeners_) {
    boost::system::error_code ignored;
    // This overload reports through the code and does not throw, so one failing close cannot leave
    // the later sockets open.
    listener.acceptor->close(ignored);
  }
}

Error ListenerSet::bindRelayPort(asio::io_context& context, const Config& config) {
  if (config.Bind.empty()) {
    return ListeningSocket::open(add(context, ListenerRole::Relay), config.Port);
  }
  for (const std::string& text : config.Bind) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
      RELAY_FATAL("bind address \"{}\" passed the configuration's check: {}", text, ec.message());
    }
    if (Error error = ListeningSocket::open(add(context, ListenerRole::Relay), address, config.Port)) {
      return error;
    }
  }
  return {};
}

Error ListenerSet::bindMetricsPort(asio::io_context& context, const std::string& metricsBind) {
  const std::optional<tcp::endpoint> endpoint = parseEndpointText(metricsBind);
  if (!endpoint) {
    RELAY_FATAL("metrics_bind \"{}\" passed the configuration's check", metricsBind);
  }
  return ListeningSocket::open(add(context, ListenerRole::Metrics), endpoint->address(), endpoint->port());
}

Error ListenerSet::adopt(asio::io_context& context, int descriptor, ListenerRole role) {
  return ListeningSocket::adopt(add(context, role), descriptor);
}

// The reference outlives growth of the list: it names the acceptor on the heap, not the element
// that holds its pointer.
tcp::acceptor& ListenerSet::add(asio::io_context& context, ListenerRole role) {
  listeners_.push_back({std::make_shared<tcp::acceptor>(context), role});
  return *listeners_.back().acceptor;
}

}  // namespace corvane
