/*
 * Checks how a configuration file becomes a Config record, from the text on disk to the values,
 * the log line and the errors. The fixture writes the text into a temporary directory, loads it
 * through a ConfigReader and captures what the process-wide logger emits, so a test can check the
 * record and the log together. Separate tests call parseAllowedBandwidth and ReadConfig directly.
 * The sink must be in place before a load and removed before the captured lines are destroyed.
 */
#include "process/LoadConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TempDir.h"
#include "common/Logger.h"
#include "process/ConfigReader.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

/// The whole log lines (header included) that reach the logger's sink. Every read
/// flushes the logger first, so lines still queued in it are counted.
class CapturedLines {
 public:
  // Runs as the logger's sink, possibly on another thread than the test, hence the lock.
  void add(std::string_view text) {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {  // one call may bring several lines
      const auto length = std::min(text.find('\n') + 1, text.size());  // npos + 1 wraps to 0
      lines_.emplace_back(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  std::size_t size() { return lines().size(); }
  bool empty() { return lines().empty(); }
  // Returns a copy taken from a fresh snapshot, so it stays valid whatever is logged later. An
  // index past the end throws instead of reading out of bounds.
  std::string operator[](std::size_t index) { return lines().at(index); }
  void clear() {
    // Lines still queued from an earlier load must arrive before the list is emptied, or they
    // would show up in the next case's count.
    Logger::instance().flush();
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::vector<std::string> lines() {
    // Flush before taking the lock: flushing waits for the sink, and the sink calls add(), which
    // needs the same mutex. The other order would deadlock.
    Logger::instance().flush();
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives each test its own directory, reader and captured lines. Only the logger is shared between
// tests, which is why SetUp and TearDown both touch it.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::instance().setSink([this](std::string_view text) { lines_.add(text); });
  }
  // The sink holds a pointer to this fixture while the logger outlives it. Once setSink returns,
  // the old sink is no longer called, so the members can be destroyed.
  void TearDown() override { Logger::instance().setSink({}); }

  // Goes through a real file because LoadConfig takes a path and picks the format by its
  // extension. The reader is the fixture's, so options bound on it earlier in the test apply to
  // every load here.
  Result<std::shared_ptr<Config>> load(std::string_view json) {
    return LoadConfig(directory_.write("config.json", json), reader_);
  }

  /// Loads a file that must pass and returns the record.
  Config loadValid(std::string_view json) {
    // A failed load is reported without ending the test, since gtest's ASSERT macros need a void
    // function. The default record returned then keeps the caller from dereferencing null.
    auto [config, error] = load(json);
    EXPECT_FALSE(error) << json << ": " << error.message();
    return config ? *config : Config{};
  }

  test::TempDir directory_;
  ConfigReader reader_;
  CapturedLines lines_;
};

TEST_F(LoadConfigTest, LogsTheRecordWithDefaults) {
  // 800 bits/s are 100 bytes/s. 80% of 800 is 640 bits, or 80 bytes, and the soft limit is 0.3 *
  // 80 = 24. These are the three bandwidth figures in the line below.
  const Config config = loadValid(R"({"port": 443, "max_bandwidth": 800, "allowed_bandwidth": "80%"})");

  ASSERT_EQ(lines_.size(), 1u);
  const std::string expected =
      "Config:&{TokenTimeout:15s AuthTimeout:5s JoinTimeout:5s Port:443 MaxBandwidth:100 AllowedBandwidth:80 "
      "SoftBandwidthLimit:24 SamplingInterval:1s SamplesCount:5 FreeUsersAllowed:true PaidUsersAllowed:true "
      "BlockThreshold:0 CutoffThreshold:0 TlsEnabled:false Cert: Key: Password: PasswordPatternValid:true DrainTimeout:10m0s TokenApiKey: TokenRateLimit:0 TokenRateBurst:5 MaxPendingPerAddress:0 ProxyProtocol:false ProxyProtocolFrom:[] Bind:[] MetricsBind: TlsMinVersion:1.2 TlsCiphers: TlsCiphersuites: Threads:0}\n";
  // Without this, the subtraction on the next line would wrap around for a line that is too short,
  // and substr would throw.
  ASSERT_GE(lines_[0].size(), expected.size());
  // Only the end is compared, because the line starts with a header whose time and line number
  // vary.
  EXPECT_EQ(lines_[0].substr(lines_[0].size() - expected.size()), expected);
  EXPECT_NE(lines_[0].find(" LoadConfig.cpp:"), std::string::npos) << lines_[0];

  EXPECT_EQ(config.TokenTimeout, 15s);
  EXPECT_EQ(config.SamplingInterval, 1s);
  EXPECT_EQ(config.SamplesCount, 5);
  EXPECT_TRUE(config.FreeUsersAllowed);
  EXPECT_TRUE(config.PaidUsersAllowed);
}

TEST_F(LoadConfigTest, ValidatesInOrderAndStopsAtTheFirstFault) {
  // Several rows hold two faults at once to pin the order of the checks. A bad sample count or
  // thread count is reported although allowed_bandwidth is missing, 150% comes before the bad
  // token_timeout, auth_timeout before join_timeout, and the sampling interval before the missing
  // certificate. Moving a check in LoadConfig changes which error these rows get.
  const struct {
    const char* json;
    // A reference to the shared error constant, so that the loop can compare identity through is()
    // as well as text.
    const FixedError& expected;
  } cases[] = {
      {R"({})", ErrInvalidMaxBandwidth},  // allowed_bandwidth is missing too, but max comes first
      {R"({"max_bandwidth": 7, "allowed_bandwidth": "1"})", ErrInvalidMaxBandwidth},
      {R"({"max_bandwidth": "abc", "allowed_bandwidth": "1"})", ErrInvalidMaxBandwidth},
      {R"({"max_bandwidth": 8, "samples_count": 0})", ErrInvalidSamplesCount},
      {R"({"max_bandwidth": 8, "samples_count": -3})", ErrInvalidSamplesCount},
      // A window is held in memory and printed whole: sizes past an hour of samples are refused.
      {R"({"max_bandwidth": 8, "samples_count": 3601})", ErrInvalidSamplesCount},
      {R"({"max_bandwidth": 8, "samples_count": 100000000000})", ErrInvalidSamplesCount},
      {R"({"max_bandwidth": 8, "samples_count": 4611686018427387904})", ErrInvalidSamplesCount},
      {R"({"max_bandwidth": 8, "threads": -1})", ErrInvalidThreads},
      {R"({"max_bandwidth": 8, "threads": 1025})", ErrInvalidThreads},
      {R"({"max_bandwidth": 8})", ErrNoAllowedBandwidthSet},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": ""})", ErrNoAllowedBandwidthSet},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": true})", ErrNoAllowedBandwidthSet},
      {R"({"max_bandwidth": 100, "allowed_bandwidth": "150%", "token_timeout": "x"})", ErrInvalidAllowedBandwidth},
      {R"({"max_bandwidth": 800, "allowed_bandwidth": "801"})", ErrInvalidAllowedBandwidth},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "token_timeout": "15"})", ErrInvalidTokenTimeout},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "token_timeout": ""})", ErrInvalidTokenTimeout},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "token_timeout": 15})", ErrInvalidTokenTimeout},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "auth_timeout": "5 s", "join_timeout": "x"})",
       ErrInvalidAuthTimeout},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "join_timeout": "5"})", ErrInvalidJoinTimeout},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "1x"})", ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "0s"})", ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "0"})", ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "-1s", "tlsEnabled": true})",
       ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "1ns"})", ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "sampling_interval": "99ms"})", ErrInvalidSamplingInterval},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "tlsEnabled": true, "key": "k"})", ErrKeyCertNotDefined},
      {R"({"max_bandwidth": 8, "allowed_bandwidth": "1", "tlsEnabled": "true", "cert": "c"})", ErrKeyCertNotDefined},
  };
  for (const auto& c : cases) {
    // Starts each case with no captured lines, so that the check at the end of the loop speaks for
    // this load alone.
    lines_.clear();
    const auto [config, error] = load(c.json);
    EXPECT_TRUE(error.is(c.expected)) << c.json << " gave: " << error.message();
    EXPECT_EQ(error.message(), c.expected.message) << c.json;
    EXPECT_EQ(config, nullptr);
    // The configuration line is logged only for a record that passed every check; a refused file
    // leaves no trace in the log.
    EXPECT_TRUE(lines_.empty()) << c.json;
  }
}

