#include "http/AuthConnection.h"

#include <openssl/crypto.h>

#include "common/Logger.h"
#include "http/HttpReply.h"
#include "http/Server.h"
#include "http/records/AuthRequest.h"
#include "http/records/Json.h"
#include "http/records/Message.h"

namespace corvane {

namespace {

/// Equal length and equal bytes, compared in time that does not depend on
/// where the first difference is. The length is no secret: a digest's is fixed.
bool samePassword(const std::string& posted, const std::string& stored) {
  return posted.size() == stored.size() && CRYPTO_memcmp(posted.data(), stored.data(), stored.size()) == 0;
}

}  // namespace

boost::asio::awaitable<void> AuthConnection(Server& server, HttpExchange& exchange) {
  ResponseWriter& w = exchange.response();
  if (exchange.request().method != "POST") {
    HttpReply(w, 400, "Bad Request");
    co_return;
  }
  std::shared_ptr<AuthRequest> request;
  Error err = UnmarshalJSON(exchange.request().body, request);
  if (!err && !request) {
    err = Error::withMessage("no request in the body (null)");
  }
  if (err) {
    // The body may hold a password: only the decoder's message is logged.
    RELAY_LOG("ERROR: AuthConnection: Can't unmarshal: {}", err.message());
    HttpReply(w, 400, Message::withHelper("Invalid or non-conforming JSON.").toJson());
    co_return;
  }
  if (samePassword(request->Password, server.config().Password)) {
    HttpReply(w, 200, "OK");
  } else {
    HttpReply(w, 403, "Forbidden");
  }
}

}  // namespace corvane
