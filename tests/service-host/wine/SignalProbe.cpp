// The stop signals as the relay subscribes to them, for the Wine tests:
//   signal-probe
// For each of SIGINT, SIGTERM and SIGBREAK, raises it in this process through
// the C runtime (where the console's control-c and control-break events land)
// and prints whether a signal set subscribed by addInterruptSignals received
// it, within 5 s. Control-break cannot be sent from outside under Wine, so
// this is how its path into the relay's stop sequence is checked.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>

#include "process/InterruptSignals.h"

int main() {
  const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGBREAK, "SIGBREAK"}};
  int status = 0;
  for (const auto& [number, name] : signals) {
    boost::asio::io_context loop;
    boost::asio::signal_set subscribed(loop);
    corvane::addInterruptSignals(subscribed);
    int received = 0;
    subscribed.async_wait([&received](const boost::system::error_code& ec, int signal) {
      if (!ec) received = signal;
    });
    std::raise(number);
    loop.run_for(std::chrono::seconds(5));
    const bool ok = received == number;
    std::printf("%s: %s\n", name, ok ? "received" : "missed");
    status |= ok ? 0 : 1;
  }
  return status;
}