TEST_F(LoadConfigTest, ConvertsBitsToBytesAndDerivesTheSoftLimit) {
  const struct {
    // Both are raw JSON fragments pasted into the file, quotes included, so a row can choose
    // between a number and a text.
    const char* max;
    const char* allowed;
    std::uint64_t maxBytes;
    std::uint64_t allowedBytes;
    // The soft limit is 0.3 of the allowed bytes, rounded up, whereas bits to bytes rounds down.
    // 330 bits give 41.25, so 41 bytes, and then 13. One allowed byte still gives a soft limit of
    // 1, and only zero gives zero.
    std::uint64_t softBytes;
  } cases[] = {
      {"8", "\"8\"", 1, 1, 1},
      {"15", "\"15\"", 1, 1, 1},          // 15 * 0.125 floors to 1
      {"100", "\"7%\"", 12, 1, 1},        // 100 * (7 / 100.0) is just above 7: 8 bits/s
      {"1000", "\"330\"", 125, 41, 13},   // 0.3 * 41 = 12.3, rounded up
      {"800", "\"0%\"", 100, 0, 0},
      {"800", "\"0\"", 100, 0, 0},
      {"800", "\"800\"", 100, 100, 30},   // equal to the maximum passes
      {"800", "\"100%\"", 100, 100, 30},
      {"800", "640", 100, 80, 24},        // a JSON number reads as its decimal text
      {"80000000", "80000000", 10000000, 10000000, 3000000},
      {"\"0x320\"", "\"80%\"", 100, 80, 24},
  };
  // The last row shows that the maximum may be given as hexadecimal text: 0x320 is 800.
  for (const auto& c : cases) {
    const std::string json =
        std::string(R"({"max_bandwidth": )") + c.max + R"(, "allowed_bandwidth": )" + c.allowed + "}";
    const Config config = loadValid(json);
    EXPECT_EQ(config.MaxBandwidth, c.maxBytes) << json;
    EXPECT_EQ(config.AllowedBandwidth, c.allowedBytes) << json;
    EXPECT_EQ(config.SoftBandwidthLimit, c.softBytes) << json;
  }
}

