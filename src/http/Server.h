#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>

#include "common/EventLoopPool.h"
#include "common/FreedMemorySchedule.h"
#include "http/HttpSessions.h"
#include "http/ListenerDescriptors.h"
#include "http/Router.h"
#include "http/ServerErrorQueue.h"
#include "http/TokenApiKey.h"
#include "http/TokenRateLimiter.h"
#include "process/Config.h"
#include "relay/GroupRegistry.h"
#include "relay/PendingConnections.h"

namespace corvane {

class AcceptGate;
class StopHandshake;

/// The relay server: the HTTP front end with its routes, the listener and the
/// run loop that drives the sampling clock until the stop handshake.
class Server {
 public:
  /// The server's own tasks run on the pool's server executor (the primary
  /// loop); connections and groups are spread over all loops.
  static std::unique_ptr<Server> NewServer(EventLoopPool& loops, ServerErrorQueue& srvErr,
                                           std::shared_ptr<Config> cfg);
  ~Server();

  /// Starts the listener beside the run loop and runs the loop until `Stop`.
  boost::asio::awaitable<void> Start();
  /// Asks the run loop to end and waits until it has answered.
  boost::asio::awaitable<void> Stop();
  /// Admits no new group from now on and returns once the last registered
  /// group has ended, or when the drain time-out has passed; the caller then
  /// stops the server. Live pairs relay on meanwhile, and parties may still
  /// join the groups that exist.
  boost::asio::awaitable<void> Drain();

  /// Serves on these listening sockets, handed over by a reload, instead of binding.
  void adoptListeners(ListenerDescriptors descriptors) { handedOverListeners_ = std::move(descriptors); }
  [[nodiscard]] const ListenerDescriptors& handedOverListeners() const { return handedOverListeners_; }
  /// Pauses and resumes accepting; on the primary loop only.
  [[nodiscard]] AcceptGate& acceptGate() { return *acceptGate_; }
  /// Shared with the accept loop, whose frame may be destroyed after the server.
  [[nodiscard]] std::shared_ptr<AcceptGate> sharedAcceptGate() { return acceptGate_; }

  /// The HTTP sessions in progress, which a reload winds down and waits for.
  [[nodiscard]] HttpSessions& httpSessions() { return *httpSessions_; }

  [[nodiscard]] const Config& config() const { return *cfg_; }
  /// The routes of the relay's port.
  [[nodiscard]] const Router& router() const { return router_; }
  /// The routes of the metrics port (`metrics_bind`): /relayMetrics alone.
  [[nodiscard]] const Router& metricsRouter() const { return metricsRouter_; }
  [[nodiscard]] ServerErrorQueue& errors() { return errChan_; }
  /// The loop of the server's own I/O objects (listeners, timers).
  [[nodiscard]] boost::asio::io_context& context() { return loops_.primary(); }
  /// Where the server's own tasks run, one at a time.
  [[nodiscard]] const SerialExecutor& executor() const { return loops_.serverExecutor(); }
  [[nodiscard]] EventLoopPool& loops() { return loops_; }
  [[nodiscard]] GroupRegistry& registry() { return registry_; }
  [[nodiscard]] const TokenApiKey& tokenApiKey() const { return tokenApiKey_; }
  [[nodiscard]] TokenRateLimiter& tokenRateLimiter() { return tokenRateLimiter_; }
  [[nodiscard]] PendingConnections& pendingConnections() { return *pendingConnections_; }

 private:
  Server(EventLoopPool& loops, ServerErrorQueue& srvErr, std::shared_ptr<Config> cfg);

  void registerRoutes();
  boost::asio::awaitable<void> runSamplingClock();
  boost::asio::awaitable<void> waitUntilEmptyOr(std::chrono::steady_clock::time_point deadline);
  void samplingTick();
  void returnFreedMemory();

  EventLoopPool& loops_;
  std::shared_ptr<Config> cfg_;
  ServerErrorQueue& errChan_;
  std::unique_ptr<StopHandshake> doneChan_;
  Router router_;
  Router metricsRouter_;
  GroupRegistry registry_;
  // The front door's limits: each is shared by every event loop.
  const TokenApiKey tokenApiKey_;
  TokenRateLimiter tokenRateLimiter_;
  /// Shared with the marks, which the loops may destroy after the server.
  std::shared_ptr<PendingConnections> pendingConnections_;
  /// The sampling clock and the stop request meet on this strand, so a stop
  /// is taken between ticks, never during one.
  boost::asio::strand<SerialExecutor> runLoopStrand_;
  boost::asio::steady_timer ticker_;
  bool stopped_ = false;
  std::shared_ptr<AcceptGate> acceptGate_;
  ListenerDescriptors handedOverListeners_;
  /// Shared with the sessions' marks: at the end of the process the loops
  /// destroy the sessions' frames after the server.
  std::shared_ptr<HttpSessions> httpSessions_ = HttpSessions::create();
  FreedMemorySchedule freedMemory_;
};

}  // namespace corvane
