#include "process/InterruptSignals.h"

#include <csignal>

namespace corvane {

void addInterruptSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);  // a service manager's stop
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
}

}  // namespace corvane
