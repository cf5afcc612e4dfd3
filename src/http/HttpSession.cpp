#include "http/HttpSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include "common/CalendarTime.h"
#include "common/EndpointText.h"
#include "common/Logger.h"
#include "http/HttpExchange.h"
#include "http/PathText.h"
#include "http/Server.h"
#include "http/StreamRelayConnection.h"
#include "relay/TcpRelayConnection.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

/// A token record or a password request is a few kilobytes; anything far
/// larger is refused before it is read into memory.
constexpr std::uint64_t maxBodyBytes = 1024 * 1024;
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t detectionBufferBytes = 4096;
constexpr unsigned char tlsHandshakeRecord = 0x16;
/// Bounds every write of a reply: a peer that stops reading (say, after
/// pipelining requests) cannot hold the connection, its buffers and its task.
constexpr auto replyWriteTimeout = std::chrono::seconds(5);

using Request = http::request<http::string_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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

#ifdef _WIN32
/// A Windows socket stays bound to the completion port of the loop that
/// accepted it and cannot be released from it; the Windows build runs one
/// loop, so the connection is already on its group's.
std::unique_ptr<RelayConnection> toRelayConnection(beast::tcp_stream& stream, const asio::any_io_executor&) {
  return std::make_unique<TcpRelayConnection>(std::move(stream.socket()));
}
#else
/// A plain connection moves to `loop`: its descriptor leaves this loop's
/// reactor and joins that one's, so its relayed bytes never cross threads.
std::unique_ptr<RelayConnection> toRelayConnection(beast::tcp_stream& stream, const asio::any_io_executor& loop) {
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  const tcp::socket::native_handle_type descriptor = ec ? -1 : socket.release(ec);
  if (ec) {
    // It cannot move: it stays on this loop, driven from the group's.
    return std::make_unique<TcpRelayConnection>(std::move(socket));
  }
  tcp::socket moved(loop);
  moved.assign(local.protocol(), descriptor, ec);
  if (ec) {
    ::close(descriptor);  // not adopted: the relay sees the connection end at once
  }
  return std::make_unique<TcpRelayConnection>(std::move(moved));
}
#endif

std::unique_ptr<RelayConnection> toRelayConnection(TlsStream& stream, const asio::any_io_executor&) {
  return std::make_unique<StreamRelayConnection<TlsStream>>(std::move(stream));
}

/// Closes the socket underneath a TLS stream: the peer gets no closing alert.
void closeStream(TlsStream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

/// Closes a plain connection after sending FIN, so a reply just written is
/// not lost to a reset when the peer still had bytes in flight.
void closeStream(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

template <class Stream>
class Session {
 public:
  /// `buffer` holds bytes already read from the connection; `deadlineArmed`
  /// says the first request's read time-out is already running.
  Session(Server& server, Stream stream, beast::flat_buffer buffer, bool deadlineArmed)
      : server_(server), stream_(std::move(stream)), buffer_(std::move(buffer)), deadlineArmed_(deadlineArmed) {}

  asio::awaitable<void> run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(maxHeaderBytes);
      parser.body_limit(maxBodyBytes);
      armReadTimeout();
      auto [ec, bytes] = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await answerReadFailure(ec);
        co_return;
      }
      lowest().expires_never();
      if (!co_await serve(parser.get())) {
        co_return;
      }
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void armReadTimeout() {
    if (std::exchange(deadlineArmed_, false)) {
      return;
    }
    const auto timeout = server_.config().AuthTimeout;
    if (timeout.count() > 0) {
      lowest().expires_after(timeout);
    } else {
      lowest().expires_never();
    }
  }

  /// Serves one request; false when the connection is to be closed or was taken over.
  asio::awaitable<bool> serve(Request& message) {
    const bool keepAlive = message.keep_alive();
    const bool headRequest = message.method() == http::verb::head;
    std::optional<HttpRequest> request = toHttpRequest(message);
    if (!request) {
      co_await writeCanned("400 Bad Request");
      co_return false;
    }
    request->remoteAddress = remoteEndpointText(lowest().socket());
    HttpExchange exchange(std::move(*request));
    exchange.offerTakeOver([this](const asio::any_io_executor& loop) {
      // Bytes the parser read past the request stay behind: a party must not
      // send before it has the sync packet.
      lowest().expires_never();
      return toRelayConnection(stream_, loop);
    });
    co_await server_.router().dispatch(exchange);
    if (exchange.takenOver()) {
      co_return false;
    }
    auto response = toResponse(exchange, keepAlive, headRequest);
    lowest().expires_after(replyWriteTimeout);  // on expiry the stream closes the socket
    auto [ec, bytes] = co_await http::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
    if (ec || !keepAlive) {
      closeStream(stream_);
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
    closeStream(stream_);
  }

  asio::awaitable<void> writeCanned(const char* statusLine) {
    const std::string reply = cannedReply(statusLine);
    lowest().expires_after(replyWriteTimeout);
    co_await asio::async_write(stream_, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    closeStream(stream_);
  }

  Server& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  bool deadlineArmed_;
};

template <class Stream>
asio::awaitable<void> runSession(Server& server, Stream stream, beast::flat_buffer buffer, bool deadlineArmed) {
  Session<Stream> session(server, std::move(stream), std::move(buffer), deadlineArmed);
  co_await session.run();
}

/// Waits for the first byte, then serves TLS or plain HTTP on the connection.
/// `tls` stays held until the session ends; a connection taken over keeps
/// what it needs through its own TLS state, which counts its use of the context.
asio::awaitable<void> detectAndRun(Server& server, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto timeout = server.config().AuthTimeout;
  if (timeout.count() > 0) {
    stream.expires_after(timeout);
  }
  auto [ec, count] =
      co_await stream.async_read_some(buffer.prepare(detectionBufferBytes), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    closeStream(stream);  // nothing arrived: no detection
    co_return;
  }
  buffer.commit(count);
  const auto first = static_cast<const unsigned char*>(buffer.data().data())[0];
  if (first != tlsHandshakeRecord) {
    RELAY_LOG("ConnDetector detected HTTP");
    co_await runSession(server, std::move(stream), std::move(buffer), timeout.count() > 0);
    co_return;
  }
  RELAY_LOG("ConnDetector detected HTTPS");
  TlsStream tlsStream(std::move(stream), *tls);
  // The handshake reads the bytes already buffered first; it still runs
  // under the read time-out armed above.
  auto [handshakeError, used] = co_await tlsStream.async_handshake(asio::ssl::stream_base::server, buffer.data(),
                                                                   asio::as_tuple(asio::use_awaitable));
  if (handshakeError) {
    closeStream(tlsStream);
    co_return;
  }
  buffer.consume(used);
  co_await runSession(server, std::move(tlsStream), std::move(buffer), timeout.count() > 0);
}

}  // namespace

void HttpSession::start(Server& server, tcp::socket socket) {
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, runSession(server, beast::tcp_stream(std::move(socket)), beast::flat_buffer(), false),
                 logFailure);
}

void HttpSession::startDetecting(Server& server, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, detectAndRun(server, std::move(socket), std::move(tls)), logFailure);
}

}  // namespace corvane
