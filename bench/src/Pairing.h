#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Options.h"
#include "Party.h"
#include "Pattern.h"
#include "Runtime.h"

namespace bench {

/// What every part of a run shares. Read-only once the I/O threads run,
/// except for the atomics, the failures and the acceptor.
struct Bench {
  explicit Bench(Options options);

  Options options;
  Runtime runtime;
  Pattern pattern;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tcp::endpoint front;  // the relay, or the proxy's front port
  tcp::endpoint back;   // proxy: where the host side is accepted
  std::string runId;    // keeps token names unique across runs against one relay
  std::atomic<bool> stopping{false};
  std::atomic<int> phase{0};  // bulk and ping-pong: 0 warm-up, 1 measured, 2 over
  Failures failures;
  std::vector<std::shared_ptr<Pair>> pairs;  // the pairs of bulk, ping-pong and idle
  std::unique_ptr<tcp::acceptor> acceptor;
  /// Proxy: accepted host sides whose pair header has not arrived yet (the acceptor's thread only).
  std::unordered_set<tcp::socket*> unmatchedHosts;

  [[nodiscard]] Worker& callerWorker(std::uint32_t id) { return runtime.worker(id); }
  /// The host side runs on the next thread, as a far end would run on its own machine.
  [[nodiscard]] Worker& hostWorker(std::uint32_t id) { return runtime.worker(id + 1); }
};

/// Two parties joined through the target. The caller is the relay's first party
/// (the proxy's client side); the host is the second (the proxy's server side).
/// Set-up and exchanges run on the caller's thread; the deadline closes both.
struct Pair {
  Pair(std::uint32_t pairId, Worker& callers, Worker& hosts)
      : id(pairId),
        callerWorker(callers),
        hostWorker(hosts),
        caller(callers.context),
        host(hosts.context),
        deadline(callers.context.get_executor()),
        hostArrival(callers.context) {}

  void close() {
    caller.close();
    host.close();
  }

  std::uint32_t id;
  Worker& callerWorker;
  Worker& hostWorker;
  Party caller;
  Party host;
  Deadline deadline;
  asio::steady_timer hostArrival;  // proxy: woken when the host side arrives
  bool hostAttached = false;
  bool timedOut = false;
  std::uint64_t sentEachWay = 0;  // pattern bytes already sent in each direction
};

/// Keeps one HTTP connection to the relay for posting tokens, reconnecting when
/// the relay closed it.
class TokenClient {
 public:
  TokenClient(asio::io_context& context, tcp::endpoint relay);
  /// Posts a token record for `random`; returns "" on 200 OK, else what went wrong.
  asio::awaitable<std::string> post(const std::string& random, Clock::duration timeout);
  void close();

 private:
  asio::awaitable<std::string> exchange(const std::string& request);

  tcp::socket socket_;
  tcp::endpoint relay_;
  Deadline deadline_;
  bool connected_ = false;
  bool expired_ = false;
  std::string received_;
};

/// Joins `pair` through the target: token, both parties, sync packets (relay) or
/// the pair-id header and its echo (proxy). Returns "" or what went wrong.
asio::awaitable<std::string> establish(Bench& bench, std::shared_ptr<Pair> pair, TokenClient* tokens);

/// A few pattern bytes each way, checked on arrival. Returns "" or what went wrong.
asio::awaitable<std::string> exchange(Bench& bench, std::shared_ptr<Pair> pair, std::size_t size);

/// Proxy target: accepts host sides on `bench.back` and hands each to its pair.
void startAcceptor(Bench& bench);

/// Session tickets the TLS parties received, which none asked for.
std::uint64_t sessionTicketsReceived();

}  // namespace bench
