#include "relay/Connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <stdexcept>

#include "common/EndpointText.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// How much one read of a TLS connection takes from its socket while bytes flow.
constexpr std::size_t readAheadBytes = 64 * 1024;

#ifdef _WIN32
// Windows' TCP_MAXRT (seconds), which MinGW's headers lack: the same bound on
// unacknowledged data as Linux's TCP_USER_TIMEOUT.
constexpr int tcpMaxRetransmissionTime = 5;
#endif

/// Applies `unacknowledgedLimit`; a system without the option keeps its own
/// schedule. On Linux a connection inherits it from the listening socket
/// that accepted it (see ListeningSocket), as a handed-over one did.
void limitUnacknowledgedTime(tcp::socket& socket) {
#if defined(__linux__)
  (void)socket;
#elif defined(TCP_USER_TIMEOUT)
  const unsigned milliseconds = std::chrono::milliseconds(Connection::unacknowledgedLimit).count();
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#elif defined(_WIN32)
  const DWORD seconds = static_cast<DWORD>(Connection::unacknowledgedLimit.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, tcpMaxRetransmissionTime, reinterpret_cast<const char*>(&seconds),
               sizeof seconds);
#endif
}

/// The socket's own error behind a failed TLS call, read before anything
/// else can overwrite it.
error_code lastSocketError() {
#ifdef _WIN32
  return {::WSAGetLastError(), boost::system::system_category()};
#else
  return {errno, boost::system::system_category()};
#endif
}

/// Without SSL_OP_IGNORE_UNEXPECTED_EOF, OpenSSL 3 reports a peer that ended
/// its stream without the closing alert as a protocol error of its own; for
/// the relay it is an end of stream all the same.
bool unexpectedEndOfStream(unsigned long error) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
  (void)error;
  return false;
#endif
}

/// Runs before every OpenSSL call: SSL_get_error reads the error queue and,
/// for a failed system call, errno, which must both describe that call only.
void clearErrors() {
  ERR_clear_error();
#ifdef _WIN32
  ::WSASetLastError(0);
#else
  errno = 0;
#endif
}

tcp::socket::wait_type waitType(Connection::Readiness readiness) {
  return readiness == Connection::Readiness::Readable ? tcp::socket::wait_read : tcp::socket::wait_write;
}

}  // namespace

Connection::Connection(tcp::socket socket, std::string remoteAddress)
    : socket_(std::move(socket)),
#ifdef _WIN32
      executor_(socket_.get_executor()),
#endif
      remoteAddress_(remoteAddress.empty() ? remoteEndpointText(socket_) : std::move(remoteAddress)) {
  error_code ignored;  // a blocking socket would only stall its own loop's reads
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ignored);
  }
  limitUnacknowledgedTime(socket_);
}

Connection::Connection(tcp::socket socket, ssl_ctx_st* context, std::string remoteAddress)
    : Connection(std::move(socket), std::move(remoteAddress)) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) {
    ERR_clear_error();
    throw std::runtime_error("tls: cannot create the connection's state");
  }
  // Read buffers are freed whenever they run empty, write buffers once their
  // bytes are out: an idle connection holds none.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes what the socket has, several records at once, instead of
  // a record's header and then its body; the buffer is still freed when empty.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, readAheadBytes);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
  // A peer that ends its stream without the closing alert may still read
  // (a half-close): its end is no failure, and it still gets our alert.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::runtime_error("tls: cannot attach the connection's socket");
  }
  SSL_set_accept_state(ssl_);
}

Connection::~Connection() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);  // leaves the descriptor to the socket
  }
}

Connection::Step Connection::handshake() {
  if (ssl_ == nullptr) {
    return {};
  }
  if (!socket_.is_open()) {
    return {asio::error::bad_descriptor};  // its descriptor number may belong to another socket by now
  }
  clearErrors();
  return tlsStep(SSL_do_handshake(ssl_), 0);
}

Connection::Step Connection::readSome(std::span<char> buffer) {
  if (buffer.empty()) {
    return {};
  }
  if (ssl_ == nullptr) {
    Step step;
    step.bytes = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), step.error);
    return step;
  }
  if (!socket_.is_open()) {
    return {asio::error::bad_descriptor};
  }
  clearErrors();
  std::size_t count = 0;
  const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count);  // before `count` is read
  return tlsStep(result, count);
}

bool Connection::holdsInput() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

Connection::Step Connection::writeSome(std::span<const char> bytes) {
  if (bytes.empty()) {
    return {};
  }
  if (ssl_ == nullptr) {
    Step step;
    step.wait = Readiness::Writable;
    step.bytes = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), step.error);
    return step;
  }
  if (!socket_.is_open()) {
    return {asio::error::bad_descriptor};
  }
  clearErrors();
  std::size_t count = 0;
  const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &count);  // before `count` is read
  const Step step = tlsStep(result, count);
  writePending_ = step.error == asio::error::would_block;
  return step;
}

/// Maps the outcome of an OpenSSL call, then empties the thread's error
/// queue: it is shared by every connection of the loop, and a stale entry
/// would turn another connection's next step into a failure.
Connection::Step Connection::tlsStep(int result, std::size_t bytes) {
  const Step step = tlsOutcome(result, bytes);
  ERR_clear_error();
  return step;
}

