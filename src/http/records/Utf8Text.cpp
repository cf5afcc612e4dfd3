/*
 * Decodes UTF-8 strictly, one code point at a time, and uses that to repair text. The first byte
 * gives the length, its payload bits and the range allowed for the second byte; the following
 * bytes are then checked and folded in. The repair loop copies valid sequences unchanged and steps
 * by the size the decoder reports.
 */
#include "http/records/Utf8Text.h"

namespace corvane {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// The range of the second byte depends on the first: it is what excludes
// overlong forms, surrogates and code points beyond U+10FFFF.
struct LeadByte {
  std::size_t size;
  char32_t bits;
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadByte leadByte(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, static_cast<char32_t>(byte & 0x1F), 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0x0, 0xA0, 0xBF};
  // 0xE0 and 0xED have narrower second bytes, so they must be tested before the general three-byte
  // range, which includes 0xED.
  if (byte == 0xED) return {3, 0xD, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, static_cast<char32_t>(byte & 0x0F), 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x0, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, static_cast<char32_t>(byte & 0x07), 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x4, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

}  // namespace

Utf8Rune decodeUtf8Rune(std::string_view text, std::size_t offset) {
  const auto first = static_cast<unsigned char>(text[offset]);
  if (first < 0x80) {
    return {first, 1, true};
  }
  const LeadByte lead = leadByte(first);
  // The length check comes before the loop, which indexes without bounds checks.
  if (lead.size == 0 || offset + lead.size > text.size()) {
    return {};
  }
  char32_t value = lead.bits;
  for (std::size_t i = 1; i < lead.size; ++i) {
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    const bool fits = i == 1 ? isContinuation(byte, lead.secondLow, lead.secondHigh) : isContinuation(byte);
    if (!fits) {
      return {};
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, lead.size, true};
}

std::string toValidUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Rune rune = decodeUtf8Rune(text, offset);
    if (rune.valid) {
      result.append(text.substr(offset, rune.size));
    } else {
      result.append(kReplacementCharacter);
    }
    // An invalid rune has size 1, so the loop always advances: a cut-short E2 82 becomes two
    // replacement characters.
    offset += rune.size;
  }
  return result;
}

}  // namespace corvane