TEST_F(LoadConfigTest, ReadsTheRemainingFields) {
  // Mixes the accepted spellings: booleans as JSON values or as the texts "false" and "F", a key
  // in capitals, and compound durations such as 1m30s. A bare "0" needs no unit, while "15" is
  // refused as a timeout. 1024 threads is the highest count taken; 1025 is refused.
  const Config config = loadValid(R"({
    "max_bandwidth": 800, "allowed_bandwidth": "80%", "port": 8000,
    "token_timeout": "0", "auth_timeout": "1m30s", "join_timeout": "-2s", "sampling_interval": "500ms",
    "samples_count": 3, "free_users_allowed": "false", "paid_users_allowed": "F",
    "TLSENABLED": true, "cert": "relay.crt", "key": "relay.key", "threads": 1024})");
  EXPECT_EQ(config.Port, 8000);
  EXPECT_EQ(config.TokenTimeout, 0s);  // zero and negative timeouts are accepted
  EXPECT_EQ(config.AuthTimeout, 90s);
  EXPECT_EQ(config.JoinTimeout, -2s);
  EXPECT_EQ(config.SamplingInterval, 500ms);
  EXPECT_EQ(config.SamplesCount, 3);
  EXPECT_EQ(config.Threads, 1024);
  EXPECT_FALSE(config.FreeUsersAllowed);
  EXPECT_FALSE(config.PaidUsersAllowed);
  EXPECT_TRUE(config.TlsEnabled);
  EXPECT_EQ(config.Cert, "relay.crt");
  EXPECT_EQ(config.Key, "relay.key");
  // Neither threshold is in the file, so both keep their default of zero.
  EXPECT_EQ(config.BlockThreshold, 0u);
  EXPECT_EQ(config.CutoffThreshold, 0u);
}

