#include "http/HttpSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include "common/CalendarTime.h"
#include "common/EndpointText.h"
#include "common/Logger.h"
#include "http/HttpExchange.h"
#include "http/PathText.h"
#include "http/ProxyHeaderReader.h"
#include "http/Server.h"
#include "http/TlsHttpStream.h"
#include "relay/Connection.h"
#include "relay/LoopCounters.h"
#include "relay/PendingConnections.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

/// Without a read time-out a proxy's header still gets one: a listed source
/// that sends nothing must not hold a connection for ever.
constexpr auto proxyHeaderTimeoutWithoutAuthTimeout = std::chrono::seconds(5);

/// A token record or a password request is a few kilobytes; anything far
/// larger is refused before it is read into memory.
constexpr std::uint64_t maxBodyBytes = 1024 * 1024;
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
constexpr unsigned char tlsHandshakeRecord = 0x16;
/// Bounds every write of a reply: a peer that stops reading (say, after
/// pipelining requests) cannot hold the connection, its buffers and its task.
constexpr auto replyWriteTimeout = std::chrono::seconds(5);

using Request = http::request<http::string_body>;

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = utcCalendarTime(now);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

/// The plain-text answer to a request that cannot be served, after which the
/// connection is closed.
std::string cannedReply(const char* statusLine) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     statusLine, statusLine);
}

std::optional<HttpRequest> toHttpRequest(Request& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::string_view target = request.target;
  const auto question = target.find('?');
  std::optional<std::string> path = decodePath(target.substr(0, question));
  if (!path) {
    return std::nullopt;
  }
  request.path = std::move(*path);
  if (question != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(question + 1));
  }
  request.body = std::move(message.body());
  request.authorization = std::string(message[http::field::authorization]);
  return request;
}

http::response<http::string_body> toResponse(HttpExchange& exchange, bool keepAlive, bool headRequest) {
  ResponseWriter& writer = exchange.response();
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(writer.status()));
  if (response.result() == http::status::unknown) {
    response.reason(fmt::format("status code {}", writer.status()));
  }
  for (const auto& [name, value] : writer.headers()) {
    response.set(name, value);
  }
  // Every body the relay writes is text, which is what content detection
  // announces for it.
  if (!writer.body().empty() && !writer.hasHeader("Content-Type")) {
    response.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  response.set(http::field::date, httpDate());
  response.keep_alive(keepAlive);
  response.content_length(writer.body().size());
  if (!headRequest) {
    response.body() = writer.takeBody();
  }
  return response;
}

void logFailure(const std::exception_ptr& failure) {
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    RELAY_LOG("ERROR: HTTP connection failed: {}", error.what());
  }
}

/// A plain connection moves to `loop`: its descriptor leaves this loop's
/// reactor and joins that one's, so its relayed bytes never cross threads. A
/// connection that fails to move is closed: the relay sees it end at once.
/// `client` names it, as the session knows it already.
std::unique_ptr<Connection> takeOver(beast::tcp_stream& stream, const asio::any_io_executor& loop,
                                     const std::string& client) {
  auto connection = std::make_unique<Connection>(std::move(stream.socket()), client);
  connection->moveTo(loop);
  return connection;
}

/// A TLS connection moves the same way, its TLS state with it.
std::unique_ptr<Connection> takeOver(TlsHttpStream& stream, const asio::any_io_executor& loop,
                                     const std::string& client) {
  std::unique_ptr<Connection> connection = stream.release();
  connection->setRemoteAddress(client);
  connection->moveTo(loop);
  return connection;
}

/// What a session knows of its client from the accept on (or from a proxy's
/// header): the address as the limits per address count it, as every line
/// names it ("host:port"), and the connection's count among the address's
/// unpaired ones.
struct Client {
  asio::ip::address address;
  std::string name;
  PendingConnections::Mark pending;
};

Client clientAt(Server& server, const tcp::endpoint& peer) {
  const asio::ip::address address = plainAddress(peer.address());
  return {address, endpointText(peer), server.pendingConnections().enter(address)};
}

