/*
 * Turns argv into a checked Options value, or prints a message on stderr. parseOptions walks the
 * arguments once, takes both "--name value" and "--name=value", and looks the name up in a table
 * of setters that parse the text, check its range and store it. A failure ends the parse at once
 * with an empty optional, so the caller never gets half-filled options. Rules that need the whole
 * command line are checked after the loop, which lets options come in any order.
 */
#include "Options.h"

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string_view>

namespace bench {
namespace {

// The defaults quoted here repeat the initialisers in Options, so a change to one needs the same
// change in the other.
constexpr const char* usageText = R"(usage: corvane-bench --workload bulk|pingpong|idle|setup [options]

target:
  --target relay|proxy     relay: pairs set up through the relay's token protocol (default)
                           proxy: a plain TCP proxy forwarding --port to --back-port
  --host ADDR              loopback address of the target (default 127.0.0.1)
  --port P                 the relay's port, or the proxy's front port
  --back-port P            proxy: the port this tool listens on for the host side
  --tls                    the caller party speaks TLS to the relay or the proxy's front; the
                           proxy's back side stays plain
  --host-tls               relay: the host party speaks TLS too
                           TLS is always 1.3, TLS_AES_128_GCM_SHA256, X25519, no session tickets,
                           no certificate check
workload:
  --pairs N                pairs (default 1)
  --duration S             measured seconds for bulk and pingpong (default 5)
  --warmup S               unmeasured seconds before that (default 1)
  --concurrency C          pairs being set up at once (default 64)
  --hold S                 idle: seconds the pairs are held (default 2)
  --buffer BYTES           bulk read/write size (default 262144)
  --message BYTES          pingpong message size (default 64)
measurement and limits:
  --pids P1,P2,...         process trees to measure: CPU time (bulk) and RSS (idle)
  --threads T              I/O threads (default 2)
  --pair-timeout S         bound on one pair's set-up or exchange (default 15)
  --setup-budget S         bound on a whole set-up phase (default 120)
  --timeout S              the tool ends itself after this (default 600)
  --label TEXT             copied into the RESULT line
)";

// The whole text has to be one number in range for the type: "12k", "+5", " 5" and "" fail, and so
// does 70000 for a 16-bit port.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// strtod needs a terminated string, which a string_view doesn't promise, hence the copy. Fractions
// and exponents work ("0.5", "1e3"); empty text, trailing characters, negative values and NaN are
// refused.
bool parseSeconds(std::string_view text, double& out) {
  std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && *end == '\0' && out >= 0;
}

}  // namespace

// The names match what --workload accepts, so the two lists have to change together.
const char* workloadName(Workload workload) {
  switch (workload) {
    case Workload::Bulk: return "bulk";
    case Workload::PingPong: return "pingpong";
    case Workload::Idle: return "idle";
    case Workload::Setup: return "setup";
  }
  // Reached only by a value outside the enum. Without a default case, the compiler can warn when a
  // new workload is missing above.
  return "?";
}

