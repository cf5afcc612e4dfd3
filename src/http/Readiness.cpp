#include "http/Readiness.h"

#include <string_view>

#include "http/Server.h"

namespace corvane {

namespace {

struct Verdict {
  int status;
  std::string_view line;
};

/// A relay that still admits one class of group is ready: a free caller or a
/// paid one can still be served there, and the line tells the other class apart.
Verdict verdictOf(Server& server) {
  if (!server.config().PasswordPatternValid) {
    return {503, "not ready: relay password shorter than 32 characters, token API off\n"};
  }
  const auto [freeGroups, paidGroups, draining] = server.registry().admission();
  if (draining) {
    return {503, "not ready: draining\n"};
  }
  if (freeGroups && paidGroups) {
    return {200, "ready\n"};
  }
  if (freeGroups) {
    return {200, "ready: paid admission off\n"};
  }
  if (paidGroups) {
    return {200, "ready: free bandwidth limit reached\n"};
  }
  return {503, "not ready: free bandwidth limit reached and paid admission off\n"};
}

}  // namespace

boost::asio::awaitable<void> Readiness(Server& server, HttpExchange& exchange) {
  const Verdict verdict = verdictOf(server);
  ResponseWriter& response = exchange.response();
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.writeHeader(verdict.status);
  response.write(verdict.line);
  co_return;
}

}  // namespace corvane
