#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

/// Resource use of some processes and all their descendants, as /proc shows it.
/// Descendants matter for forking proxies (one process per connection) and for
/// master/worker ones. Each process's figures already cover all its threads.
struct ProcUsage {
  double cpuSeconds = 0;     // utime + stime, plus that of reaped children
  std::uint64_t rssKb = 0;   // resident set, summed
  std::uint64_t pssKb = 0;   // proportional set, summed (shared pages split)
  std::size_t processes = 0;
  std::size_t rootsMissing = 0;
};

/// Reads /proc. Memory figures only when `withMemory` (PSS costs a page walk per process).
ProcUsage measureProcesses(const std::vector<pid_t>& roots, bool withMemory);

/// This process's own CPU seconds (user + system).
double ownCpuSeconds();

}  // namespace bench
