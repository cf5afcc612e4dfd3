/*
 * Drives one TLS connection to the loopback address over a non-blocking socket, using OpenSSL. The
 * handshake, the reads and the closing alert share a pattern: try the OpenSSL call, and when it
 * can't proceed, let waitFor poll the socket for the direction OpenSSL asks for until a deadline.
 * The transfer loop polls for itself, because it may have to wait for both directions at once.
 * Received data comes back as a string that may be short, so callers compare its length or content
 * to detect a time-out or an early end.
 */
#include "TlsClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace e2e {

namespace {

// Clamped at 0 because poll takes a negative time-out as "wait forever"; once the deadline has
// passed, poll just checks the socket and returns.
int pollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::unique_ptr<TlsClient> TlsClient::connect(int port, std::chrono::milliseconds timeout,
                                              const std::string& preamble) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Corked, the preamble waits for the client hello, and both leave together.
  int cork = 0;
  if (!preamble.empty()) {
    cork = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (::send(fd, preamble.data(), preamble.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(preamble.size())) {
      ::close(fd);
      return nullptr;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  // From here the client owns all three handles, so the failure return below frees them through
  // the destructor; the earlier ones close the descriptor by hand.
  std::unique_ptr<TlsClient> client(new TlsClient(fd, context, ssl));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int result = SSL_connect(ssl);
    // The first SSL_connect has written the client hello, so the cork comes off now, before any
    // wait: left on, the kernel could hold back the partial segment the server must answer. Later
    // rounds skip this.
    if (cork != 0) {
      cork = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
    if (result == 1) return client;
    if (!client->waitFor(result, deadline)) return nullptr;
  }
}

TlsClient::~TlsClient() {
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free doesn't close it.
  SSL_free(ssl_);
  SSL_CTX_free(context_);
  ::close(fd_);
}

// Needs the result of the latest call on ssl_, before any other. Returns false on a time-out, and
// also when the peer has closed or the error is final, so callers that tell these apart check the
// error first.
bool TlsClient::waitFor(int sslResult, std::chrono::steady_clock::time_point deadline) {
  const int error = SSL_get_error(ssl_, sslResult);
  short events = 0;
  if (error == SSL_ERROR_WANT_READ) events = POLLIN;
  else if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  else return false;
  pollfd waiting{fd_, events, 0};
  return ::poll(&waiting, 1, pollTimeout(deadline)) > 0;
}

std::string TlsClient::receiveExactly(std::size_t count, std::chrono::milliseconds timeout) {
  return sendWhileReceiving({}, count, timeout);
}

std::string TlsClient::sendWhileReceiving(const std::string& outgoing, std::size_t incomingSize,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  std::vector<char> chunk(16384);
  std::size_t sent = 0;
  while ((sent < outgoing.size() || received.size() < incomingSize) && std::chrono::steady_clock::now() < deadline) {
    bool progressed = false;
    if (sent < outgoing.size()) {
      // After a blocked write OpenSSL expects the same buffer and length again; `sent` hasn't
      // moved, so the next round repeats them.
      const int count = SSL_write(ssl_, outgoing.data() + sent, static_cast<int>(std::min<std::size_t>(outgoing.size() - sent, 16384)));
      if (count > 0) {
        sent += static_cast<std::size_t>(count);
        progressed = true;
      } else if (SSL_get_error(ssl_, count) != SSL_ERROR_WANT_READ && SSL_get_error(ssl_, count) != SSL_ERROR_WANT_WRITE) {
        break;
      }
    }
    if (received.size() < incomingSize) {
      // Never asks for more than is still missing, so later bytes stay for the next call: for
      // 20000 bytes, after a first read of 16384 the next asks for 3616.
      const int count = SSL_read(ssl_, chunk.data(), static_cast<int>(std::min(chunk.size(), incomingSize - received.size())));
      if (count > 0) {
        received.append(chunk.data(), static_cast<std::size_t>(count));
        progressed = true;
      } else if (SSL_get_error(ssl_, count) != SSL_ERROR_WANT_READ && SSL_get_error(ssl_, count) != SSL_ERROR_WANT_WRITE) {
        break;
      }
    }
    if (!progressed) {
      // POLLOUT is asked for only while bytes remain to send, otherwise a writable socket would
      // end each wait at once.
      pollfd waiting{fd_, static_cast<short>(POLLIN | (sent < outgoing.size() ? POLLOUT : 0)), 0};
      ::poll(&waiting, 1, std::min(pollTimeout(deadline), 50));
    }
  }
  return received;
}

std::string TlsClient::receiveUntil(const std::string& ending, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  // Reads one byte at a time so that nothing after `ending` is consumed.
  while (!received.ends_with(ending)) {
    char byte;
    const int result = SSL_read(ssl_, &byte, 1);
    if (result > 0) {
      received += byte;
    } else if (!waitFor(result, deadline) || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  return received;
}

void TlsClient::endWithoutAlert() { ::shutdown(fd_, SHUT_WR); }

bool TlsClient::endWithAlert(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int result = SSL_shutdown(ssl_);
    // 0 means our alert was sent and the peer's hasn't come yet, 1 that both have passed; neither
    // waits for the peer.
    if (result >= 0) break;  // the alert is out
    if (!waitFor(result, deadline)) return false;
  }
  ::shutdown(fd_, SHUT_WR);
  return true;
}

bool TlsClient::closedWithAlertWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char byte;
  for (;;) {
    const int result = SSL_read(ssl_, &byte, 1);
    if (result > 0) return false;
    // Tested before waitFor, which returns false for this error as for a bare end.
    if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return true;
    if (!waitFor(result, deadline) || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool TlsClient::endedWithNothingWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char byte;
  for (;;) {
    const int result = SSL_read(ssl_, &byte, 1);
    if (result > 0) return false;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
      // An alert, or the bare end of the stream (OpenSSL 3 reports it as SSL_ERROR_SSL).
      return true;
    }
    if (!waitFor(result, deadline) || std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace e2e
