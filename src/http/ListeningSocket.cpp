/*
 * Puts TCP acceptors into the listening state, from a port, from an address and port, or from a
 * descriptor that already listens, and prepares the connections accepted from them. Both forms of
 * `open` check the port and go through `bindAndListen`, which hands back the failed step beside
 * the error code for the message. `setConnectionOptions` holds the connection options in one
 * place; a compile-time switch decides whether `open` applies them to the listening socket or
 * `configureAccepted` to each connection. No state is kept here: acceptors and sockets belong to
 * the callers, and an empty `Error` means success.
 */
#include "http/ListeningSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/SystemError.h"
#include "relay/Connection.h"


namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Whole seconds, as the POSIX socket options take them; the Windows branch multiplies by 1000 for
// its milliseconds.
constexpr int keepAliveIdleSeconds = 15;
constexpr int keepAliveIntervalSeconds = 15;
#ifndef _WIN32
// With these values a silent peer is given up after about 15 + 3 * 15 = 60 seconds.
constexpr int keepAliveProbes = 3;
#endif

#if defined(__linux__)
/// Every accepted connection copies these from its listening socket.
constexpr bool acceptedInheritOptions = true;
#else
// Without inheritance `configureAccepted` must set the options on every connection, so this
// constant has to agree with what the system does on accept.
constexpr bool acceptedInheritOptions = false;
#endif

/// The options of `configureAccepted`, on a connection or on the listening
/// socket its connections inherit them from.
template <class Socket>
void setConnectionOptions(Socket& socket) {
  boost::system::error_code ignored;  // a socket that refuses an option still serves
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
  // Windows sets the idle time and the interval in one call; its count of
  // unanswered probes is the system's own (10), not settable per socket here.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = keepAliveIdleSeconds * 1000;
  values.keepaliveinterval = keepAliveIntervalSeconds * 1000;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
#else
  const int handle = socket.native_handle();
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds, sizeof keepAliveIntervalSeconds);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
#endif
#if defined(__linux__)
  // What relayed connections set for themselves elsewhere (see Connection).
  const unsigned milliseconds = std::chrono::milliseconds(Connection::unacknowledgedLimit).count();
  ::setsockopt(handle, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#endif
}

/// What a failure names: ":8080" for every address, "127.0.0.1:8080" or "[::1]:8080" for one.
std::string listenTarget(const std::optional<asio::ip::address>& address, std::int64_t port) {
  // The port stays 64 bits wide here so that a refused one is printed as it was given: 70000 gives
  // ":70000".
  if (!address) {
    return fmt::format(":{}", port);
  }
  // The brackets keep the address's own colons apart from the one before the port.
  if (address->is_v6()) {
    return fmt::format("[{}]:{}", address->to_string(), port);
  }
  return fmt::format("{}:{}", address->to_string(), port);
}

Error listenError(const std::string& target, const char* step, const boost::system::error_code& ec) {
  return Error::withMessage(fmt::format("listen tcp {}: {}: {}", target, step, lowerFirstLetter(ec.message())));
}

/// `v6Only` matters for an IPv6 endpoint only: false takes IPv4 on the same socket.
bool bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6Only, const char*& failedStep,
                   boost::system::error_code& ec) {
  // Set ahead of each call that can end the attempt, so that on false it names the call `ec` came
  // from. It points at string literals, which outlive this function.
  failedStep = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    return false;
  }
  // Set explicitly because the default differs between systems and their settings, and before bind
  // because the option cannot be changed on a bound socket.
  if (endpoint.protocol() == tcp::v6()) {
    acceptor.set_option(asio::ip::v6_only(v6Only), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Done before listen, so that even the first connection to arrive inherits the options.
  if constexpr (acceptedInheritOptions) {
    setConnectionOptions(acceptor);
  }
  failedStep = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) {
    return false;
  }
  failedStep = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// The range is checked before the narrowing cast, which would otherwise turn 65536 into 0. Port 0
// itself passes, and bind then lets the system choose a free port.
std::optional<unsigned short> portNumberOf(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(port);
}

}  // namespace

