#include "http/HttpListener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "common/Logger.h"
#include "http/AcceptGate.h"
#include "http/HttpSession.h"
#include "http/ListeningSocket.h"
#include "http/ProxySourceGate.h"
#include "http/Server.h"
#include "http/TlsKeyPair.h"
#include "relay/LoopCounters.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

/// `tls` is null in plain mode.
asio::awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
  asio::steady_timer retryTimer(server.context());
  // Found now: when an accept fails the process may have no descriptor to spare.
  LoopCounters& counters = LoopCounters::of(server.context());
  AcceptGate& gate = server.acceptGate();
  ProxySourceGate proxySources(server.config());
  for (;;) {
    if (gate.paused()) {
      co_await gate.waitWhilePaused();
    }
    // Connections are spread over the loops; each loop is one thread, so a
    // connection's reads, writes, time-outs and close never run on two at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(server.loops().next().get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && gate.paused()) {
      continue;  // cancelled by the pause, not failed
    }
    if (ec) {
      counters.acceptFailed();
      const bool temporary = ListeningSocket::isTemporary(ec);
      if (tls != nullptr) {
        RELAY_LOG("SplitListener::Accept error:  {}", ec.message());
      } else if (temporary) {
        RELAY_LOG("Accept error: {}; retrying in {}ms", ec.message(), acceptRetryDelay.count());
      }
      if (!temporary) {
        co_await server.errors().put(Error::withMessage(fmt::format("accept tcp: {}", ec.message())));
        co_return;
      }
      retryTimer.expires_after(acceptRetryDelay);
      co_await retryTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    ListeningSocket::configureAccepted(socket);
    if (!proxySources.admit(socket)) {
      continue;
    }
    if (tls != nullptr) {
      HttpSession::startDetecting(server, std::move(socket), tls);
    } else {
      HttpSession::start(server, std::move(socket));
    }
  }
}

/// Binds the configured port, or takes the listening socket a reload handed over.
Error openListener(Server& server, tcp::acceptor& acceptor) {
  if (const int handedOver = server.handedOverListener(); handedOver >= 0) {
    return ListeningSocket::adopt(acceptor, handedOver);
  }
  return ListeningSocket::open(acceptor, server.config().Port);
}

/// Accepts until serving ends, telling the gate which acceptor it may pause.
asio::awaitable<void> acceptThroughGate(Server& server, tcp::acceptor& acceptor,
                                        std::shared_ptr<asio::ssl::context> tls) {
  // The frame holds the gate: at the end of the process the loops destroy
  // this frame after the server is gone.
  const std::shared_ptr<AcceptGate> gate = server.sharedAcceptGate();
  gate->attach(acceptor);
  struct Detach {
    AcceptGate& gate;
    ~Detach() { gate.detach(); }
  } detach{*gate};
  co_await acceptLoop(server, acceptor, std::move(tls));
}

}  // namespace

asio::awaitable<void> HttpListener::run(Server& server) {
  const Config& config = server.config();
  tcp::acceptor acceptor(server.context());
  if (Error err = openListener(server, acceptor)) {
    if (config.TlsEnabled) {
      RELAY_LOG("Running raw socket error 0: {}", err.message());
    }
    co_await server.errors().put(err);
    co_return;
  }
  if (!config.TlsEnabled) {
    co_await acceptThroughGate(server, acceptor, nullptr);
    co_return;
  }
  // Shared with every session it serves: a session still waiting for its
  // first byte when this task ends must not be left with a freed context.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  if (Error err = TlsKeyPair::load(*tls, config)) {
    RELAY_LOG("{}", err.message());
    boost::system::error_code ignored;
    acceptor.close(ignored);  // no port stays open for a relay that cannot serve
    co_await server.errors().put(err);
    co_return;
  }
  co_await acceptThroughGate(server, acceptor, tls);
}

}  // namespace corvane
