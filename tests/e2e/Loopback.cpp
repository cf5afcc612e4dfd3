/*
 * Gives the tests their TCP client side: ports to use or block, sockets with bounded waits, and a
 * one-shot HTTP exchange. A Connection owns one descriptor, and -1 marks that it owns none; moving
 * hands the descriptor on, and the destructor or reset() closes it. The looping sends and receives
 * fix a deadline on entry and poll for the time left, so a silent peer delays a test but does not
 * hang it. httpRequest chains open, send and receiveAll, then splits the reply into its parts.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2e {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

HttpReply parseReply(std::string raw) {
  HttpReply reply;
  reply.raw = raw;
  const auto headEnd = raw.find("\r\n\r\n");
  // Without a blank line headEnd is npos, so the whole text counts as the head and the body stays
  // empty. A reply cut short is therefore still parsed.
  const std::string head = raw.substr(0, headEnd);
  reply.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
  std::istringstream lines(head);
  std::getline(lines, reply.statusLine);
  // getline removes only the '\n' of each "\r\n".
  if (!reply.statusLine.empty() && reply.statusLine.back() == '\r') reply.statusLine.pop_back();
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Lower-casing lets a test look a header up whatever its spelling in the reply. The unsigned
    // char parameter matters, since tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Skips the colon and the one space after it. For "X:" the colon is at 1 and the size is 2, so
    // min picks 2 and gives an empty value, where substr(3) would throw. A repeated name keeps its
    // last value.
    reply.headers[name] = line.substr(std::min(line.size(), colon + 2));
  }
  return reply;
}

/// `text`, an IPv4 or IPv6 address, and `port` as a socket address; its
/// length, 0 when `text` is no address.
socklen_t socketAddress(const std::string& text, int port, sockaddr_storage& storage) {
  // Both pointers view the caller's storage, which must arrive zeroed because only family, address
  // and port are filled in. The length returned is the one bind and connect need for that family.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace

HeldPort holdPortOnEveryInterface() {
  const int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  // With IPV6_V6ONLY off, the one IPv6 socket takes the port for IPv4 as well. The option has to
  // be set before bind.
  int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The port stays 0, so the system picks one at bind, and getsockname reads it back into the same
  // structure.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder, 1) != 0 || ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (holder >= 0) ::close(holder);
    return {};
  }
  // The caller now owns the descriptor and must close it to release the port.
  return {holder, ntohs(address.sin6_port)};
}

// Binds to port 0, reads back the number the system chose and closes the socket. Nothing reserves
// the port afterwards, so use it soon.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<Connection> Connection::open(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try needs a new socket, as the state of one whose connect failed is unspecified.
    // SOCK_CLOEXEC keeps programs started later from inheriting it and holding the connection
    // open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return Connection(fd);
    }
    ::close(fd);
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<Connection> Connection::openTo(const std::string& address, int port, const std::string& from) {
  sockaddr_storage target{};
  const socklen_t targetLength = socketAddress(address, port, target);
  if (targetLength == 0) return std::nullopt;
  const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Owned from here on, so each early return below also closes the descriptor.
  Connection connection(fd);
  if (!from.empty()) {
    sockaddr_storage source{};
    // Port 0 fixes only the source address and leaves the port to the system. A source of the
    // other address family fails at bind.
    const socklen_t sourceLength = socketAddress(from, 0, source);
    if (sourceLength == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) return std::nullopt;
  return connection;
}

// The source is set to -1 so that its destructor does not close the descriptor this object now
// owns.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so an expired deadline has to be caught
    // first. Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    // Non-blocking, so a full send buffer brings us back to the bounded poll.
    const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A peer that is gone shows up here as an error; MSG_NOSIGNAL keeps it from raising SIGPIPE,
    // which would end the test program.
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

std::string Connection::receiveAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is the peer's orderly end and a negative count an error. Both return what has arrived so
    // far, as a time-out does, so the caller cannot tell them apart.
    if (count <= 0) break;
    received.append(chunk, static_cast<std::size_t>(count));
  }
  return received;
}

std::string Connection::receiveUntil(const std::string& ending, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  // A byte at a time: what follows `ending` stays for the next read.
  while (!received.ends_with(ending)) {
    const std::string byte = receiveExactly(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
    // Empty means closed, failed or out of time; a time left of zero or less also comes back
    // empty.
    if (byte.empty()) break;
    received += byte;
  }
  return received;
}

std::string Connection::receiveExactly(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  std::vector<char> chunk(65536);
  while (received.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    // Never asks for more than is missing, so later bytes stay in the socket. For a count of
    // 100000 the first read takes at most 65536.
    const ssize_t got = ::recv(fd_, chunk.data(), std::min(chunk.size(), count - received.size()), 0);
    if (got <= 0) break;
    received.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return received;
}

bool Connection::quietFor(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  // poll returns 0 only when the time runs out. Data, an end of stream and an error all make it
  // return something else.
  return ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 0;
}

void Connection::reset() {
  // Lingering switched on with a time of 0 makes close send a reset and discard unsent data.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing the number again, which may by then belong to another
  // socket.
  fd_ = -1;
}

bool Connection::closedByPeerWithin(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // Peeking leaves a waiting byte for the next read. Such a byte gives 1 and so false, even if the
  // peer closed after sending it: read what is expected before asking.
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

void Connection::endSending() { ::shutdown(fd_, SHUT_WR); }

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::string& extraHeaders) {
  auto connection = Connection::open(port);
  if (!connection) throw std::runtime_error("cannot connect to the relay");
  // "Connection: close" asks the relay to end the connection after its reply, which is what lets
  // receiveAll return before its time-out.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
  // A POST states its length even when the body is empty, as "Content-Length: 0".
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  connection->send(request);
  return parseReply(connection->receiveAll());
}

}  // namespace e2e
