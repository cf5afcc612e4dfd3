/*
 * Passes a running configuration and a possible next one to ListenersUnchanged::check and pins the
 * answer: an empty error, or a refusal that quotes the old and new values. Each refused case
 * changes one setting of the running record, so its message has a single cause.
 */
#include "process/ListenersUnchanged.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

Config listeningOn(std::int64_t port, std::vector<std::string> bind, std::string metricsBind) {
  Config config;
  config.Port = port;
  config.Bind = std::move(bind);
  config.MetricsBind = std::move(metricsBind);
  return config;
}

TEST(ListenersUnchanged, OnlyTheSameSocketsPassAReload) {
  const Config running = listeningOn(8080, {"127.0.0.1", "::1"}, "127.0.0.1:9100");
  struct Case {
    const char* what;
    Config next;
    std::string refusal;  ///< empty when the reload may go on
  };
  // Addresses compare by value and in any order: 0:0::1 equals ::1, and port 09100 equals 9100.
  // Dropping the whole bind list is a change like any other and is shown as [].
  const Case cases[] = {
      {"the same", running, ""},
      {"another order and spelling", listeningOn(8080, {"0:0::1", "127.0.0.1"}, "127.0.0.1:09100"), ""},
      {"another port", listeningOn(8443, {"127.0.0.1", "::1"}, "127.0.0.1:9100"),
       "the port cannot change on a reload (8080 -> 8443); restart the relay."},
      {"an address less", listeningOn(8080, {"127.0.0.1"}, "127.0.0.1:9100"),
       "bind cannot change on a reload ([127.0.0.1 ::1] -> [127.0.0.1]); restart the relay."},
      {"every address", listeningOn(8080, {}, "127.0.0.1:9100"),
       "bind cannot change on a reload ([127.0.0.1 ::1] -> []); restart the relay."},
      {"another metrics port", listeningOn(8080, {"127.0.0.1", "::1"}, "127.0.0.1:9101"),
       "metrics_bind cannot change on a reload (\"127.0.0.1:9100\" -> \"127.0.0.1:9101\"); restart the relay."},
      {"no metrics port", listeningOn(8080, {"127.0.0.1", "::1"}, ""),
       "metrics_bind cannot change on a reload (\"127.0.0.1:9100\" -> \"\"); restart the relay."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Error error = ListenersUnchanged::check(running, c.next);
    EXPECT_EQ(error.message(), c.refusal);
    // The error's bool form must agree with its text, so both are checked.
    EXPECT_EQ(static_cast<bool>(error), !c.refusal.empty());
  }
}

}  // namespace
}  // namespace corvane
