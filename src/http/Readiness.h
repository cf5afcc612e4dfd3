#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/ready", for any method: whether the relay would admit new groups now,
/// for a load balancer or an orchestrator. 200 while free or paid groups are
/// admitted, 503 while neither is or the token API is off; one line of plain
/// text says which.
boost::asio::awaitable<void> Readiness(Server& server, HttpExchange& exchange);

}  // namespace corvane
