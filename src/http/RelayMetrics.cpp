#include "http/RelayMetrics.h"

#include <fmt/format.h>

#include "http/Server.h"

namespace corvane {

boost::asio::awaitable<void> RelayMetrics(Server& server, HttpExchange& exchange) {
  const auto [free, paid] = server.registry().counts();
  exchange.response().writeHeader(200);
  exchange.response().write(fmt::format(
      "# HELP relay_free_subscribers Active free subscribers.\n"
      "# TYPE relay_free_subscribers gauge\n"
      "relay_free_subscribers {}\n"
      "# HELP relay_paid_subscribers Active paid subscribers.\n"
      "# TYPE relay_paid_subscribers gauge\n"
      "relay_paid_subscribers {}\n",
      free, paid));
  co_return;
}

}  // namespace corvane
