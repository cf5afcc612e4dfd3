#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "http/HttpExchange.h"

namespace corvane {

/// Routes requests by path template ("/{version}/tokens/{token}"): the path is
/// cleaned first (a non-canonical path is redirected with 301), routes are tried
/// in registration order, and an unmatched path is answered 404.
class Router {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

  void addRoute(std::string pathTemplate, Handler handler);
  boost::asio::awaitable<void> dispatch(HttpExchange& exchange) const;

 private:
  struct Route {
    std::vector<std::string> segments;  ///< literal text, or "{name}" for a variable
    Handler handler;
  };

  static bool match(const Route& route, std::string_view path, std::map<std::string, std::string, std::less<>>& variables);
  static void redirect(HttpExchange& exchange, const std::string& canonicalPath);
  static void notFound(HttpExchange& exchange);

  std::vector<Route> routes_;
};

}  // namespace corvane
