/*
 * Changes the signal mask of the calling thread; threads it creates afterwards inherit that mask,
 * so call order matters.
 */
#include "common/ThreadSignals.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#endif

namespace corvane {

void keepSignalsOffThisThread() {
#ifndef _WIN32
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
}

#ifndef _WIN32
namespace {

sigset_t relaySignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGUSR1}) {
    sigaddset(&signals, signal);
  }
  return signals;
}

}  // namespace
#endif

void holdRelaySignals() {
#ifndef _WIN32
  const sigset_t signals = relaySignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

void releaseRelaySignals() {
#ifndef _WIN32
  const sigset_t signals = relaySignals();
  // No earlier mask is saved, so these signals are let in even if they were already blocked before
  // `holdRelaySignals`.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
#endif
}

}  // namespace corvane
