// Text from clients as it goes into a log line. The first two bytes are the
// bound (little-endian), the rest is the text. The escaped text must hold no
// control byte, must read back to the kept part of the input, and the kept
// part must respect the bound and never split a UTF-8 character.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "common/EscapeForLog.h"

namespace {

constexpr std::size_t maxUtf8ContinuationBytes = 3;

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Reads escaped text back; nothing when it holds a sequence that escaping
/// never writes.
std::optional<std::string> unescaped(std::string_view escaped) {
  std::string text;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      text.push_back(escaped[i]);
      continue;
    }
    if (++i == escaped.size()) {
      return std::nullopt;
    }
    switch (escaped[i]) {
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case '\\': text.push_back('\\'); break;
      case 'x': {
        if (i + 2 >= escaped.size()) {
          return std::nullopt;
        }
        const int high = hexValue(escaped[i + 1]);
        const int low = hexValue(escaped[i + 2]);
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        text.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return text;
}

/// The number of left-out bytes that a trailing "[... N more bytes]" names.
std::optional<std::size_t> leftOutCount(std::string_view escaped, std::size_t& markerStart) {
  constexpr std::string_view open = "[... ";
  constexpr std::string_view close = " more bytes]";
  if (!escaped.ends_with(close)) {
    return std::nullopt;
  }
  markerStart = escaped.rfind(open);
  if (markerStart == std::string_view::npos) {
    return std::nullopt;
  }
  const char* first = escaped.data() + markerStart + open.size();
  const char* last = escaped.data() + escaped.size() - close.size();
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(first, last, count);
  if (error != std::errc{} || end != last) {
    return std::nullopt;
  }
  return count;
}

/// Whether `escaped` is the whole of `text`, escaped.
bool isWholeText(std::string_view escaped, std::string_view text, std::size_t maxBytes) {
  return text.size() <= maxBytes && unescaped(escaped) == text;
}

/// Whether a cut at `kept` is where a bound of `maxBytes` cuts `text`: at the
/// bound, or moved back over continuation bytes to the first byte of a UTF-8
/// character, but never by more than a character has continuation bytes.
bool isCutForBound(std::string_view text, std::size_t kept, std::size_t maxBytes) {
  if (kept > maxBytes || kept + maxUtf8ContinuationBytes < maxBytes) {
    return false;
  }
  for (std::size_t skipped = kept + 1; skipped <= maxBytes; ++skipped) {
    if (!isContinuation(text[skipped])) {
      return false;
    }
  }
  const bool gaveUp = kept == 0 || kept + maxUtf8ContinuationBytes == maxBytes;
  return gaveUp || !isContinuation(text[kept]);
}

/// Whether `escaped` is a cut of `text` for the bound, escaped, and the marker.
bool isCutText(std::string_view escaped, std::string_view text, std::size_t maxBytes) {
  std::size_t markerStart = 0;
  const auto leftOut = leftOutCount(escaped, markerStart);
  if (text.size() <= maxBytes || !leftOut || *leftOut == 0 || *leftOut > text.size()) {
    return false;
  }
  const std::size_t kept = text.size() - *leftOut;
  return isCutForBound(text, kept, maxBytes) && unescaped(escaped.substr(0, markerStart)) == text.substr(0, kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t maxBytes = data[0] | (std::size_t{data[1]} << 8);
  const std::string_view text = corvane::fuzz::asText(data + 2, size - 2);
  const std::string escaped = corvane::escapeForLog(text, maxBytes);

  for (const char c : escaped) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
  }
  FUZZ_CHECK(isWholeText(escaped, text, maxBytes) || isCutText(escaped, text, maxBytes));
  return 0;
}