Connection::Step Connection::tlsOutcome(int result, std::size_t bytes) {
  if (result > 0) {
    return {{}, bytes};
  }
  const int reason = SSL_get_error(ssl_, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return {asio::error::would_block, 0, Readiness::Readable};
    case SSL_ERROR_WANT_WRITE:
      return {asio::error::would_block, 0, Readiness::Writable};
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof};
    default:
      break;
  }
  tlsFailed_ = true;
  if (reason == SSL_ERROR_SYSCALL) {
    const error_code socketError = lastSocketError();
    // No queued error and no socket error: the stream just ended.
    return {ERR_peek_error() == 0 && !socketError ? error_code(asio::error::eof) : socketError};
  }
  const unsigned long error = ERR_peek_error();
  if (unexpectedEndOfStream(error)) {
    return {asio::error::eof};
  }
  return {error_code(static_cast<int>(error), asio::error::get_ssl_category())};
}

void Connection::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::close() {
  error_code ignored;  // closing is best effort everywhere
  socket_.close(ignored);
}

asio::awaitable<void> Connection::finish(bool inputEnded, std::chrono::steady_clock::duration drainLimit) {
  const auto deadline = std::chrono::steady_clock::now() + drainLimit;
  bool inTime = true;
  if (ssl_ != nullptr && !tlsFailed_) {
    inTime = co_await sendClosingAlert(deadline);
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);  // the end of the stream follows every queued byte
  if (!inputEnded && inTime) {
    co_await discardInput(deadline);
  }
  close();
}

/// Sends the closing alert without waiting for the peer's. False when the
/// socket did not take it before `deadline` or the connection was cancelled.
asio::awaitable<bool> Connection::sendClosingAlert(std::chrono::steady_clock::time_point deadline) {
  // A record the writer could not finish stays cut: only the writer could
  // send its rest (OpenSSL wants the same bytes again), and the writer has
  // ended. No alert can follow it; the end of the stream says enough.
  if (writePending_) {
    co_return true;
  }
  for (;;) {
    if (!socket_.is_open()) {
      co_return false;
    }
    clearErrors();
    const int result = SSL_shutdown(ssl_);
    if (result >= 0) {
      ERR_clear_error();
      co_return true;  // 0: ours is out, theirs not read yet; 1: both
    }
    const Step step = tlsStep(result, 0);
    if (step.error != asio::error::would_block || step.wait != Readiness::Writable) {
      co_return true;  // nothing more to send: the socket itself still ends properly
    }
    if (!co_await readyBy(socket_, Readiness::Writable, deadline)) {
      co_return false;
    }
  }
}

/// Reads and drops raw input until the peer ends its stream, the socket
/// fails or `deadline` passes.
asio::awaitable<void> Connection::discardInput(std::chrono::steady_clock::time_point deadline) {
  // Shared by every connection of the thread: what lands here is never looked at.
  thread_local std::array<char, 16 * 1024> sink;
  for (;;) {
    error_code ec;
    const std::size_t count = socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block) {
      if (!co_await readyBy(socket_, Readiness::Readable, deadline)) {
        co_return;
      }
    } else if (ec || count == 0) {
      co_return;
    }
  }
}

asio::awaitable<bool> Connection::readyBy(tcp::socket& socket, Readiness readiness,
                                         std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) {
    co_return false;
  }
  // On the waiting task's executor, not the socket's: on Windows a socket
  // handed to a group keeps the executor of the session that took it, and
  // the cancel must not run beside the group's handlers.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::steady_timer limit(here, deadline);
  // The timer's handler may run after this wait is over, even after the
  // socket is gone: it acts only while the wait is pending.
  auto waiting = std::make_shared<bool>(true);
  limit.async_wait([&socket, waiting](const error_code& ec) {
    if (!ec && *waiting) {
      error_code ignored;
      socket.cancel(ignored);
    }
  });
  auto [ec] = co_await socket.async_wait(waitType(readiness), asio::as_tuple(asio::use_awaitable));
  *waiting = false;
  co_return !ec;
}

std::pair<std::unique_ptr<Connection>, Error> Connection::adopt(const asio::any_io_executor& loop, int descriptor) {
#ifdef _WIN32
  (void)loop;
  (void)descriptor;
  return {nullptr, Error::withMessage("sockets are not handed over on Windows")};
#else
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    const Error error = Error::withMessage(fmt::format("descriptor {} is no TCP socket", descriptor));
    ::close(descriptor);
    return {nullptr, error};
  }
  tcp::socket socket(loop);
  error_code ec;
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) {
    ::close(descriptor);
    return {nullptr, Error::withMessage(fmt::format("descriptor {}: {}", descriptor, ec.message()))};
  }
  return {std::make_unique<Connection>(std::move(socket)), Error{}};
#endif
}

bool Connection::moveTo(const asio::any_io_executor& loop) {
#ifdef _WIN32
  // A Windows socket stays bound to the completion port of the loop that
  // accepted it; the Windows build runs one loop, so it is already there.
  // Only its handlers change strands.
  executor_ = loop;
  return socket_.is_open();
#else
  if (socket_.get_executor() == loop) {
    return socket_.is_open();
  }
  error_code ec;
  const tcp::endpoint local = socket_.local_endpoint(ec);
  const tcp::socket::native_handle_type descriptor = ec ? -1 : socket_.release(ec);
  if (ec) {
    close();
    return false;
  }
  tcp::socket moved(loop);
  moved.assign(local.protocol(), descriptor, ec);
  if (ec) {
    ::close(descriptor);  // not adopted: the connection ends at once
    return false;
  }
  // Asio knows nothing of the descriptor's mode: it must be told again, or a
  // read would wait for bytes instead of reporting none.
  moved.non_blocking(true, ec);
  socket_ = std::move(moved);  // the TLS state keeps the same descriptor number
  return true;
#endif
}

}  // namespace corvane