TEST_F(LoadConfigTest, AcceptsTheBoundsOfTheSamplingWindow) {
  // Both values sit exactly on their limit. One step further, 3601 samples or 99ms, is refused in
  // the validation test above.
  const Config config = loadValid(
      R"({"max_bandwidth": 800, "allowed_bandwidth": "80%", "samples_count": 3600, "sampling_interval": "100ms"})");
  EXPECT_EQ(config.SamplesCount, 3600);
  EXPECT_EQ(config.SamplingInterval, 100ms);
}

TEST_F(LoadConfigTest, BoundOptionsWinOverTheFile) {
  // Options must be bound before the load, which looks them up by the same key names as the file.
  // The first two override a value in the file, while samples_count is absent there and replaces
  // the default of 5.
  reader_.bindOption("port", ConfigValue::ofInteger(9000));
  reader_.bindOption("allowed_bandwidth", ConfigValue::ofText("50%"));
  reader_.bindOption("samples_count", ConfigValue::ofInteger(2));
  const Config config = loadValid(R"({"port": 8000, "max_bandwidth": 800, "allowed_bandwidth": "80%"})");
  EXPECT_EQ(config.Port, 9000);
  // 50% of the file's 800 bits is 400 bits, or 50 bytes. The option replaces only its own key, and
  // the maximum still comes from the file.
  EXPECT_EQ(config.AllowedBandwidth, 50u);
  EXPECT_EQ(config.SamplesCount, 2);
}

TEST_F(LoadConfigTest, ReplacesThePasswordByItsDigest) {
  const struct {
    std::string password;
    // A null digest means that only its length is checked.
    const char* digest;
    // The two long rows pin the limit: 31 characters fail the pattern and 32 pass. The result is a
    // flag on the record, not an error, so a short password still loads.
    bool patternValid;
  } cases[] = {
      {"", "", true},
      {"abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", false},
      {std::string(31, 'p'), nullptr, false},
      {std::string(32, 'p'), nullptr, true},
  };
  for (const auto& c : cases) {
    lines_.clear();
    const Config config = loadValid(R"({"max_bandwidth": 8, "allowed_bandwidth": "8", "password": ")" + c.password + "\"}");
    EXPECT_EQ(config.PasswordPatternValid, c.patternValid) << c.password.size();
    if (c.digest != nullptr) {
      EXPECT_EQ(config.Password, c.digest);
    } else {
      // The same length as the digest spelled out for "abc": it does not grow with the password.
      EXPECT_EQ(config.Password.size(), 44u);
    }
    ASSERT_EQ(lines_.size(), 1u);
    // With a password set, the line shows a fixed mask, which reveals neither its length nor its
    // digest.
    const std::string shown = c.password.empty() ? "Password: " : "Password:******** ";
    EXPECT_NE(lines_[0].find(shown), std::string::npos) << lines_[0];
    // Searching for an empty text succeeds at position 0, so the two checks below need a real
    // password.
    if (!c.password.empty()) {
      EXPECT_EQ(lines_[0].find(config.Password), std::string::npos) << "the digest must not be logged";
      EXPECT_EQ(lines_[0].find(c.password), std::string::npos) << "the password must not be logged";
    }
  }
}

TEST_F(LoadConfigTest, ReturnsTheReadersErrorsUnchanged) {
  // The type is the file name's extension and its case matters: "JSON" is not "json". The type is
  // refused before the content counts, as the {} in the second file is valid.
  EXPECT_EQ(LoadConfig("", reader_).error.message(), "Unsupported Config Type \"\"");
  EXPECT_EQ(LoadConfig(directory_.write("config.JSON", "{}"), reader_).error.message(),
            "Unsupported Config Type \"JSON\"");
  // The parser's message arrives word for word, with its prefix and line number.
  EXPECT_EQ(load("{").error.message(), "While parsing config: line 1: incomplete JSON");
  EXPECT_TRUE(lines_.empty());
}

