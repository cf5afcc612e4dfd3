#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"
#include "relay/GroupRegistry.h"

namespace corvane {

class Server;
struct TokenMeta;

/// How a token's group is admitted: by the higher of its two subscriptions
/// (the host's on a tie); only the free kind makes a free group.
GroupClass groupClassOf(const TokenMeta& tokenMeta);

/// "/{version}/tokens": the backend posts a token record; the relay makes a
/// one-to-one group for it and asks the registry to admit it.
boost::asio::awaitable<void> CreateToken(Server& server, HttpExchange& exchange);

}  // namespace corvane
