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
#include <vector>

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

/// One acceptor of a listener, served by its own accept loop on `loop`.
struct Acceptor {
  std::shared_ptr<tcp::acceptor> acceptor;
  ListenerRole role = ListenerRole::Relay;
  std::size_t loop = 0;
  /// The listening socket itself rather than a loop's copy of it.
  bool handedOver = true;
};

/// `tls` is null in plain mode, and for the metrics port, which speaks plain HTTP only.
asio::awaitable<void> acceptLoop(Server& server, const Acceptor& entry, std::shared_ptr<asio::ssl::context> tls,
                                 std::shared_ptr<ProxySourceGate> proxySources) {
  tcp::acceptor& acceptor = *entry.acceptor;
  asio::steady_timer retryTimer(acceptor.get_executor());
  // Found now: when an accept fails the process may have no descriptor to spare.
  LoopCounters& counters = LoopCounters::of(acceptor.get_executor());
  AcceptGate& gate = server.acceptGate();
  tcp::endpoint peer;  // the accept fills it in: no call asks the connection for it again
  for (;;) {
    if (gate.paused()) {
      co_await gate.waitWhilePaused(acceptor);
    }
    // A connection is served on the loop that accepted it; each loop is one
    // thread (on Windows each connection gets a strand of the one loop as
    // its executor), so a connection's reads, writes, time-outs and close
    // never run on two at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(server.loops().on(entry.loop)), peer,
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
    if (entry.role == ListenerRole::Metrics) {
      HttpSession::start(server, std::move(socket), peer, server.metricsRouter());
      continue;
    }
    if (!proxySources->admit(socket, peer)) {
      continue;
    }
    if (tls != nullptr) {
      HttpSession::startDetecting(server, std::move(socket), peer, tls);
    } else {
      HttpSession::start(server, std::move(socket), peer, server.router());
    }
  }
}

/// Accepts on one acceptor until serving ends; the gate knows the acceptor
/// (attached before this task started) until then.
asio::awaitable<void> acceptThroughGate(Server& server, Acceptor entry, std::shared_ptr<asio::ssl::context> tls,
                                        std::shared_ptr<ProxySourceGate> proxySources) {
  // The frame holds the gate: at the end of the process the loops destroy
  // this frame after the server is gone.
  const std::shared_ptr<AcceptGate> gate = server.sharedAcceptGate();
  struct Detach {
    AcceptGate& gate;
    tcp::acceptor& acceptor;
    ~Detach() { gate.detach(acceptor); }
  } detach{*gate, *entry.acceptor};
  co_await acceptLoop(server, entry, std::move(tls), std::move(proxySources));
}

/// The listeners' acceptors: each relay listener's own on the primary loop
/// and a copy of it on every other loop, so that every loop accepts
/// connections for itself and a loop that is busy leaves the next one to
/// another; the metrics listener's on the primary loop alone.
Result<std::vector<Acceptor>> acceptorsOnEveryLoop(EventLoopPool& loops, const ListenerSet& listeners) {
  std::vector<Acceptor> acceptors;
  for (const ListenerSet::Listener& listener : listeners.listeners()) {
    acceptors.push_back({listener.acceptor, listener.role, 0, true});
    if (listener.role == ListenerRole::Metrics) {
      continue;
    }
    for (std::size_t loop = 1; loop < loops.size(); ++loop) {
      auto copy = std::make_shared<tcp::acceptor>(loops.at(loop));
      if (Error error = ListeningSocket::duplicate(*listener.acceptor, *copy)) {
        return {{}, error};  // the copies made so far close with the vector
      }
      acceptors.push_back({std::move(copy), listener.role, loop, false});
    }
  }
  return {std::move(acceptors), {}};
}

/// Where the accept loop of `entry` runs. The primary loop's run with the
/// server's own tasks, as they always have (on Windows a strand of the one
/// loop, which every thread runs).
asio::any_io_executor acceptLoopOf(Server& server, const Acceptor& entry) {
  return entry.loop == 0 ? asio::any_io_executor(server.executor()) : asio::any_io_executor(server.loops().on(entry.loop));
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
  auto [acceptors, copyError] = acceptorsOnEveryLoop(server.loops(), listeners);
  if (copyError) {
    listeners.close();
    co_await server.errors().put(copyError);
    co_return;
  }
  // Every acceptor is attached before any accepts, so that a reload finds
  // them all or none.
  for (const Acceptor& entry : acceptors) {
    server.acceptGate().attach(*entry.acceptor, acceptLoopOf(server, entry), entry.role, entry.handedOver);
  }
  // One for every loop's accept loops: its lines about a source are counted across them all.
  auto proxySources = std::make_shared<ProxySourceGate>(config);
  // A listener that dies is a server error, as the listener task's own failure is.
  const TaskFailureHandler failureIsServerError("HTTP listener",
                                                [&server](Error error) { server.errors().report(std::move(error)); });
  for (const Acceptor& entry : acceptors) {
    asio::co_spawn(acceptLoopOf(server, entry), acceptThroughGate(server, entry, tls, proxySources),
                   failureIsServerError);
  }
}

}  // namespace corvane
