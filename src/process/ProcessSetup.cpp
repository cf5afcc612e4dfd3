#include "process/ProcessSetup.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace corvane {

#ifdef _WIN32

// Windows has neither: a send to a closed socket fails with an error, and
// sockets are handles, which have no per-process limit to raise.
void prepareProcessForRelaying() {}

#else

namespace {

/// Every relayed party holds a descriptor, so the soft limit's usual 1024 would
/// cap the relay at a few hundred pairs.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void prepareProcessForRelaying() {
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
}

#endif

}  // namespace corvane
