#include "http/Server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common/FreedMemory.h"
#include "common/Logger.h"
#include "common/TaskFailureHandler.h"
#include "http/AcceptGate.h"
#include "http/AuthConnection.h"
#include "http/AuthorizeConnection.h"
#include "http/ConnectionTest.h"
#include "http/CreateToken.h"
#include "http/HttpListener.h"
#include "http/PendingLimit.h"
#include "http/Readiness.h"
#include "http/RelayMetrics.h"
#include "http/StopHandshake.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

/// A task of the server that dies is a server error: the entry stops the relay
/// by the stop sequence and exits with the failure status.
TaskFailureHandler failureIsServerError(ServerErrorQueue& errors, std::string task) {
  return TaskFailureHandler(std::move(task), [&errors](Error error) { errors.report(std::move(error)); });
}

AdmissionLimits admissionLimitsOf(const Config& config) {
  return {.softBandwidthLimit = config.SoftBandwidthLimit,
          .allowedBandwidth = config.AllowedBandwidth,
          .samplesCount = config.SamplesCount,
          .paidUsersAllowedAtStart = config.PaidUsersAllowed,
          .joinTimeout = config.JoinTimeout};
}

}  // namespace

std::unique_ptr<Server> Server::NewServer(EventLoopPool& loops, ServerErrorQueue& srvErr,
                                          std::shared_ptr<Config> cfg) {
  std::unique_ptr<Server> server(new Server(loops, srvErr, std::move(cfg)));
  server->registerRoutes();
  return server;
}

Server::Server(EventLoopPool& loops, ServerErrorQueue& srvErr, std::shared_ptr<Config> cfg)
    : loops_(loops),
      cfg_(std::move(cfg)),
      errChan_(srvErr),
      doneChan_(std::make_unique<StopHandshake>(loops.serverExecutor())),
      registry_(admissionLimitsOf(*cfg_)),
      tokenApiKey_(cfg_->TokenApiKey),
      tokenRateLimiter_(cfg_->TokenRateLimit, cfg_->TokenRateBurst),
      pendingConnections_(std::make_shared<PendingConnections>(cfg_->MaxPendingPerAddress)),
      runLoopStrand_(asio::make_strand(loops.serverExecutor())),
      ticker_(runLoopStrand_),
      acceptGate_(std::make_shared<AcceptGate>()) {}

Server::~Server() = default;

void Server::registerRoutes() {
  // Every route but the join answers 429 over the pending limit; the join
  // checks it itself, as it closes its connection instead.
  const auto limited = [this](Router::Handler handler) { return behindPendingLimit(*this, std::move(handler)); };
  auto connectionTest = limited([this](HttpExchange& exchange) { return ConnectionTest(*this, exchange); });
  auto readiness = limited([this](HttpExchange& exchange) { return Readiness(*this, exchange); });
  // A relay password too short to be safe leaves only the connection test,
  // which tells the operator how to correct the configuration, and the
  // readiness probe, which keeps such a relay out of a balancer's rotation.
  if (!cfg_->PasswordPatternValid) {
    router_.addRoute("/connectionTest", connectionTest);
    router_.addRoute("/ready", readiness);
    return;
  }
  router_.addRoute("/{version}/tokens",
                   limited([this](HttpExchange& exchange) { return CreateToken(*this, exchange); }));
  router_.addRoute("/{version}/tokens/{token}",
                   [this](HttpExchange& exchange) { return AuthorizeConnection(*this, exchange); });
  auto relayMetrics = [this](HttpExchange& exchange) { return RelayMetrics(*this, exchange); };
  // With a metrics port of its own, the relay's port knows no metrics path:
  // whoever reaches it from outside learns nothing from asking.
  if (cfg_->MetricsBind.empty()) {
    router_.addRoute("/relayMetrics", limited(relayMetrics));
  }
  metricsRouter_.addRoute("/relayMetrics", relayMetrics);
  router_.addRoute("/authConnection",
                   limited([this](HttpExchange& exchange) { return AuthConnection(*this, exchange); }));
  router_.addRoute("/connectionTest", connectionTest);
  router_.addRoute("/ready", readiness);
}

asio::awaitable<void> Server::Start() {
  asio::co_spawn(executor(), HttpListener::run(*this), failureIsServerError(errChan_, "HTTP listener"));

  ticker_.expires_after(cfg_->SamplingInterval);
  asio::co_spawn(runLoopStrand_, runSamplingClock(), failureIsServerError(errChan_, "Sampling clock"));

  co_await doneChan_->receive();
  co_await asio::co_spawn(
      runLoopStrand_,
      [this]() -> asio::awaitable<void> {
        stopped_ = true;
        ticker_.cancel();
        co_return;
      },
      asio::use_awaitable);
  RELAY_LOG("Server synchronous exit...");
  co_await doneChan_->send();
}

asio::awaitable<void> Server::Stop() {
  co_await doneChan_->send();
  co_await doneChan_->receive();
}

asio::awaitable<void> Server::Drain() {
  const std::size_t live = registry_.startDraining();
  const Duration timeout = cfg_->DrainTimeout;
  const bool limited = timeout > Duration::zero();
  RELAY_LOG("Draining: {} groups live; new groups are refused; stopping when the last has ended{}.", live,
            limited ? fmt::format(" or after {}", formatDuration(timeout)) : std::string());
  const auto deadline = limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
  co_await waitUntilEmptyOr(deadline);
  const std::size_t cut = registry_.size();
  RELAY_LOG("Drain ended: {} of {} groups ended, {} cut.", live - std::min(live, cut), live, cut);
}

/// Groups end on every loop, each removing itself from the registry: a look
/// every 100 ms costs nothing and needs no signal from them.
asio::awaitable<void> Server::waitUntilEmptyOr(std::chrono::steady_clock::time_point deadline) {
  constexpr auto lookEvery = std::chrono::milliseconds(100);
  asio::steady_timer timer(context());
  while (registry_.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + lookEvery));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Server::runSamplingClock() {
  auto next = ticker_.expiry();
  for (;;) {
    boost::system::error_code ec;
    co_await ticker_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) {
      co_return;
    }
    samplingTick();
    // Like a periodic ticker: keep the phase, and skip ticks missed while busy.
    next += cfg_->SamplingInterval;
    if (const auto now = asio::steady_timer::clock_type::now(); next <= now) {
      next = now + cfg_->SamplingInterval;
    }
    ticker_.expires_at(next);
  }
}

void Server::samplingTick() {
  registry_.samplingTick();
  returnFreedMemory();
}

/// After a burst of pairs has ended, the freed memory goes back to the system
/// instead of staying with the process at its peak.
void Server::returnFreedMemory() {
  if (freedMemory_.due(registry_.size(), FreedMemorySchedule::Clock::now())) {
    returnFreedMemoryToSystem();
  }
}

}  // namespace corvane
