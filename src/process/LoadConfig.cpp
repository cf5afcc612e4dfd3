#include "process/LoadConfig.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <limits>

#include "common/EndpointText.h"
#include "common/IntegerLiteral.h"
#include "common/Logger.h"
#include "http/TlsSettings.h"

namespace corvane {
namespace {

/// Bandwidth arithmetic is done in doubles; this brings a result back to an
/// unsigned count, saturating where a double passes the 64-bit range.
std::uint64_t toUnsigned(double value) {
  if (std::isnan(value) || value <= 0) {
    return 0;
  }
  if (value >= 18446744073709551616.0) {  // 2^64
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

std::uint64_t bitsToBytes(std::uint64_t bits) { return toUnsigned(std::floor(static_cast<double>(bits) * 0.125)); }

/// Base64 (standard alphabet, with padding) of the SHA-256 digest of `text`.
std::string passwordDigest(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    RELAY_FATAL("Can't compute the password digest.");
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};  // room for the final NUL
  const int encodedLength = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return {reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(encodedLength)};
}

void registerDefaults(ConfigReader& reader) {
  reader.setDefault("token_timeout", ConfigValue::ofText("15s"));
  reader.setDefault("auth_timeout", ConfigValue::ofText("5s"));
  reader.setDefault("join_timeout", ConfigValue::ofText("5s"));
  reader.setDefault("drain_timeout", ConfigValue::ofText("10m"));
  reader.setDefault("token_rate_burst", ConfigValue::ofInteger(5));
  reader.setDefault("tls_min_version", ConfigValue::ofText("1.2"));
  reader.setDefault("sampling_interval", ConfigValue::ofText("1s"));
  reader.setDefault("samples_count", ConfigValue::ofInteger(5));
  reader.setDefault("free_users_allowed", ConfigValue::ofBoolean(true));
  reader.setDefault("paid_users_allowed", ConfigValue::ofBoolean(true));
}

/// How a reading treats an allowed bandwidth that is no number: a start-up
/// stops there, outside the logger, with its own exit status; a running relay
/// that re-reads its file is told, as of any other fault.
enum class UnreadableBandwidth { Exit, Refuse };

Result<std::uint64_t> allowedBandwidthOf(std::uint64_t maxBandwidth, const std::string& avail,
                                         UnreadableBandwidth unreadable) {
  const auto [bits, error] = parseAllowedBandwidth(maxBandwidth, avail);
  if (!error) {
    return {bits, {}};
  }
  const std::string message = fmt::format("Can't parse allowed bandwidth \"{}\", error: {}", avail, error.message());
  if (unreadable == UnreadableBandwidth::Refuse) {
    return {0, Error::withMessage(message)};
  }
  writeToStandardError(message + "\n");
  std::exit(2);
}

/// The window's samples are kept in memory and printed on one status line
/// after every window: an hour of samples at the default interval is far more
/// than a judgement of recent traffic needs, and keeps both small.
constexpr std::int64_t maxSamplesCount = 3600;

/// Far more threads than any machine has cores: a count above it is a slip.
constexpr std::int64_t maxThreads = 1024;

/// The groups report their bytes once a second, so samples much shorter than
/// that only add empty ones; below this the clock would mostly write status
/// lines (thousands a second at a nanosecond).
constexpr Duration minSamplingInterval = std::chrono::milliseconds(100);

struct Timeouts {
  Duration token{};
  Duration auth{};
  Duration join{};
  Duration sampling{};
  Duration drain{};
};

Result<Timeouts> readTimeouts(const ConfigReader& reader) {
  Timeouts timeouts;
  const struct {
    std::string_view key;
    Duration* target;
    const FixedError* failure;
  } fields[] = {
      {"token_timeout", &timeouts.token, &ErrInvalidTokenTimeout},
      {"auth_timeout", &timeouts.auth, &ErrInvalidAuthTimeout},
      {"join_timeout", &timeouts.join, &ErrInvalidJoinTimeout},
      {"sampling_interval", &timeouts.sampling, &ErrInvalidSamplingInterval},
      {"drain_timeout", &timeouts.drain, &ErrInvalidDrainTimeout},
  };
  for (const auto& field : fields) {
    const auto [duration, error] = parseDuration(reader.getString(field.key));
    if (error) {
      return {{}, *field.failure};
    }
    *field.target = duration;
  }
  // The sampling clock ticks with this period, so it must be positive, and
  // not so short that the clock does little but log.
  if (timeouts.sampling < minSamplingInterval) {
    return {{}, ErrInvalidSamplingInterval};
  }
  if (timeouts.drain < Duration::zero()) {
    return {{}, ErrInvalidDrainTimeout};
  }
  return {timeouts, {}};
}

/// Replaces the password by its digest; a password under 32 bytes is kept
/// (digested) but marked as not matching the required pattern.
void applyPassword(Config& config, const std::string& password) {
  config.PasswordPatternValid = true;
  if (password.empty()) {
    return;
  }
  config.Password = passwordDigest(password);
  if (password.size() < 32) {
    config.PasswordPatternValid = false;
  }
}

}  // namespace

Result<std::uint64_t> parseAllowedBandwidth(std::uint64_t max, std::string_view avail) {
  if (!avail.empty() && avail.back() == '%') {
    avail.remove_suffix(1);
    const auto [percent, error] = parseUnsignedDecimal(avail, 32);
    if (error) {
      return {0, error};
    }
    // Quotient first, then product, in doubles: 100 * (7 / 100.0) lands just
    // above 7 and rounds up to 8. Reordering would change the derived limits.
    return {toUnsigned(std::ceil(static_cast<double>(max) * (static_cast<double>(percent) / 100.0))), {}};
  }
  return parseUnsignedDecimal(avail, 32);
}

namespace {

Error readTokenLimits(const ConfigReader& reader, Config& config) {
  if (reader.isSet("token_api_key")) {
    config.TokenApiKey = reader.getString("token_api_key");
    if (config.TokenApiKey.find_first_not_of(" \t\r\n") == std::string::npos) {
      return ErrEmptyTokenApiKey;
    }
  }
  if (reader.isSet("token_rate_limit")) {
    const std::optional<double> rate = reader.getNumber("token_rate_limit");
    if (!rate || !std::isfinite(*rate) || *rate < 0) {
      return ErrInvalidTokenRateLimit;
    }
    config.TokenRateLimit = *rate;
  }
  config.TokenRateBurst = reader.getInt64("token_rate_burst");
  if (config.TokenRateBurst < 1) {
    return ErrInvalidTokenRateBurst;
  }
  config.MaxPendingPerAddress = reader.getInt64("max_pending_per_address");
  if (config.MaxPendingPerAddress < 0) {
    return ErrInvalidMaxPendingPerAddress;
  }
  return {};
}

Error readListeners(const ConfigReader& reader, Config& config) {
  config.ProxyProtocol = reader.getBool("proxy_protocol");
  for (const std::string& item : reader.getList("proxy_protocol_from")) {
    auto [range, error] = AddressRange::parse(item);
    if (error) {
      return Error::withMessage(fmt::format("Invalid proxy_protocol_from: {}.", error.message()));
    }
    config.ProxyProtocolFrom.push_back(range);
  }
  if (config.ProxyProtocol && config.ProxyProtocolFrom.empty()) {
    return ErrProxyProtocolFromMissing;
  }
  for (const std::string& item : reader.getList("bind")) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(item, ec);
    if (ec) {
      return Error::withMessage(fmt::format("Invalid bind address: \"{}\".", item));
    }
    config.Bind.push_back(item);
  }
  config.MetricsBind = reader.getString("metrics_bind");
  if (!config.MetricsBind.empty() && !parseEndpointText(config.MetricsBind)) {
    return Error::withMessage(
        fmt::format("Invalid metrics_bind: \"{}\" is no address:port.", config.MetricsBind));
  }
  return {};
}

Error readTlsSettings(const ConfigReader& reader, Config& config) {
  config.TlsMinVersion = reader.getString("tls_min_version");
  if (config.TlsMinVersion != "1.0" && config.TlsMinVersion != "1.1" && config.TlsMinVersion != "1.2" &&
      config.TlsMinVersion != "1.3") {
    return Error::withMessage(
        fmt::format("Invalid tls_min_version: \"{}\" (1.0, 1.1, 1.2 or 1.3).", config.TlsMinVersion));
  }
  config.TlsCiphers = reader.getString("tls_ciphers");
  config.TlsCiphersuites = reader.getString("tls_ciphersuites");
  // Checked as the listener applies them, so that the check, the start and a
  // reload refuse a list before anyone connects, whether TLS is on or not.
  return TlsSettings::check(config);
}

/// The keys that guard the port: who may post tokens and how often, where
/// the relay listens and who may speak for a client, and TLS.
Error readFrontDoor(const ConfigReader& reader, Config& config) {
  if (Error error = readTokenLimits(reader, config)) {
    return error;
  }
  if (Error error = readListeners(reader, config)) {
    return error;
  }
  return readTlsSettings(reader, config);
}

Result<std::shared_ptr<Config>> readConfig(const std::string& filename, ConfigReader& reader,
                                           UnreadableBandwidth unreadable) {
  if (!filename.empty()) {
    reader.setConfigFile(filename);
  }
  if (Error error = reader.readInConfig()) {
    return {nullptr, error};
  }
  registerDefaults(reader);

  // A negative count wraps around to a huge unsigned one, as bits/s are unsigned.
  const auto maxBandwidth = static_cast<std::uint64_t>(reader.getInt64("max_bandwidth"));
  const std::uint64_t maxBandwidthBytes = bitsToBytes(maxBandwidth);
  if (maxBandwidthBytes == 0) {
    return {nullptr, ErrInvalidMaxBandwidth};
  }
  const std::int64_t samplesCount = reader.getInt64("samples_count");
  if (samplesCount < 1 || samplesCount > maxSamplesCount) {
    return {nullptr, ErrInvalidSamplesCount};
  }
  const std::int64_t threads = reader.getInt64("threads");
  if (threads < 0 || threads > maxThreads) {
    return {nullptr, ErrInvalidThreads};
  }
  const std::string avail = reader.getString("allowed_bandwidth");
  if (avail.empty()) {
    return {nullptr, ErrNoAllowedBandwidthSet};
  }
  const auto [allowedBandwidth, bandwidthError] = allowedBandwidthOf(maxBandwidth, avail, unreadable);
  if (bandwidthError) {
    return {nullptr, bandwidthError};
  }
  const std::uint64_t allowedBandwidthBytes = bitsToBytes(allowedBandwidth);
  if (maxBandwidth < allowedBandwidth) {
    return {nullptr, ErrInvalidAllowedBandwidth};
  }
  const std::uint64_t softBandwidthLimitBytes = toUnsigned(std::ceil(0.3 * static_cast<double>(allowedBandwidthBytes)));

  const auto [timeouts, timeoutError] = readTimeouts(reader);
  if (timeoutError) {
    return {nullptr, timeoutError};
  }
  if (reader.getBool("tlsEnabled") && (reader.getString("key").empty() || reader.getString("cert").empty())) {
    return {nullptr, ErrKeyCertNotDefined};
  }

  auto config = std::make_shared<Config>();
  if (Error error = readFrontDoor(reader, *config)) {
    return {nullptr, error};
  }
  config->TokenTimeout = timeouts.token;
  config->AuthTimeout = timeouts.auth;
  config->JoinTimeout = timeouts.join;
  config->DrainTimeout = timeouts.drain;
  config->Port = reader.getInt64("port");
  config->MaxBandwidth = maxBandwidthBytes;
  config->AllowedBandwidth = allowedBandwidthBytes;
  config->SoftBandwidthLimit = softBandwidthLimitBytes;
  config->SamplingInterval = timeouts.sampling;
  config->SamplesCount = samplesCount;
  config->Threads = threads;
  config->FreeUsersAllowed = reader.getBool("free_users_allowed");
  config->PaidUsersAllowed = reader.getBool("paid_users_allowed");
  config->TlsEnabled = reader.getBool("tlsEnabled");
  config->Cert = reader.getString("cert");
  config->Key = reader.getString("key");
  applyPassword(*config, reader.getString("password"));
  return {config, {}};
}

}  // namespace

Result<std::shared_ptr<Config>> LoadConfig(const std::string& filename, ConfigReader& reader) {
  auto loaded = readConfig(filename, reader, UnreadableBandwidth::Exit);
  if (!loaded.error) {
    RELAY_LOG("Config:{}", loaded.value->describe());
  }
  return loaded;
}

Result<std::shared_ptr<Config>> ReadConfig(const std::string& filename, ConfigReader& reader) {
  return readConfig(filename, reader, UnreadableBandwidth::Refuse);
}

}  // namespace corvane
