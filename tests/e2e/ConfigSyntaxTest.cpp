// Configuration files that are no valid text of their format are refused by the
// format's reader, whatever the format.
#include <gtest/gtest.h>

#include "Loopback.h"
#include "RelayProcess.h"

namespace e2e {
namespace {

TEST(ConfigSyntax, QuoteLeftOpenAtTheEndIsRefusedInEveryFormat) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files{
      {"relay.yaml", "max_bandwidth: 800\nallowed_bandwidth: \"80%\n"},
      {"relay.yml", "max_bandwidth: 800\nallowed_bandwidth: '80%\n"},
      {"relay.toml", "max_bandwidth = 800\nallowed_bandwidth = \"80%\n"},
      {"relay.json", "{\"max_bandwidth\": 800, \"allowed_bandwidth\": \"80%\n"},
      {"relay.hcl", "max_bandwidth = 800\nallowed_bandwidth = \"80%\n"},
  };
  for (const auto& [name, content] : files) {
    const Finished run = runRelay({"-c", dir.write(name, content)});
    EXPECT_EQ(run.status, 1) << name;
    const auto lines = messages(run.output);
    ASSERT_EQ(lines.size(), 1u) << name << ": " << run.output;
    EXPECT_EQ(lines[0].rfind("Can't read configuration: While parsing config: ", 0), 0u) << name << ": " << lines[0];
  }
}

}  // namespace
}  // namespace e2e
