/*
 * Fetches the relay's metrics over HTTP, turns the text into a map from sample name to value, and
 * can repeat this until chosen values appear.
 */
#include "MetricsScrape.h"

#include <sstream>

#include "Eventually.h"
#include "Loopback.h"

namespace e2e {

MetricSamples parseMetrics(const std::string& exposition) {
  MetricSamples samples;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // The last space is the separator, as label values may contain spaces: `a{b="c d"} 2` gives
    // the name `a{b="c d"}` and 2.
    const std::size_t space = line.rfind(' ');
    if (line.empty() || line.front() == '#' || space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

MetricSamples scrapeMetrics(int port) { return parseMetrics(httpRequest(port, "GET", "/relayMetrics").body); }

MetricSamples waitForMetrics(int port, const MetricSamples& expected, std::chrono::milliseconds timeout) {
  MetricSamples last;
  corvane::test::eventually(
      [&] {
        last = scrapeMetrics(port);
        for (const auto& [name, value] : expected) {
          const auto found = last.find(name);
          // Values must be equal exactly, and a missing sample counts as different.
          if (found == last.end() || found->second != value) return false;
        }
        return true;
      },
      timeout, std::chrono::milliseconds(50));
  return last;
}

}  // namespace e2e
