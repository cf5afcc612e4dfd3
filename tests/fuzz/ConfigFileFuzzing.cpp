#include "ConfigFileFuzzing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "FuzzCheck.h"
#include "common/Logger.h"
#include "process/Config.h"
#include "process/ConfigReader.h"
#include "process/LoadConfig.h"

namespace corvane::fuzz {
namespace {

/// LoadConfig logs the loaded configuration. The lines go nowhere, and with
/// the writer thread stopped each one is dropped by the thread that wrote it,
/// so no queue grows behind a loop that runs a million inputs.
void dropLogLines() {
  static const bool dropped = [] {
    Logger::instance().setSink([](std::string_view) {});
    Logger::instance().shutdown();
    return true;
  }();
  (void)dropped;
}

/// The file every input of this process is written to: LoadConfig reads files
/// only, and its extension picks the parser. The process id keeps parallel
/// fuzzers apart; the file is removed at exit.
const std::string& configPath(std::string_view extension) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("corvane-fuzz-{}.{}", ::getpid(), extension)).string();
  static const bool removedAtExit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }) == 0;
  (void)removedAtExit;
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(file.good());
}

/// LoadConfig ends the process with status 2 for an allowed_bandwidth that is
/// no number, which would stop the fuzzer at the first such file. Such a value
/// is overridden the way --allowed would, with a valid one; a readable value is
/// left to the file, so the bandwidth arithmetic is fuzzed too.
void overrideUnreadableAllowedBandwidth(ConfigReader& reader) {
  const std::string avail = reader.getString("allowed_bandwidth");
  if (avail.empty()) {
    return;  // refused before it is parsed
  }
  const auto maxBandwidth = static_cast<std::uint64_t>(reader.getInt64("max_bandwidth"));
  if (parseAllowedBandwidth(maxBandwidth, avail).error) {
    reader.bindOption("allowed_bandwidth", ConfigValue::ofText("80%"));
  }
}

/// What LoadConfig validated, as the operator's documentation states it, must
/// hold of the record it returns.
void checkLoaded(const Config& config) {
  FUZZ_CHECK(config.MaxBandwidth >= 1);
  FUZZ_CHECK(config.AllowedBandwidth <= config.MaxBandwidth);
  FUZZ_CHECK(config.SoftBandwidthLimit <= config.AllowedBandwidth);
  FUZZ_CHECK(config.SamplesCount >= 1 && config.SamplesCount <= 3600);
  FUZZ_CHECK(config.SamplingInterval >= std::chrono::milliseconds(100));
  FUZZ_CHECK(!config.TlsEnabled || (!config.Cert.empty() && !config.Key.empty()));
  // Base64 of a SHA-256 digest, and never shown in the logged record.
  FUZZ_CHECK(config.Password.empty() || config.Password.size() == 44);
  FUZZ_CHECK(config.Password.empty() || config.describe().find(config.Password) == std::string::npos);
}

}  // namespace

void loadConfigFile(std::string_view bytes, std::string_view extension) {
  dropLogLines();
  const std::string& path = configPath(extension);
  writeFile(path, bytes);

  ConfigReader reader;
  reader.setConfigFile(path);
  if (const Error error = reader.readInConfig()) {
    // The relay prints this after "Can't read configuration: ".
    FUZZ_CHECK(error.message().starts_with("While parsing config: "));
    return;
  }
  overrideUnreadableAllowedBandwidth(reader);
  const auto [config, error] = LoadConfig(path, reader);
  FUZZ_CHECK(static_cast<bool>(error) == (config == nullptr));
  if (config) {
    checkLoaded(*config);
  }
}

}  // namespace corvane::fuzz
