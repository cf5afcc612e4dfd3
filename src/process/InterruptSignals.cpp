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

void addDrainSignals(boost::asio::signal_set& signals) {
#ifdef SIGUSR1
  signals.add(SIGUSR1);
#else
  (void)signals;  // no such signal here
#endif
}

}  // namespace corvane
