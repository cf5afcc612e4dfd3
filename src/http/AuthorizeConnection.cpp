#include "http/AuthorizeConnection.h"

#include <boost/asio/this_coro.hpp>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "http/HttpReply.h"
#include "http/PendingLimit.h"
#include "http/Server.h"
#include "http/records/ApiVersionFormat.h"
#include "http/records/Validation.h"
#include "relay/Connection.h"
#include "relay/LoopCounters.h"
#include "relay/Pair.h"
#include "relay/RelayErrors.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

void replyCannotHijack(ResponseWriter& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(500);
  w.write("Can't hijack connection.\n");
}

/// A party turned away stops counting against its address before it sees
/// its connection end, so whatever it does next finds the room it held.
void closeUncounted(HttpExchange& exchange, Connection& connection) {
  exchange.takePendingMark().release();
  connection.close();
}

}  // namespace

asio::awaitable<void> AuthorizeConnection(Server& server, HttpExchange& exchange) {
  const std::string& remote = exchange.request().remoteAddress;
  RELAY_LOG("{}: Connection established.", remote);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  LoopCounters& counters = LoopCounters::of(here);
  if (refusedByPendingLimit(server, exchange, counters)) {
    // A party reads no HTTP reply, only its sync packet: it learns of the
    // refusal by the end of its connection, as for a group that does not exist.
    if (std::unique_ptr<Connection> conn = exchange.takeOverConnection(here)) {
      closeUncounted(exchange, *conn);
    }
    co_return;
  }

  Validation validation = Validation::New();
  validation.EnsureParameter("version", exchange.pathVariable("version"), APIVersionFormat());
  if (!validation.IsValid()) {
    HttpReply(exchange.response(), 400, validation.Errors().toJson());
    RELAY_LOG("{}: Invalid version string.", remote);
    counters.joinRefused(JoinRefusal::BadVersion);
    co_return;
  }
  const std::string token = exchange.pathVariable("token");

  // The connection stays on this loop: a group's first party brings the
  // group here, and `join` moves a later party to its group's loop.
  auto [group, err] = server.registry().GetGroup(token);
  std::unique_ptr<Connection> conn = exchange.takeOverConnection(here);
  if (!conn) {
    replyCannotHijack(exchange.response());
    RELAY_LOG("{}: Can't hijack, connection closed.", remote);
    co_return;
  }
  if (err) {
    counters.joinRefused(JoinRefusal::UnknownGroup);
    if (err.is(ErrGroupNotExists)) {
      RELAY_LOG("{}: Group \"{}\" doesn't exist, closing connection.", conn->remoteAddress(),
                escapeForLog(token));
    } else {
      RELAY_LOG("ERROR from \"{}\": {}", remote, err.message());
    }
    closeUncounted(exchange, *conn);
    co_return;
  }

  // The party goes on counting among its address's unpaired connections until it pairs.
  PendingConnections::Mark pending = exchange.takePendingMark();
  if (Error joinErr = co_await group->join(std::move(conn), std::move(pending))) {
    // The group keeps its pair: only the late party is turned away.
    counters.joinRefused(JoinRefusal::GroupFull);
    RELAY_LOG("ERROR while joining to group \"{}\": {}", escapeForLog(group->ID()), joinErr.message());
    co_return;
  }
  RELAY_LOG("Client accepted and joined group \"{}\"", escapeForLog(group->ID()));
}

}  // namespace corvane
