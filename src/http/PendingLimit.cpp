#include "http/PendingLimit.h"

#include <boost/asio/this_coro.hpp>

#include "common/Logger.h"
#include "http/HttpReply.h"
#include "http/Server.h"
#include "http/records/Message.h"
#include "relay/LoopCounters.h"

namespace corvane {

namespace {

constexpr int tooManyRequests = 429;

/// `handler` is the one the route holds, which lives as long as the router.
boost::asio::awaitable<void> serveUnderPendingLimit(Server& server, const Router::Handler& handler,
                                                    HttpExchange& exchange) {
  // Awaited in a statement of its own: g++ 12 resumed a co_await inside the
  // condition of an `if` with a broken frame.
  LoopCounters& counters = LoopCounters::of(co_await boost::asio::this_coro::executor);
  if (refusedByPendingLimit(server, exchange, counters)) {
    HttpReply(exchange.response(), tooManyRequests,
              Message::withHelper("Too many connections from this address are waiting.").toJson());
    co_return;
  }
  co_await handler(exchange);
}

}  // namespace

bool refusedByPendingLimit(Server& server, HttpExchange& exchange, LoopCounters& counters) {
  if (!exchange.overPendingLimit()) {
    return false;
  }
  counters.limited(AddressLimit::Pending);
  const boost::asio::ip::address& address = exchange.request().clientAddress;
  if (server.pendingConnections().noticeDue(address)) {
    RELAY_LOG("Pending connection limit reached for {}.", address.to_string());
  }
  return true;
}

Router::Handler behindPendingLimit(Server& server, Router::Handler handler) {
  if (server.config().MaxPendingPerAddress <= 0) {
    return handler;
  }
  return [&server, handler = std::move(handler)](HttpExchange& exchange) {
    return serveUnderPendingLimit(server, handler, exchange);
  };
}

}  // namespace corvane