// A repeated option overwrites its earlier value, except --pids, which adds to the list.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  bool workloadGiven = false;
  using Setter = std::function<bool(std::string_view)>;
  // A setter returns false for a value it can't parse or that is out of range, such as 65 for
  // --threads, and the loop below reports it. The setters capture locals by reference, so the
  // table must not outlive this call.
  const std::map<std::string_view, Setter> valued = {
      {"--target",
       [&](std::string_view v) {
         if (v == "relay") options.target = Target::Relay;
         else if (v == "proxy") options.target = Target::Proxy;
         else return false;
         return true;
       }},
      {"--workload",
       [&](std::string_view v) {
         workloadGiven = true;
         if (v == "bulk") options.workload = Workload::Bulk;
         else if (v == "pingpong") options.workload = Workload::PingPong;
         else if (v == "idle") options.workload = Workload::Idle;
         else if (v == "setup") options.workload = Workload::Setup;
         else return false;
         return true;
       }},
      {"--host", [&](std::string_view v) { options.host = v; return !v.empty(); }},
      {"--port", [&](std::string_view v) { return parseNumber(v, options.port) && options.port != 0; }},
      {"--back-port", [&](std::string_view v) { return parseNumber(v, options.backPort) && options.backPort != 0; }},
      {"--pairs", [&](std::string_view v) { return parseNumber(v, options.pairs) && options.pairs > 0; }},
      {"--duration", [&](std::string_view v) { return parseSeconds(v, options.duration) && options.duration > 0; }},
      {"--warmup", [&](std::string_view v) { return parseSeconds(v, options.warmup); }},
      {"--concurrency", [&](std::string_view v) { return parseNumber(v, options.concurrency) && options.concurrency > 0; }},
      {"--threads", [&](std::string_view v) { return parseNumber(v, options.threads) && options.threads > 0 && options.threads <= 64; }},
      {"--hold", [&](std::string_view v) { return parseSeconds(v, options.hold); }},
      {"--pair-timeout", [&](std::string_view v) { return parseSeconds(v, options.pairTimeout) && options.pairTimeout > 0; }},
      {"--setup-budget", [&](std::string_view v) { return parseSeconds(v, options.setupBudget) && options.setupBudget > 0; }},
      {"--timeout", [&](std::string_view v) { return parseSeconds(v, options.timeout) && options.timeout >= 1; }},
      {"--buffer", [&](std::string_view v) { return parseNumber(v, options.bufferSize) && options.bufferSize >= 64 && options.bufferSize <= (16u << 20); }},
      {"--message", [&](std::string_view v) { return parseNumber(v, options.messageSize) && options.messageSize >= 8 && options.messageSize <= 65536; }},
      {"--label", [&](std::string_view v) { options.label = v; return true; }},
      {"--pids",
       [&](std::string_view v) {
         // For "12,34" the first round stores 12 and leaves "34", the second stores 34 and leaves
         // nothing. A trailing comma is accepted, while an empty item before a comma fails in
         // parseNumber.
         while (!v.empty()) {
           const auto comma = v.find(',');
           pid_t pid = 0;
           if (!parseNumber(v.substr(0, comma), pid) || pid <= 0) return false;
           options.pids.push_back(pid);
           // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the
           // same text again and the loop would not end.
           v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
         }
         return true;
       }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(usageText, stderr);
      return std::nullopt;
    }
    // The two TLS switches take no value and are matched whole, so "--tls=1" misses this test and
    // ends as an unknown option.
    if (argument == "--tls") {
      options.tls = true;
      continue;
    }
    if (argument == "--host-tls") {
      options.hostTls = true;
      continue;
    }
    std::string_view name = argument;
    std::optional<std::string_view> value;
    // The first '=' splits, so "--label=a=b" gives the value "a=b".
    if (const auto equals = argument.find('='); equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const auto found = valued.find(name);
    if (found == valued.end()) {
      std::fprintf(stderr, "unknown option %s\n%s", argv[i], usageText);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        return std::nullopt;
      }
      // The next argument is taken as it stands, even if it looks like an option: "--label --tls"
      // sets the label to "--tls".
      value = argv[++i];
    }
    if (!found->second(*value)) {
      // The name can be a slice of a longer argument, as in "--port=x", so it is printed by length
      // and not up to a terminator.
      std::fprintf(stderr, "bad value for %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                   static_cast<int>(value->size()), value->data());
      return std::nullopt;
    }
  }

  // The setter refuses port 0, so 0 here means that --port was not given. The same holds for
  // --back-port below.
  if (!workloadGiven || options.port == 0) {
    std::fprintf(stderr, "--workload and --port are required\n%s", usageText);
    return std::nullopt;
  }
  if (options.target == Target::Proxy && options.backPort == 0) {
    std::fputs("--target proxy needs --back-port\n", stderr);
    return std::nullopt;
  }
  if (options.target == Target::Proxy && options.hostTls) {
    std::fputs("--host-tls works with --target relay only: the tool accepts the proxy's back side itself\n", stderr);
    return std::nullopt;
  }
  return options;
}

}  // namespace bench
