// A request target as it reaches the router: the path part percent-decoded
// and cleaned, then routed over the relay's routes. Checks that cleaning
// gives a canonical path, that a redirect leads to a path which is served
// without a further redirect, and that path variables are whole segments.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "http/HttpExchange.h"
#include "http/PathText.h"
#include "http/Router.h"

namespace {

namespace asio = boost::asio;
using corvane::HttpExchange;

/// A handler that answers with its route's template, after checking that each
/// variable of the route holds one non-empty path segment.
corvane::Router::Handler answerWith(std::string pathTemplate, std::vector<std::string> variables) {
  return [pathTemplate = std::move(pathTemplate), variables = std::move(variables)](
             HttpExchange& exchange) -> asio::awaitable<void> {
    for (const std::string& name : variables) {
      const std::string value = exchange.pathVariable(name);
      FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
    }
    exchange.response().write(pathTemplate);
    co_return;
  };
}

/// The routes of a relay whose password is valid (Server::registerRoutes).
const corvane::Router& relayRoutes() {
  static const corvane::Router router = [] {
    corvane::Router routes;
    routes.addRoute("/{version}/tokens", answerWith("/{version}/tokens", {"version"}));
    routes.addRoute("/{version}/tokens/{token}", answerWith("/{version}/tokens/{token}", {"version", "token"}));
    routes.addRoute("/relayMetrics", answerWith("/relayMetrics", {}));
    routes.addRoute("/authConnection", answerWith("/authConnection", {}));
    routes.addRoute("/connectionTest", answerWith("/connectionTest", {}));
    return routes;
  }();
  return router;
}

/// The request that HttpSession makes of a target; nothing when its path
/// holds a malformed escape, which is answered 400 before routing.
std::optional<corvane::HttpRequest> requestFor(std::string_view target) {
  const std::size_t question = target.find('?');
  std::optional<std::string> path = corvane::decodePath(target.substr(0, question));
  if (!path) {
    return std::nullopt;
  }
  corvane::HttpRequest request;
  request.method = "GET";
  request.target = std::string(target);
  request.path = std::move(*path);
  if (question != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(question + 1));
  }
  return request;
}

/// Runs the router's dispatch to its end on a loop of this thread.
void dispatch(HttpExchange& exchange) {
  static asio::io_context loop;
  asio::co_spawn(loop, relayRoutes().dispatch(exchange), [](const std::exception_ptr& failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
  loop.restart();
  loop.run();
}

std::string locationOf(const corvane::ResponseWriter& response) {
  for (const auto& [name, value] : response.headers()) {
    if (name == "Location") {
      return value;
    }
  }
  return {};
}

/// The canonical form: rooted, no empty, "." or ".." segment, the trailing
/// slash of the input kept, and cleaning it again changes nothing.
void checkCleaned(std::string_view path, const std::string& cleaned) {
  FUZZ_CHECK(cleaned.starts_with('/'));
  FUZZ_CHECK(corvane::cleanPath(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos);
  FUZZ_CHECK(cleaned.find("/./") == std::string::npos && !cleaned.ends_with("/."));
  FUZZ_CHECK(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."));
  if (cleaned != "/") {
    FUZZ_CHECK(cleaned.ends_with('/') == path.ends_with('/'));
  }
}

/// Dispatches `target`; a redirect must name the canonical path, encoded for
/// a header, and following it must not redirect again.
void checkRouted(const std::string& target, bool followingRedirect) {
  std::optional<corvane::HttpRequest> request = requestFor(target);
  if (!request) {
    FUZZ_CHECK(!followingRedirect);
    return;
  }
  const std::string canonical = corvane::cleanPath(request->path);
  const std::string query = request->rawQuery;
  HttpExchange exchange(std::move(*request));
  dispatch(exchange);
  const int status = exchange.response().status();
  if (canonical != exchange.request().path) {
    FUZZ_CHECK(!followingRedirect);
    FUZZ_CHECK(status == 301);
    const std::string location = locationOf(exchange.response());
    const std::string encodedPath = corvane::encodePath(canonical);
    FUZZ_CHECK(location == (query.empty() ? encodedPath : encodedPath + "?" + query));
    for (const char c : encodedPath) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte > 0x20 && byte < 0x7F && c != '?' && c != '#');
    }
    checkRouted(location, true);
    return;
  }
  FUZZ_CHECK(status == 200 || status == 404);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = corvane::fuzz::asText(data, size);
  checkCleaned(bytes, corvane::cleanPath(bytes));
  if (const auto decoded = corvane::decodePath(bytes)) {
    FUZZ_CHECK(corvane::decodePath(corvane::encodePath(*decoded)) == *decoded);
  }
  checkRouted(std::string(bytes), false);
  return 0;
}
