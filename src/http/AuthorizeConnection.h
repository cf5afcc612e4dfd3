#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/{version}/tokens/{token}": a party connects for the token's group. The
/// connection is taken over from the HTTP server and joined to the group; from
/// then on it carries relayed bytes only.
boost::asio::awaitable<void> AuthorizeConnection(Server& server, HttpExchange& exchange);

}  // namespace corvane
