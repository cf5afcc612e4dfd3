#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/relayMetrics": the numbers of registered free and paid groups as gauges,
/// then the pairs, their ends, the bytes relayed and the refusals that every
/// loop counted, summed, and the build's version; in the text exposition
/// format that metrics scrapers read.
boost::asio::awaitable<void> RelayMetrics(Server& server, HttpExchange& exchange);

}  // namespace corvane
