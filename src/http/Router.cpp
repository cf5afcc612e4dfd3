/*
 * Matches a request path against the templates segment by segment and runs the handler of the
 * first route that fits. A path that cleaning would change is answered with a redirect before any
 * route is tried. The request method plays no part here, so a handler that cares about it must
 * check it itself.
 */
#include "http/Router.h"

#include "http/PathText.h"

namespace corvane {
namespace {

/// The segments of a route's template, split once when it is added.
std::vector<std::string_view> splitSegments(std::string_view path) {
  // The views point into the caller's string, so `addRoute` copies them into the route. "/a/b"
  // gives "a" and "b"; "/a/" gives "a" and an empty segment, because `start` may equal the size
  // once; an empty path gives none.
  std::vector<std::string_view> segments;
  std::size_t start = 1;  // paths are rooted
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// A bare "{}" has no name and counts as literal text.
bool isVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::addRoute(std::string pathTemplate, Handler handler) {
  Route route;
  for (const std::string_view segment : splitSegments(pathTemplate)) {
    route.segments.emplace_back(segment);
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

boost::asio::awaitable<void> Router::dispatch(HttpExchange& exchange) const {
  const std::string& path = exchange.request().path;
  if (!isCleanPath(path)) {
    if (const std::string canonical = cleanPath(path); canonical != path) {
      redirect(exchange, canonical);
      co_return;
    }
  }
  for (const Route& route : routes_) {
    // Fresh for each route, as a failed match may already have stored some variables.
    std::map<std::string, std::string, std::less<>> variables;
    if (match(route, path, variables)) {
      exchange.setPathVariables(std::move(variables));
      co_await route.handler(exchange);
      // The variables belong to this handler's run only, so they are cleared once it returns.
      exchange.setPathVariables({});
      co_return;
    }
  }
  notFound(exchange);
}

bool Router::match(const Route& route, std::string_view path, std::map<std::string, std::string, std::less<>>& variables) {
  // The path's segments are taken one by one as `splitSegments` would list them.
  std::size_t start = 1;  // paths are rooted
  for (const std::string& expected : route.segments) {
    if (start > path.size()) {
      return false;  // fewer segments than the route has
    }
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (isVariable(expected)) {
      if (segment.empty()) {
        return false;
      }
      // Strips the braces from the name. `emplace` keeps the first value if a template repeats a
      // name.
      variables.emplace(expected.substr(1, expected.size() - 2), segment);
    } else if (segment != expected) {
      return false;
    }
  }
  // After the last segment `start` is the size plus one: "/a/b" ends at 5 with size 4 and matches
  // two segments, while "/a/b/" stops at 5 with size 5 and doesn't.
  return start > path.size();  // and no more
}

void Router::redirect(HttpExchange& exchange, const std::string& canonicalPath) {
  std::string location = encodePath(canonicalPath);
  // The query is carried over as received, so the redirect loses no parameters.
  if (!exchange.request().rawQuery.empty()) {
    location += "?" + exchange.request().rawQuery;
  }
  exchange.response().setHeader("Location", location);
  exchange.response().writeHeader(301);
}

void Router::notFound(HttpExchange& exchange) {
  exchange.response().setHeader("Content-Type", "text/plain; charset=utf-8");
  exchange.response().setHeader("X-Content-Type-Options", "nosniff");
  exchange.response().writeHeader(404);
  exchange.response().write("404 page not found\n");
}

}  // namespace corvane
