/*
 * Answers from the configuration's password flag alone, whatever the request's method or body.
 */
#include "http/ConnectionTest.h"

#include "http/Server.h"

namespace corvane {

boost::asio::awaitable<void> ConnectionTest(Server& server, HttpExchange& exchange) {
  ResponseWriter& response = exchange.response();
  if (server.config().PasswordPatternValid) {
    response.writeHeader(200);
    response.write("OK");
  } else {
    response.writeHeader(701);
    response.write(
        "Password provided in config should be at least 32 characters long.\n"
        "Enter password with valid length in json config and restart corvane-relay app.\n");
  }
  // Nothing here awaits, so this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace corvane
