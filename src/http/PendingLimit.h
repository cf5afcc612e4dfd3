#pragma once

#include "http/HttpExchange.h"
#include "http/Router.h"

namespace corvane {

class LoopCounters;
class Server;

/// True when the exchange's client address has more unpaired connections
/// than `max_pending_per_address` allows, this one included. The refusal is
/// counted, and logged once a second per address at most.
bool refusedByPendingLimit(Server& server, HttpExchange& exchange, LoopCounters& counters);

/// `handler` behind the pending limit: a request over it is answered 429 in
/// the layout of the relay's other refusals. With no limit, `handler` itself.
Router::Handler behindPendingLimit(Server& server, Router::Handler handler);

}  // namespace corvane
