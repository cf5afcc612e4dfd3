#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/authConnection": tells a client whether it holds the relay password. The
/// client posts the base64 SHA-256 digest of the password, never the password.
boost::asio::awaitable<void> AuthConnection(Server& server, HttpExchange& exchange);

}  // namespace corvane
