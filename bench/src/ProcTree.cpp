/*
 * Sums CPU time and memory over whole process trees from a snapshot of /proc. One pass reads the
 * stat line of the processes it can and indexes them by parent; a walk then goes from the given
 * roots down through that index, adding up figures. CPU times are totals since each process began,
 * so a caller measures an interval by subtracting two results. The bench's own CPU time comes from
 * getrusage() instead.
 */
#include "ProcTree.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace bench {
namespace {

struct ProcStat {
  pid_t parent = 0;
  unsigned long long ticks = 0;
  unsigned long long rssPages = 0;
};

bool readStat(pid_t pid, ProcStat& stat) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return false;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skipping ") " puts field 3 at values[0], so field n lands at values[n - 3]: utime (14) at 11,
  // rss (24) at 21. The state letter has no digits and parses as 0.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long values[22] = {};
  // Fields 3.. of proc(5): state, ppid, ..., utime (14), stime, cutime, cstime, ..., rss (24).
  for (int index = 0; index < 22 && fields >> field; ++index) values[index] = std::strtoull(field.c_str(), nullptr, 10);
  stat.parent = static_cast<pid_t>(values[1]);
  stat.ticks = values[11] + values[12] + values[13] + values[14];
  stat.rssPages = values[21];
  return true;
}

// Returns 0 when the file can't be opened or has no Pss line, so such a process still counts in
// the RSS sum but adds nothing to PSS.
std::uint64_t readPssKb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10);
  }
  return 0;
}

}  // namespace

ProcUsage measureProcesses(const std::vector<pid_t>& roots, bool withMemory) {
  ProcUsage usage;
  if (roots.empty()) return usage;
  std::unordered_map<pid_t, ProcStat> all;
  std::unordered_multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      ProcStat stat;
      if (!readStat(static_cast<pid_t>(pid), stat)) continue;  // gone meanwhile
      all.emplace(static_cast<pid_t>(pid), stat);
      children.emplace(stat.parent, static_cast<pid_t>(pid));
    }
    closedir(proc);
  }

  std::vector<pid_t> pending;
  std::unordered_set<pid_t> seen;
  for (const pid_t root : roots) {
    if (all.count(root) == 0) ++usage.rootsMissing;
    else pending.push_back(root);
  }
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    // A root may be listed twice or be a descendant of another root; its subtree is still counted
    // once. The at() below can't miss, since roots are checked against the map and children were
    // added to it together with their index entry.
    if (!seen.insert(pid).second) continue;
    const ProcStat& stat = all.at(pid);
    ++usage.processes;
    usage.cpuSeconds += static_cast<double>(stat.ticks) / static_cast<double>(ticksPerSecond);
    if (withMemory) {
      usage.rssKb += stat.rssPages * static_cast<unsigned long long>(pageKb);
      usage.pssKb += readPssKb(pid);
    }
    const auto [first, last] = children.equal_range(pid);
    for (auto child = first; child != last; ++child) pending.push_back(child->second);
  }
  return usage;
}

double ownCpuSeconds() {
  rusage own{};
  getrusage(RUSAGE_SELF, &own);
  return static_cast<double>(own.ru_utime.tv_sec + own.ru_stime.tv_sec) +
         static_cast<double>(own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench
