#include "http/HttpListener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "common/Logger.h"
#include "http/HttpSession.h"
#include "http/ListeningSocket.h"
#include "http/Server.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

}  // namespace

asio::awaitable<void> HttpListener::run(Server& server) {
  tcp::acceptor acceptor(server.context());
  if (Error err = ListeningSocket::open(acceptor, server.config().Port)) {
    co_await server.errors().put(err);
    co_return;
  }
  asio::steady_timer retryTimer(server.context());
  for (;;) {
    // Each connection gets a strand of its own: its reads, writes, time-outs
    // and close never run on two threads at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(asio::make_strand(server.context())),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec && ListeningSocket::isTemporary(ec)) {
      RELAY_LOG("Accept error: {}; retrying in {}ms", ec.message(), acceptRetryDelay.count());
      retryTimer.expires_after(acceptRetryDelay);
      co_await retryTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) {
      co_await server.errors().put(Error::withMessage(fmt::format("accept tcp: {}", ec.message())));
      co_return;
    }
    ListeningSocket::configureAccepted(socket);
    HttpSession::start(server, std::move(socket));
  }
}

}  // namespace corvane
