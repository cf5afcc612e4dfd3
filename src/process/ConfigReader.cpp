/*
 * Loads one configuration file and answers typed look-ups from three layers of values: options,
 * file and defaults. The extension selects a parser, the file is read whole, and the parsed map
 * becomes the file layer. Each getter finds the key's value through `lookup` and leaves the
 * conversion to the matching `readAs` function, so the layers know nothing of types. Set the path
 * before reading; defaults and options can be added before or after, since precedence is decided
 * at look-up.
 */
#include "process/ConfigReader.h"


#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/FileDescriptorIo.h"
#include "common/Quote.h"
#include "common/SystemError.h"
#include "process/ConfigParsing.h"
#include "process/HclParser.h"
#include "process/JsonConfigParser.h"
#include "process/PropertiesParser.h"
#include "process/TomlConfigParser.h"
#include "process/YamlConfigParser.h"

namespace corvane {
namespace {

using FormatParser = Result<ConfigMap> (*)(std::string_view text);

/// The text after the last "." of the last path element; empty when there is none.
std::string_view extensionOf(std::string_view path) {
  // Directories are cut off first, or the dot in "relay.d/config" would yield the extension
  // "d/config".
  if (const std::size_t separator = path.find_last_of("/\\"); separator != std::string_view::npos) {
    path.remove_prefix(separator + 1);
  }
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
}

/// The parser for an extension; the match is case-sensitive on purpose, so
/// "config.JSON" is refused rather than guessed.
FormatParser parserFor(std::string_view extension) {
  if (extension == "json") return &JsonConfigParser::parse;
  if (extension == "toml") return &TomlConfigParser::parse;
  if (extension == "yaml" || extension == "yml") return &YamlConfigParser::parse;
  if (extension == "properties" || extension == "props" || extension == "prop") return &PropertiesParser::parse;
  if (extension == "hcl") return &HclParser::parse;
  return nullptr;
}

/// Reads `descriptor` to its end; 0 or the errno of the failed read.
int readToEnd(int descriptor, std::string& content) {
  std::array<char, 8192> buffer{};
  while (true) {
    // A read may return less than the buffer holds, so only a count of zero marks the end of the
    // file.
    const std::ptrdiff_t count = FileDescriptorIo::readSome(descriptor, buffer.data(), buffer.size());
    if (count == 0) {
      return 0;
    }
    if (count < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

Result<std::string> readWholeFile(const std::string& path) {
  const int descriptor = FileDescriptorIo::openForReading(path);
  if (descriptor < 0) {
    return {{}, Error::withMessage(describeSystemError("open", path, errno))};
  }
  std::string content;
  // The errno is kept as a value because closing the descriptor may overwrite it. Closing before
  // the check releases the descriptor on both paths.
  const int readFailure = readToEnd(descriptor, content);
  FileDescriptorIo::close(descriptor);
  if (readFailure != 0) {
    return {{}, Error::withMessage(describeSystemError("read", path, readFailure))};
  }
  return {std::move(content), {}};
}

}  // namespace

void ConfigReader::setConfigFile(std::string path) { path_ = std::move(path); }

Error ConfigReader::readInConfig() {
  const std::string_view extension = extensionOf(path_);
  const FormatParser parser = parserFor(extension);
  // The extension is checked before the file is opened, so an unsupported type is reported even
  // when the file does not exist.
  if (parser == nullptr) {
    return Error::withMessage(fmt::format("Unsupported Config Type {}", quoted(extension)));
  }
  auto [content, readError] = readWholeFile(path_);
  if (readError) {
    return readError;
  }
  auto [map, parseError] = parser(content);
  if (parseError) {
    return parseError;
  }
  // Reached only after a successful parse: a failed read leaves the earlier file layer as it was.
  // A successful one replaces it whole, without merging.
  file_ = std::move(map);
  return {};
}

// Setting the same key again, in any letter case, replaces the earlier value.
void ConfigReader::setDefault(std::string_view key, ConfigValue value) { defaults_[lowerCased(key)] = std::move(value); }

void ConfigReader::bindOption(std::string_view key, ConfigValue value) { options_[lowerCased(key)] = std::move(value); }

// For a key that no layer holds, `lookup` gives null, which the readers turn into 0, empty text,
// false, an empty list or, for `getNumber`, no value.
std::int64_t ConfigReader::getInt64(std::string_view key) const { return readAsInteger(lookup(key)); }

std::string ConfigReader::getString(std::string_view key) const { return readAsText(lookup(key)); }

bool ConfigReader::getBool(std::string_view key) const { return readAsBoolean(lookup(key)); }

std::vector<std::string> ConfigReader::getList(std::string_view key) const { return readAsList(lookup(key)); }

std::optional<double> ConfigReader::getNumber(std::string_view key) const { return readAsNumber(lookup(key)); }

bool ConfigReader::isSet(std::string_view key) const {
  const std::string lowered = lowerCased(key);
  // Defaults are left out on purpose: a key with only a default is answered by the getters yet
  // counts as not set.
  return options_.contains(lowered) || file_.contains(lowered);
}

// Lowers only the key asked for, so the parsers must deliver their maps with lower-case keys. The
// result points into a layer; the getters use it at once and do not keep it.
const ConfigValue* ConfigReader::lookup(std::string_view key) const {
  const std::string lowered = lowerCased(key);
  // A key present in a layer answers even when empty or of another kind: an
  // option beats the file, the file beats the default.
  for (const ConfigMap* layer : {&options_, &file_, &defaults_}) {
    if (const auto found = layer->find(lowered); found != layer->end()) {
      return &found->second;
    }
  }
  return nullptr;
}

}  // namespace corvane
