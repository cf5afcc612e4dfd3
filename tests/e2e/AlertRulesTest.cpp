// The operator's alerting rules are tested by promtool on series they write
// themselves; this ties them to the relay: every metric they name must be in
// what /relayMetrics gives, so a misspelt name cannot leave a rule silent.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Loopback.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

std::set<std::string> metricNamesIn(const std::string& rules) {
  static const std::regex metricName(R"(\brelay_[a-z_]+)");
  std::set<std::string> names;
  for (auto match = std::sregex_iterator(rules.begin(), rules.end(), metricName); match != std::sregex_iterator();
       ++match) {
    names.insert(match->str());
  }
  return names;
}

/// Whether the exposition has a sample of `name` (with labels or without).
bool hasSample(const std::string& exposition, const std::string& name) {
  const std::regex sample("(^|\n)" + name + "[{ ]");
  return std::regex_search(exposition, sample);
}

TEST(AlertRules, NameOnlyMetricsTheRelayGives) {
  std::ifstream file(ALERT_RULES_FILE);
  ASSERT_TRUE(file) << ALERT_RULES_FILE;
  std::stringstream rules;
  rules << file.rdbuf();
  const std::set<std::string> names = metricNamesIn(rules.str());
  ASSERT_FALSE(names.empty());

  RunningRelay relay;
  const HttpReply reply = httpRequest(relay.port(), "GET", "/relayMetrics");
  ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  for (const std::string& name : names) {
    EXPECT_TRUE(hasSample(reply.body, name)) << name << " is not in:\n" << reply.body;
  }
}

}  // namespace
}  // namespace e2e
