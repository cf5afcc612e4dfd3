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
#include "common/TaskFailureHandler.h"
#include "http/AcceptGate.h"
#include "http/HttpSession.h"
#include "http/ListenerSet.h"
#include "http/ListeningSocket.h"
#include "http/ProxySourceGate.h"
#include "http/Server.h"
#include "http/TlsKeyPair.h"
#include "http/TlsSettings.h"
#include "relay/LoopCounters.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

/// `tls` is null in plain mode, and for the metrics port, which speaks plain HTTP only.
asio::awaitable<void> acceptLoop(Server& server, tcp::acceptor& acceptor, ListenerRole role,
                                 std::shared_ptr<asio::ssl::context> tls) {
  asio::steady_timer retryTimer(server.context());
  // Found now: when an accept fails the process may have no descriptor to spare.
  LoopCounters& counters = LoopCounters::of(server.context());
  AcceptGate& gate = server.acceptGate();
  ProxySourceGate proxySources(server.config());
  for (;;) {
    if (gate.paused()) {
      co_await gate.waitWhilePaused();
    }
    // Connections are spread over the loops; each loop is one thread (on
    // Windows each connection gets a strand of the one loop as its
    // executor), so a connection's reads, writes, time-outs and close never
    // run on two at once.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::any_io_executor(server.loops().next()), asio::as_tuple(asio::use_awaitable));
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
    if (role == ListenerRole::Metrics) {
      HttpSession::start(server, std::move(socket), server.metricsRouter());
      continue;
    }
    if (!proxySources.admit(socket)) {
      continue;
    }
    if (tls != nullptr) {
      HttpSession::startDetecting(server, std::move(socket), tls);
    } else {
      HttpSession::start(server, std::move(socket), server.router());
    }
  }
}

/// Accepts on one listener until serving ends; the gate knows the acceptor
/// (attached before this task started) until then.
asio::awaitable<void> acceptThroughGate(Server& server, ListenerSet::Listener listener,
                                        std::shared_ptr<asio::ssl::context> tls) {
  // The frame holds the gate: at the end of the process the loops destroy
  // this frame after the server is gone.
  const std::shared_ptr<AcceptGate> gate = server.sharedAcceptGate();
  struct Detach {
    AcceptGate& gate;
    tcp::acceptor& acceptor;
    ~Detach() { gate.detach(acceptor); }
  } detach{*gate, *listener.acceptor};
  co_await acceptLoop(server, *listener.acceptor, listener.role, std::move(tls));
}

/// The context every TLS session on the relay's port shares: the configured
/// versions and cipher lists, and the key pair.
Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const Config& config) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  if (Error err = TlsSettings::apply(tls->native_handle(), config)) {
    return {nullptr, err};
  }
  if (Error err = TlsKeyPair::load(*tls, config)) {
    return {nullptr, err};
  }
  return {std::move(tls), {}};
}

/// The listening line only when the operator chose where to listen: a relay
/// on every address logs nothing about its port.
bool listensWhereConfigured(const Config& config) { return !config.Bind.empty() || !config.MetricsBind.empty(); }

}  // namespace

asio::awaitable<void> HttpListener::run(Server& server) {
  const Config& config = server.config();
  auto [listeners, openError] = ListenerSet::open(server.context(), config, server.handedOverListeners());
  if (openError) {
    if (config.TlsEnabled) {
      RELAY_LOG("Running raw socket error 0: {}", openError.message());
    }
    co_await server.errors().put(openError);
    co_return;
  }
  // Shared with every session it serves: a session still waiting for its
  // first byte when the listeners end must not be left with a freed context.
  std::shared_ptr<asio::ssl::context> tls;
  if (config.TlsEnabled) {
    auto [context, tlsError] = makeTlsContext(config);
    if (tlsError) {
      RELAY_LOG("{}", tlsError.message());
      listeners.close();  // no port stays open for a relay that cannot serve
      co_await server.errors().put(tlsError);
      co_return;
    }
    tls = std::move(context);
  }
  if (listensWhereConfigured(config)) {
    RELAY_LOG("{}", listeners.describe());
  }
  // Every listener is attached before any accepts, so that a reload finds
  // them all or none.
  for (const ListenerSet::Listener& listener : listeners.listeners()) {
    server.acceptGate().attach(*listener.acceptor, listener.role);
  }
  // A listener that dies is a server error, as the listener task's own failure is.
  const TaskFailureHandler failureIsServerError("HTTP listener",
                                                [&server](Error error) { server.errors().report(std::move(error)); });
  for (const ListenerSet::Listener& listener : listeners.listeners()) {
    asio::co_spawn(server.executor(), acceptThroughGate(server, listener, tls), failureIsServerError);
  }
}

}  // namespace corvane