TEST(ParseAllowedBandwidthTest, TakesAPercentageOfTheMaximumOrPlainBits) {
  // Works in bits and knows nothing of the limits: 150% of 800 gives 1200, and a plain number
  // ignores the maximum even when that is 0. Refusing values above the maximum is left to
  // LoadConfig. 4294967295 is the largest number taken, with or without a percent sign.
  const struct {
    std::uint64_t max;
    const char* avail;
    std::uint64_t bits;
  } cases[] = {
      {800, "80%", 640},
      {100, "7%", 8},
      {3, "50%", 2},  // rounded up
      {800, "0%", 0},
      {800, "150%", 1200},
      {800, "4294967295", 4294967295},
      {0, "330", 330},
      {18446744073709551615u, "100%", 18446744073709551615u},  // the double passes 2^64: saturated
  };
  for (const auto& c : cases) {
    const auto [bits, error] = parseAllowedBandwidth(c.max, c.avail);
    EXPECT_FALSE(error) << c.avail;
    EXPECT_EQ(bits, c.bits) << c.avail;
  }
}

TEST(ParseAllowedBandwidthTest, RefusesAnythingButDigits) {
  // One trailing percent sign is removed before the digits are read, and the message quotes what
  // is left: "80%%" is reported as "80%". Signs, blanks and hexadecimal are refused here, although
  // max_bandwidth accepts 0x320.
  const struct {
    const char* avail;
    const char* message;
  } cases[] = {
      {"%", "parsing \"\": invalid syntax"},
      {"80%%", "parsing \"80%\": invalid syntax"},
      {"8 %", "parsing \"8 \": invalid syntax"},
      {"-5", "parsing \"-5\": invalid syntax"},
      {"+5", "parsing \"+5\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {"4294967296", "parsing \"4294967296\": value out of range"},
      {"4294967296%", "parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAllowedBandwidth(800, c.avail).error.message(), c.message) << c.avail;
  }
}

using LoadConfigDeathTest = LoadConfigTest;

TEST_F(LoadConfigDeathTest, UnparsableAllowedBandwidthEndsTheProcessWithStatus2) {
  // Runs the statement in a freshly started process. A plain fork would copy only the calling
  // thread and lose the logger's writer thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A value that cannot be read as a number ends the process, unlike one that reads well but is
  // too large, such as 150%, which comes back as an error. The pattern is anchored at both ends,
  // so nothing else may appear on standard error.
  EXPECT_EXIT(load(R"({"max_bandwidth": 800, "allowed_bandwidth": "8 %"})"), ::testing::ExitedWithCode(2),
              "^Can't parse allowed bandwidth \"8 %\", error: parsing \"8 \": invalid syntax\n$");
}

// The keys that guard the port are off by default and refused when they are
// given but cannot be used: a start must not run with a guard it was told to
// have and does not.
TEST(FrontDoorConfig, ValuesAreReadOrRefusedByName) {
  // The keys that every case needs, without braces, so that a case's extra keys can be appended
  // after a comma.
  const std::string base = R"("max_bandwidth": 800000000, "allowed_bandwidth": "80%")";
  struct Case {
    std::string extra;
    std::string error;  ///< empty when the configuration is taken
  };
  // Most keys have a row that passes next to one that fails. Points to keep: proxy_protocol_from
  // takes a list or one comma-separated text, an IPv6 metrics address needs brackets to set off
  // its port, and port 0 is refused. TLS 1.3 suites belong in tls_ciphersuites and older ones in
  // tls_ciphers; a name under the wrong key finds no match.
  const Case cases[] = {
      {"", ""},
      {R"("token_api_key": "k3y")", ""},
      {R"("token_api_key": "")", "Invalid token API key: it is set but empty."},
      {R"("token_api_key": "  ")", "Invalid token API key: it is set but empty."},
      {R"("token_rate_limit": 0.5, "token_rate_burst": 3)", ""},
      {R"("token_rate_limit": "2")", ""},
      {R"("token_rate_limit": -1)", "Invalid token rate limit."},
      {R"("token_rate_limit": "fast")", "Invalid token rate limit."},
      {R"("token_rate_burst": 0)", "Invalid token rate burst."},
      {R"("max_pending_per_address": 20)", ""},
      {R"("max_pending_per_address": -1)", "Invalid max pending per address."},
      {R"("proxy_protocol": true, "proxy_protocol_from": ["10.0.0.0/8", "::1"])", ""},
      {R"("proxy_protocol": true, "proxy_protocol_from": "192.168.1.5, fd00::/8")", ""},
      {R"("proxy_protocol": true)", "proxy_protocol_from is required when proxy_protocol is on."},
      {R"("proxy_protocol": true, "proxy_protocol_from": ["10.0.0.0/33"])",
       "Invalid proxy_protocol_from: \"10.0.0.0/33\" is no address or CIDR range."},
      {R"("bind": ["127.0.0.1", "::1"])", ""},
      {R"("bind": "localhost")", "Invalid bind address: \"localhost\"."},
      {R"("metrics_bind": "127.0.0.1:9100")", ""},
      {R"("metrics_bind": "[::1]:9100")", ""},
      {R"("metrics_bind": "::1:9100")", "Invalid metrics_bind: \"::1:9100\" is no address:port."},
      {R"("metrics_bind": "127.0.0.1:0")", "Invalid metrics_bind: \"127.0.0.1:0\" is no address:port."},
      {R"("tls_min_version": "1.3")", ""},
      {R"("tls_min_version": "1.4")", "Invalid tls_min_version: \"1.4\" (1.0, 1.1, 1.2 or 1.3)."},
      // OpenSSL's own syntax and checks: a list it takes nothing from is refused, whether TLS is on or not.
      {R"("tls_ciphers": "ECDHE-RSA-AES128-GCM-SHA256:!aNULL")", ""},
      {R"("tls_ciphers": "DEFAULT:@SECLEVEL=0")", ""},
      {R"("tls_ciphers": "NO-SUCH-CIPHER")",
       "Invalid tls_ciphers: OpenSSL refuses \"NO-SUCH-CIPHER\": no cipher match."},
      {R"("tls_ciphers": "TLS_AES_128_GCM_SHA256")",
       "Invalid tls_ciphers: OpenSSL refuses \"TLS_AES_128_GCM_SHA256\": no cipher match."},
      {R"("tls_ciphersuites": "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256")", ""},
      {R"("tls_ciphersuites": "ECDHE-RSA-AES128-GCM-SHA256")",
       "Invalid tls_ciphersuites: OpenSSL refuses \"ECDHE-RSA-AES128-GCM-SHA256\": no cipher match."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    test::TempDir directory;
    // A new reader and directory per case, so that nothing read for one case can reach the next.
    ConfigReader reader;
    const auto [config, error] =
        ReadConfig(directory.write("config.json", "{" + base + (c.extra.empty() ? "" : ", " + c.extra) + "}"), reader);
    if (c.error.empty()) {
      EXPECT_FALSE(error) << error.message();
    } else {
      // Stops the whole test if a bad value was taken, since there would be no message to compare.
      ASSERT_TRUE(error);
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

TEST(FrontDoorConfig, TheConfigLineShowsEveryKeyAndMasksTheTokenKey) {
  test::TempDir directory;
  ConfigReader reader;
  const auto [config, error] = ReadConfig(
      directory.write("config.yaml",
                      "max_bandwidth: 800000000\nallowed_bandwidth: 80%\ntoken_api_key: s3cret-key\n"
                      "token_rate_limit: 2.5\nmax_pending_per_address: 7\nproxy_protocol: true\n"
                      "proxy_protocol_from: [10.1.2.3/8, '::ffff:10.0.0.1']\nbind: [127.0.0.1, '::1']\n"
                      "metrics_bind: 127.0.0.1:9100\ntls_ciphersuites: TLS_AES_128_GCM_SHA256\n"),
      reader);
  // Must stop here on failure, because the record is dereferenced next.
  ASSERT_FALSE(error) << error.message();
  const std::string line = config->describe();
  // Searches for the start of the key only, so that a partly masked key fails too.
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find(" TokenApiKey:******** TokenRateLimit:2.5 TokenRateBurst:5 MaxPendingPerAddress:7 "
                      "ProxyProtocol:true ProxyProtocolFrom:[10.0.0.0/8 ::ffff:10.0.0.1] Bind:[127.0.0.1 ::1] "
                      "MetricsBind:127.0.0.1:9100 TlsMinVersion:1.2 TlsCiphers: "
                      "TlsCiphersuites:TLS_AES_128_GCM_SHA256 Threads:0}"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace corvane