// Tries IPv6 with IPv4 on the same socket first, then IPv4 alone. `acceptor` must not be open yet,
// as Asio refuses to open it twice.
Error ListeningSocket::open(tcp::acceptor& acceptor, std::int64_t port) {
  const std::optional<unsigned short> portNumber = portNumberOf(port);
  if (!portNumber) {
    return Error::withMessage(fmt::format("listen tcp {}: invalid port", listenTarget(std::nullopt, port)));
  }
  const char* failedStep = nullptr;
  boost::system::error_code ec;
  if (bindAndListen(acceptor, tcp::endpoint(tcp::v6(), *portNumber), false, failedStep, ec)) {
    return {};
  }
  // Only a system that cannot create an IPv6 socket at all leads to the IPv4 attempt. A port
  // already in use fails at "bind" and is reported as it is. This is worked out now because the
  // second attempt overwrites both `failedStep` and `ec`.
  const bool noIpv6 = std::string_view(failedStep) == "socket" && ec == asio::error::address_family_not_supported;
  if (!noIpv6) {
    return listenError(listenTarget(std::nullopt, port), failedStep, ec);
  }
  // The second attempt opens the same acceptor with another protocol, so it has to start from a
  // closed one.
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (bindAndListen(acceptor, tcp::endpoint(tcp::v4(), *portNumber), false, failedStep, ec)) {
    return {};
  }
  return listenError(listenTarget(std::nullopt, port), failedStep, ec);
}

Error ListeningSocket::open(tcp::acceptor& acceptor, const asio::ip::address& address, std::int64_t port) {
  const std::optional<unsigned short> portNumber = portNumberOf(port);
  if (!portNumber) {
    return Error::withMessage(fmt::format("listen tcp {}: invalid port", listenTarget(address, port)));
  }
  const char* failedStep = nullptr;
  boost::system::error_code ec;
  // There is no second attempt here: the caller named one address, so its family is fixed.
  // `v6Only` has no effect when that address is IPv4.
  if (bindAndListen(acceptor, tcp::endpoint(address, *portNumber), true, failedStep, ec)) {
    return {};
  }
  return listenError(listenTarget(address, port), failedStep, ec);
}

// On success `acceptor` owns `descriptor` and closes it; when an error is returned the descriptor
// is still the caller's.
Error ListeningSocket::adopt(tcp::acceptor& acceptor, int descriptor) {
#ifdef _WIN32
  (void)acceptor;
  return Error::withMessage(fmt::format("listener {} handed over: not on this system", descriptor));
#else
  // Large enough for an address of either family, which is not known until getsockname has filled
  // it in.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is read straight away, before another call can change it.
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Error::withMessage(fmt::format("listener {} handed over: {}", descriptor, lowerFirstLetter(ec.message())));
  }
  boost::system::error_code ec;
  // Asio has to be told the protocol of a descriptor it did not open itself, hence the lookup of
  // the bound address above.
  acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec) {
    return Error::withMessage(fmt::format("listener {} handed over: {}", descriptor, lowerFirstLetter(ec.message())));
  }
  // The program that opened it may have left them to each connection.
  setConnectionOptions(acceptor);
  return {};
#endif
}

Error ListeningSocket::duplicate(tcp::acceptor& listening, tcp::acceptor& copy) {
#ifdef _WIN32
  (void)listening;
  (void)copy;
  return Error::withMessage("listener copy: not on this system");
#else
  boost::system::error_code ec;
  // The local endpoint is needed for its protocol, which `assign` asks for below; the lookup fails
  // if `listening` is not open.
  const tcp::endpoint local = listening.local_endpoint(ec);
  if (ec) {
    return Error::withMessage(fmt::format("listener copy: {}", lowerFirstLetter(ec.message())));
  }
  // Duplicates and marks the descriptor close-on-exec in one call, so no program started from
  // another thread in between can inherit it. Both descriptors refer to the same socket, so
  // closing one leaves the other listening.
  const int descriptor = ::fcntl(listening.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) {
    ec.assign(errno, boost::system::system_category());
    return Error::withMessage(fmt::format("listener copy: {}", lowerFirstLetter(ec.message())));
  }
  copy.assign(local.protocol(), descriptor, ec);
  // Until `assign` succeeds nothing owns the new descriptor, so it is closed by hand here;
  // afterwards `copy` closes it.
  if (ec) {
    ::close(descriptor);
    return Error::withMessage(fmt::format("listener copy: {}", lowerFirstLetter(ec.message())));
  }
  return {};
#endif
}

bool ListeningSocket::isTemporary(const boost::system::error_code& ec) {
  // Running out of descriptors has two forms: `no_descriptors` is the limit of this process,
  // `too_many_files_open_in_system` that of the whole system. The last two are compared as
  // portable conditions from `errc`, the others as Asio's own codes.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error;
}

// On Linux an accepted socket takes over the TCP options of its listening socket but not its
// non-blocking flag, so that flag is still set per connection.
void ListeningSocket::configureAccepted(tcp::socket& socket) {
  if constexpr (!acceptedInheritOptions) {
    setConnectionOptions(socket);
  } else {
    // Said once here, for good: Asio would switch the descriptor at the
    // session's first read, and a relayed connection would ask again.
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
  }
}

}  // namespace corvane
