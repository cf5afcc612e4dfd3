/*
 * Turns properties text into a ConfigMap in a single pass over a view of the caller's text.
 * parseAll pulls logical lines until none is left; each is cut at its separator while still
 * escaped, and key and value are unescaped afterwards, so an escaped "=" cannot end a key. The
 * line counters advance as natural lines are consumed, which lets an escape error name the line
 * its entry began on.
 */
#include "process/PropertiesParser.h"

#include "process/ConfigParsing.h"

namespace corvane {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view withoutLeadingBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text[0])) {
    text.remove_prefix(1);
  }
  return text;
}

bool endsWithOddBackslashes(std::string_view line) {
  // Backslashes pair up as escaped backslashes, so only one left over continues the line: "a\\"
  // ends here, "a\\\" goes on.
  std::size_t count = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) {
    ++count;
  }
  return count % 2 == 1;
}

/// Where the key ends: the first separator ("=", ":" or a blank) that is not escaped.
std::size_t keyEnd(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\\') {
      // Skips the escaped character unseen, so "a\=b=c" gives 4, the second "=". The step may pass
      // the end; the loop then stops and the size is returned, which keeps the caller's substr in
      // range.
      i += 2;
      continue;
    }
    if (line[i] == '=' || line[i] == ':' || isBlank(line[i])) {
      return i;
    }
    ++i;
  }
  return line.size();
}

/// The value after the separator: blanks, then at most one "=" or ":", then blanks.
std::string_view valueAfterKey(std::string_view afterKey) {
  std::string_view rest = withoutLeadingBlanks(afterKey);
  // Only one separator is dropped: "a = = b" has the value "= b".
  if (!rest.empty() && (rest[0] == '=' || rest[0] == ':')) {
    rest.remove_prefix(1);
  }
  return withoutLeadingBlanks(rest);
}

/// Four hex digits at the front of `text`, or nothing.
std::optional<char32_t> hexQuad(std::string_view text) {
  if (text.size() < 4) {
    return std::nullopt;
  }
  char32_t value = 0;
  for (const char c : text.substr(0, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char simpleEscape(char c) {
  switch (c) {
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    case 'f': return '\f';
    default: return c;  // "\=", "\:", "\ ", "\\" and any other character stand for themselves
  }
}

}  // namespace

Result<ConfigMap> PropertiesParser::parse(std::string_view text) { return PropertiesParser(text).parseAll(); }

Result<ConfigMap> PropertiesParser::parseAll() {
  ConfigMap map;
  while (const auto line = nextLogicalLine()) {
    if (Error error = addEntry(*line, map)) {
      // The first bad entry ends the parse, and the entries read so far are dropped with it.
      return {{}, error};
    }
  }
  return {std::move(map), {}};
}

std::optional<std::string_view> PropertiesParser::nextNaturalLine() {
  if (rest_.empty()) {
    return std::nullopt;
  }
  const std::size_t end = rest_.find_first_of("\r\n");
  const std::string_view line = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    rest_ = {};
  } else {
    // A \r\n pair is consumed as one terminator. Taken as two, it would count an extra line and
    // supply an empty one that ends a continuation early.
    const bool crlf = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n';
    rest_.remove_prefix(end + (crlf ? 2 : 1));
  }
  ++lineNumber_;
  return line;
}

std::optional<std::string> PropertiesParser::nextLogicalLine() {
  while (const auto natural = nextNaturalLine()) {
    const std::string_view first = withoutLeadingBlanks(*natural);
    // A comment never continues, even when it ends in a backslash.
    if (first.empty() || first[0] == '#' || first[0] == '!') {
      continue;
    }
    // Taken before the continuations are read, since those move lineNumber_ on.
    entryLineNumber_ = lineNumber_;
    std::string line(first);
    // Tested again after each join, so an entry can span many lines. Continuations are joined
    // whatever they hold: one starting with "#" is text here, not a comment. At the end of the
    // text the backslash is simply dropped.
    while (endsWithOddBackslashes(line)) {
      line.pop_back();
      const auto continuation = nextNaturalLine();
      if (!continuation) {
        break;
      }
      line += withoutLeadingBlanks(*continuation);
    }
    return line;
  }
  return std::nullopt;
}

Error PropertiesParser::addEntry(std::string_view line, ConfigMap& map) const {
  const std::size_t end = keyEnd(line);
  auto [key, keyError] = unescape(line.substr(0, end));
  if (keyError) {
    return keyError;
  }
  auto [value, valueError] = unescape(valueAfterKey(line.substr(end)));
  if (valueError) {
    return valueError;
  }
  // Keys differing only in case are the same key, and the last entry wins. A line without a
  // separator stores an empty value.
  map[lowerCased(key)] = ConfigValue::ofText(std::move(value));
  return {};
}

Result<std::string> PropertiesParser::unescape(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text[0];
    text.remove_prefix(1);
    // A backslash with nothing after it is kept as a plain character.
    if (c != '\\' || text.empty()) {
      out.push_back(c);
      continue;
    }
    const char escaped = text[0];
    text.remove_prefix(1);
    if (escaped != 'u') {
      out.push_back(simpleEscape(escaped));
      continue;
    }
    const auto unit = hexQuad(text);
    if (!unit) {
      return {{}, configSyntaxError(entryLineNumber_, "malformed \\uXXXX escape")};
    }
    text.remove_prefix(4);
    char32_t codePoint = *unit;
    // Characters beyond the basic plane arrive as a pair of escaped UTF-16 surrogates.
    if (isHighSurrogate(codePoint) && text.size() >= 6 && text.substr(0, 2) == "\\u") {
      // The second escape is consumed only if it completes the pair: D83D and DE00 give 0x10000 +
      // 0xF400 + 0x200 = 0x1F600. Otherwise it stays in the text for the next round to decode or
      // refuse.
      if (const auto low = hexQuad(text.substr(2)); low && isLowSurrogate(*low)) {
        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
        text.remove_prefix(6);
      }
    }
    // A surrogate left alone has no valid UTF-8 form, so U+FFFD takes its place.
    appendUtf8(out, isHighSurrogate(codePoint) || isLowSurrogate(codePoint) ? U'\uFFFD' : codePoint);
  }
  return {std::move(out), {}};
}

}  // namespace corvane