/// Closes the socket underneath a TLS stream: the peer gets no closing alert.
void closeStream(TlsHttpStream& stream) { stream.connection().close(); }

/// Closes a plain connection after sending FIN, so a reply just written is
/// not lost to a reset when the peer still had bytes in flight.
void closeStream(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

/// Whether the peer sent bytes the session has not read yet.
bool holdsUnreadInput(beast::tcp_stream& stream) {
  beast::error_code ec;
  return stream.socket().available(ec) > 0 || ec;
}

/// The same for TLS, which may have read a part of a record already.
bool holdsUnreadInput(TlsHttpStream& stream) {
  beast::error_code ec;
  return stream.connection().holdsInput() || stream.connection().socket().available(ec) > 0 || ec;
}

/// Ends the pending read with `operation_aborted`.
void cancelRead(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().cancel(ignored);
}

void cancelRead(TlsHttpStream& stream) { stream.connection().cancel(); }

template <class Stream>
class Session {
 public:
  /// `deadlineArmed` says the first request's read time-out is already running.
  Session(Server& server, const Router& router, Stream stream, bool deadlineArmed, Client client,
          HttpSessions::Mark mark)
      : mark_(std::move(mark)),
        server_(server),
        router_(router),
        stream_(std::move(stream)),
        deadlineArmed_(deadlineArmed),
        client_(std::move(client)) {
    mark_.onWindDown([this] { windDown(); });
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run() {
    for (bool first = true;; first = false) {
      // Wound down while the last reply was on its way: that reply had said
      // the connection stays, but the next request would come too late.
      if (!first && server_.httpSessions().windingDown()) {
        close();
        co_return;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(maxHeaderBytes);
      parser.body_limit(maxBodyBytes);
      armReadTimeout();
      nextRequest_ = first ? nullptr : &parser;
      auto [ec, bytes] = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      nextRequest_ = nullptr;
      if (ec) {
        co_await answerReadFailure(ec);
        co_return;
      }
      stream_.expires_never();
      if (!co_await serve(parser.get())) {
        co_return;
      }
    }
  }

 private:
  /// The connection stops counting against its address before the client
  /// can see it closed: a client that goes on to its next connection on the
  /// close must find the room this one held.
  void close() {
    client_.pending.release();
    closeStream(stream_);
  }

  void armReadTimeout() {
    if (std::exchange(deadlineArmed_, false)) {
      return;
    }
    const auto timeout = server_.config().AuthTimeout;
    if (timeout.count() > 0) {
      stream_.expires_after(timeout);
    } else {
      stream_.expires_never();
    }
  }

  /// The sessions wind down (a reload). A connection idle between two
  /// requests closes now: nothing of a next request has come, so no client
  /// loses an answer it waits for. Any other exchange goes on to its reply.
  void windDown() {
    if (nextRequest_ != nullptr && !nextRequest_->got_some() && buffer_.size() == 0 && !holdsUnreadInput(stream_)) {
      cancelRead(stream_);  // the read ends as aborted, and the connection closes
    }
  }

  /// Serves one request; false when the connection is to be closed or was taken over.
  asio::awaitable<bool> serve(Request& message) {
    const bool askedToKeepAlive = message.keep_alive();
    const bool headRequest = message.method() == http::verb::head;
    std::optional<HttpRequest> request = toHttpRequest(message);
    if (!request) {
      co_await writeCanned("400 Bad Request");
      co_return false;
    }
    request->remoteAddress = client_.name;
    request->clientAddress = client_.address;
    HttpExchange exchange(std::move(*request));
    exchange.countPendingBy(client_.pending);
    exchange.offerTakeOver([this](const asio::any_io_executor& loop) {
      // Bytes the parser read past the request stay behind: a party must not
      // send before it has the sync packet.
      stream_.expires_never();
      return takeOver(stream_, loop, client_.name);
    });
    co_await router_.dispatch(exchange);
    if (exchange.takenOver()) {
      co_return false;
    }
    // Sessions winding down end with this reply, which tells the client so.
    const bool keepAlive = askedToKeepAlive && !server_.httpSessions().windingDown();
    auto response = toResponse(exchange, keepAlive, headRequest);
    stream_.expires_after(replyWriteTimeout);  // on expiry the write fails and the connection closes
    auto [ec, bytes] = co_await http::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
    if (ec || !keepAlive) {
      close();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> answerReadFailure(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      co_await writeCanned("413 Request Entity Too Large");
    } else if (ec == http::error::header_limit) {
      co_await writeCanned("431 Request Header Fields Too Large");
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await writeCanned("400 Bad Request");
    }
    // Time-outs, end of stream and socket errors: the connection just closes.
    close();
  }

  asio::awaitable<void> writeCanned(const char* statusLine) {
    const std::string reply = cannedReply(statusLine);
    stream_.expires_after(replyWriteTimeout);
    co_await asio::async_write(stream_, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    close();
  }

  /// First, so it goes last: once it is dropped no wind-down reaches this session.
  HttpSessions::Mark mark_;
  Server& server_;
  const Router& router_;
  Stream stream_;
  beast::flat_buffer buffer_;
  bool deadlineArmed_;
  Client client_;
  /// The parser of a request after the first while it is read; null otherwise.
  const http::request_parser<http::string_body>* nextRequest_ = nullptr;
};

template <class Stream>
asio::awaitable<void> runSession(Server& server, const Router& router, Stream stream, bool deadlineArmed,
                                 HttpSessions::Mark mark, Client client) {
  Session<Stream> session(server, router, std::move(stream), deadlineArmed, std::move(client), std::move(mark));
  co_await session.run();
}

using Deadline = std::chrono::steady_clock::time_point;

/// The first byte the peer sent, left in the socket for whoever reads next;
/// none when nothing came before `deadline` or the peer closed.
asio::awaitable<std::optional<unsigned char>> peekFirstByte(tcp::socket& socket, Deadline deadline) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);  // a readiness that turns out false must not stall the loop
  }
  while (!ec && co_await Connection::readyBy(socket, Connection::Readiness::Readable, deadline)) {
    unsigned char first = 0;
    const std::size_t count = socket.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (!ec && count == 1) {
      co_return first;
    }
    if (ec == asio::error::would_block) {
      ec.clear();
    }
  }
  co_return std::nullopt;
}

/// Runs the server side of the TLS handshake, each wait bounded by `deadline`.
asio::awaitable<bool> handshake(Connection& connection, Deadline deadline) {
  for (;;) {
    const Connection::Step step = connection.handshake();
    if (!step.error) {
      co_return true;
    }
    if (step.error != asio::error::would_block ||
        !co_await Connection::readyBy(connection.socket(), step.wait, deadline)) {
      co_return false;
    }
  }
}

/// The end of the read time-out of a connection's first request, which the
/// wait for its first bytes shares; none without a time-out.
Deadline firstRequestDeadline(const Server& server) {
  const auto timeout = server.config().AuthTimeout;
  return timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : Deadline::max();
}

/// Waits for the first byte, then serves TLS or plain HTTP on the connection.
/// Detection only peeks: the byte stays for the handshake or the request.
/// `tls` stays held until the session ends; a connection taken over keeps
/// what it needs through its own TLS state, which counts its use of the context.
/// The wait for the first byte, the handshake and the first request share
/// one read time-out, which ends at `deadline`.
asio::awaitable<void> detectAndRun(Server& server, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                   HttpSessions::Mark mark, Client client, Deadline deadline) {
  const bool timed = deadline != Deadline::max();
  const std::optional<unsigned char> first = co_await peekFirstByte(socket, deadline);
  if (!first) {
    client.pending.release();
    beast::tcp_stream stream(std::move(socket));
    closeStream(stream);  // nothing arrived: no detection
    co_return;
  }
  if (*first != tlsHandshakeRecord) {
    RELAY_LOG("ConnDetector detected HTTP");
    beast::tcp_stream stream(std::move(socket));
    if (timed) {
      stream.expires_at(deadline);
    }
    co_await runSession(server, server.router(), std::move(stream), timed, std::move(mark), std::move(client));
    co_return;
  }
  RELAY_LOG("ConnDetector detected HTTPS");
  auto connection = std::make_unique<Connection>(std::move(socket), tls->native_handle(), client.name);
  if (!co_await handshake(*connection, deadline)) {
    LoopCounters::of(connection->socket().get_executor()).tlsHandshakeFailed();
    client.pending.release();
    connection->close();
    co_return;
  }
  TlsHttpStream stream(std::move(connection));
  if (timed) {
    stream.expires_at(deadline);
  }
  co_await runSession(server, server.router(), std::move(stream), timed, std::move(mark), std::move(client));
}

/// With `proxy_protocol` on, every connection starts with the PROXY header of
/// the proxy that passed it on. The header is taken off first, within the
/// first request's read time-out, and the client it names stands for the
/// connection from then on (its address is the one the limits count); what
/// follows it is served like any connection's first bytes. `tls` is null when
/// the port serves plain HTTP only.
asio::awaitable<void> serveBehindProxy(Server& server, tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<asio::ssl::context> tls, HttpSessions::Mark mark) {
  const Deadline deadline = firstRequestDeadline(server);
  const std::string proxy = endpointText(peer);
  const auto timeout = server.config().AuthTimeout;
  auto [header, error] =
      co_await ProxyHeaderReader::read(socket, timeout.count() > 0 ? timeout : proxyHeaderTimeoutWithoutAuthTimeout);
  if (error) {
    if (!error.is(ErrEndedBeforeProxyHeader)) {
      RELAY_LOG("{}: Connection closed: {}.", proxy, error.message());
    }
    beast::tcp_stream stream(std::move(socket));
    closeStream(stream);
    co_return;
  }
  // LOCAL and UNKNOWN: the proxy's own connection, a health check, named as it is.
  Client client = clientAt(server, header.client ? *header.client : peer);
  if (tls != nullptr) {
    co_await detectAndRun(server, std::move(socket), std::move(tls), std::move(mark), std::move(client), deadline);
    co_return;
  }
  beast::tcp_stream stream(std::move(socket));
  const bool timed = deadline != Deadline::max();
  if (timed) {
    stream.expires_at(deadline);
  }
  co_await runSession(server, server.router(), std::move(stream), timed, std::move(mark), std::move(client));
}

}  // namespace

void HttpSession::start(Server& server, tcp::socket socket, const tcp::endpoint& peer, const Router& router) {
  const auto executor = socket.get_executor();
  // Only the relay's own port sits behind the proxies; a metrics port is reached directly.
  if (server.config().ProxyProtocol && &router == &server.router()) {
    asio::co_spawn(executor,
                   serveBehindProxy(server, std::move(socket), peer, nullptr, server.httpSessions().enter(executor)),
                   logFailure);
    return;
  }
  Client client = clientAt(server, peer);
  asio::co_spawn(executor,
                 runSession(server, router, beast::tcp_stream(std::move(socket)), false,
                            server.httpSessions().enter(executor), std::move(client)),
                 logFailure);
}

void HttpSession::startDetecting(Server& server, tcp::socket socket, const tcp::endpoint& peer,
                                 std::shared_ptr<asio::ssl::context> tls) {
  const auto executor = socket.get_executor();
  if (server.config().ProxyProtocol) {
    asio::co_spawn(executor,
                   serveBehindProxy(server, std::move(socket), peer, std::move(tls),
                                    server.httpSessions().enter(executor)),
                   logFailure);
    return;
  }
  Client client = clientAt(server, peer);
  const Deadline deadline = firstRequestDeadline(server);
  asio::co_spawn(executor,
                 detectAndRun(server, std::move(socket), std::move(tls), server.httpSessions().enter(executor),
                              std::move(client), deadline),
                 logFailure);
}

}  // namespace corvane
