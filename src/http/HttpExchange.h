#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/PendingConnections.h"

namespace corvane {

class Connection;

/// One received HTTP request, its body already read within the size bound.
struct HttpRequest {
  std::string method;
  std::string target;    ///< as received: path and query, still encoded
  std::string path;      ///< the decoded path
  std::string rawQuery;  ///< the query after "?", still encoded; empty when none
  std::string body;
  std::string remoteAddress;  ///< the peer as "host:port", an IPv6 host in brackets
  boost::asio::ip::address clientAddress;  ///< the peer's address, what limits per address count by
  std::string authorization;               ///< the Authorization header; empty when there is none
};

/// What a handler answers. The first status written wins; writing body bytes
/// without a status answers 200. Headers count only before the status is set.
class ResponseWriter {
 public:
  void setHeader(std::string name, std::string value);
  void writeHeader(int status);
  void write(std::string_view bytes);

  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] bool statusWritten() const { return statusWritten_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  /// Hands the body over to the writer of the response.
  std::string takeBody() { return std::move(body_); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  [[nodiscard]] bool hasHeader(std::string_view name) const;

 private:
  int status_ = 200;
  bool statusWritten_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

/// A request, its response and the path variables of the route it matched.
class HttpExchange {
 public:
  explicit HttpExchange(HttpRequest request) : request_(std::move(request)) {}

  [[nodiscard]] const HttpRequest& request() const { return request_; }
  ResponseWriter& response() { return response_; }

  /// The value of a path variable ("version", "token"); empty when there is none.
  [[nodiscard]] std::string pathVariable(std::string_view name) const;
  void setPathVariables(std::map<std::string, std::string, std::less<>> variables) {
    pathVariables_ = std::move(variables);
  }

  using TakeOver = std::function<std::unique_ptr<Connection>(const boost::asio::any_io_executor& loop)>;
  /// Lets a handler take the connection away from the HTTP server.
  void offerTakeOver(TakeOver takeOver) { takeOver_ = std::move(takeOver); }
  /// The connection, plain or TLS, with the request time-out cleared, moved
  /// to `loop` where a socket can move (not on Windows); the HTTP server then
  /// neither reads nor writes on it again. Null when no takeover is offered.
  std::unique_ptr<Connection> takeOverConnection(const boost::asio::any_io_executor& loop);
  [[nodiscard]] bool takenOver() const { return takenOver_; }

  /// The session's count of its connection among its client address's unpaired ones.
  void countPendingBy(PendingConnections::Mark& mark) { pending_ = &mark; }
  /// Whether the client address has more unpaired connections than allowed, this one included.
  [[nodiscard]] bool overPendingLimit() const { return pending_ != nullptr && pending_->overLimit(); }
  /// The connection's count, for a party that goes on counting while it waits for its partner.
  PendingConnections::Mark takePendingMark();

 private:
  HttpRequest request_;
  ResponseWriter response_;
  std::map<std::string, std::string, std::less<>> pathVariables_;
  TakeOver takeOver_;
  bool takenOver_ = false;
  PendingConnections::Mark* pending_ = nullptr;
};

}  // namespace corvane
