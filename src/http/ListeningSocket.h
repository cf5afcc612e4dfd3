#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

#include "common/Error.h"

namespace corvane {

/// Opening and accepting on a listening socket, shared by the plain, the TLS and the metrics listener.
class ListeningSocket {
 public:
  /// Binds ":port": a dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
  /// Errors read like "listen tcp :8080: bind: address already in use".
  static Error open(boost::asio::ip::tcp::acceptor& acceptor, std::int64_t port);
  /// Binds "address:port" alone. An IPv6 socket is IPv6 only, so that an IPv4
  /// address beside it (or "::" beside "0.0.0.0") binds too. Errors read like
  /// "listen tcp [::1]:8080: bind: cannot assign requested address".
  static Error open(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::address& address,
                    std::int64_t port);

  /// Takes a socket that already listens (handed over by a reload) into
  /// `acceptor`, as IPv6 or IPv4 as it was bound.
  static Error adopt(boost::asio::ip::tcp::acceptor& acceptor, int descriptor);
  /// Opens `copy` (made on another loop) on a descriptor of its own for the
  /// socket `listening` listens on, so that both loops accept from the one
  /// backlog. The copy is closed on exec. Not on Windows.
  static Error duplicate(boost::asio::ip::tcp::acceptor& listening, boost::asio::ip::tcp::acceptor& copy);

  /// Accept failures that pass (descriptors or buffers exhausted, a peer that
  /// gave up before accept) and so must not end serving.
  static bool isTemporary(const boost::system::error_code& ec);

  /// Interactive traffic must not wait on Nagle's algorithm, and a party that
  /// vanished without closing must be noticed within about a minute. On Linux
  /// an accepted connection inherits these options from its listening socket,
  /// so `open` and `adopt` set them there once and `configureAccepted` only
  /// makes the connection non-blocking, which everything that reads it wants;
  /// elsewhere each accepted connection gets the options themselves.
  static void configureAccepted(boost::asio::ip::tcp::socket& socket);
};

}  // namespace corvane
