#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/HttpExchange.h"

namespace corvane {

class Server;

/// "/connectionTest": 200 "OK" on a sound configuration, or 701 with the text
/// that tells the operator the relay password is too short.
boost::asio::awaitable<void> ConnectionTest(Server& server, HttpExchange& exchange);

}  // namespace corvane
