#include "process/InterruptSignals.h"

#include <csignal>

namespace corvane {

void addInterruptSignals(boost::asio::signal_set& signals) {
  signals.add(SIGINT);
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
}

}  // namespace corvane
