#include "common/ThreadSignals.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace corvane {

void keepSignalsOffThisThread() {
#ifndef _WIN32
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
}

}  // namespace corvane
