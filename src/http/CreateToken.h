#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/{version}/tokens": the backend posts a token record; the relay makes a
/// one-to-one group for it and asks the registry to admit it.
boost::asio::awaitable<void> CreateToken(Server& server, HttpExchange& exchange);

}  // namespace corvane
