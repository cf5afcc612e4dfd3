#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

enum class Target { Relay, Proxy };
enum class Workload { Bulk, PingPong, Idle, Setup };

/// Everything the command line chooses. Defaults suit a quick run by hand.
struct Options {
  Target target = Target::Relay;
  Workload workload = Workload::Bulk;
  std::string host = "127.0.0.1";  // loopback only: the relay, or the proxy's front
  std::uint16_t port = 0;          // the relay's port, or the proxy's front port
  std::uint16_t backPort = 0;      // proxy: where the tool accepts the host side
  std::size_t pairs = 1;
  double duration = 5;       // bulk and ping-pong: measured seconds
  double warmup = 1;         // bulk and ping-pong: unmeasured seconds before
  std::size_t concurrency = 64;  // pairs set up at once
  std::size_t threads = 2;
  bool tls = false;           // the caller party speaks TLS (to the relay, or to the proxy's front)
  bool hostTls = false;       // relay: the host party speaks TLS too
  std::vector<pid_t> pids;    // process trees whose CPU time and memory are measured
  double hold = 2;            // idle: seconds the pairs stay held
  double pairTimeout = 15;    // one pair's set-up or exchange
  double setupBudget = 120;   // seconds a set-up phase may take at most
  double timeout = 600;       // the whole run; the process ends itself after that
  std::size_t bufferSize = 256 * 1024;  // bulk read and write size
  std::size_t messageSize = 64;         // ping-pong message
  std::string label;          // echoed into the result line
};

/// Parses the command line; on an error or --help prints to stderr and returns nothing.
std::optional<Options> parseOptions(int argc, char** argv);

const char* workloadName(Workload workload);

}  // namespace bench
