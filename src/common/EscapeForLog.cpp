/*
 * Cuts the input at a character boundary, escapes what is kept byte by byte, then adds the count
 * of bytes left out. The limit applies to the input: the output can be longer, since one control
 * byte may become four characters.
 */
#include "common/EscapeForLog.h"

#include <fmt/format.h>

namespace corvane {
namespace {

// A UTF-8 character has at most four bytes, so a run of stray continuation bytes cannot pull the
// cut back further than this.
constexpr std::size_t maxUtf8ContinuationBytes = 3;

bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0u) == 0x80u; }

/// Where to cut `text` to keep at most `maxBytes`: a cut inside a multi-byte
/// character moves back to that character's first byte.
std::size_t keptLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return text.size();
  }
  std::size_t cut = maxBytes;
  // text[cut] is the first byte left out. For "aé" (61 C3 A9) and a limit of 2 it is A9, so the
  // cut moves back to 1 and only "a" is kept.
  for (std::size_t back = 0; back < maxUtf8ContinuationBytes && cut > 0 && isUtf8Continuation(text[cut]); ++back) {
    --cut;
  }
  return cut;
}

void appendEscaped(std::string& out, char character) {
  switch (character) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Where char is signed, UTF-8 bytes are negative and would pass for control bytes below 0x20.
  const auto byte = static_cast<unsigned char>(character);
  if (byte < 0x20 || byte == 0x7F) {
    out += fmt::format("\\x{:02x}", byte);
  } else {
    out.push_back(character);
  }
}

}  // namespace

std::string escapeForLog(std::string_view text, std::size_t maxBytes) {
  const std::size_t kept = keptLength(text, maxBytes);
  std::string out;
  out.reserve(kept);
  for (const char character : text.substr(0, kept)) {
    appendEscaped(out, character);
  }
  if (kept < text.size()) {
    out += fmt::format("[... {} more bytes]", text.size() - kept);
  }
  return out;
}

}  // namespace corvane
