#include "http/records/JsonIndentWriter.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "http/records/Utf8Text.h"

namespace corvane {
namespace {

constexpr std::string_view kIndent = "  ";

// The escape of one code point, or nothing when it is written as it is.
// "<", ">" and "&" are escaped so that a reply cannot open markup when shown
// in a page; U+2028 and U+2029 because script parsers take them as line ends.
std::string_view shortEscape(char32_t rune) {
  switch (rune) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return {};
  }
}

bool needsUnicodeEscape(char32_t rune) {
  return rune < 0x20 || rune == '<' || rune == '>' || rune == '&' || rune == 0x2028 || rune == 0x2029;
}

}  // namespace

Result<std::string> JsonIndentWriter::write(const boost::json::value& value) {
  JsonIndentWriter writer;
  writer.value(value, 0);
  if (writer.error_) {
    return {{}, writer.error_};
  }
  return {std::move(writer.out_), {}};
}

void JsonIndentWriter::value(const boost::json::value& value, std::size_t depth) {
  switch (value.kind()) {
    case boost::json::kind::null: out_ += "null"; break;
    case boost::json::kind::bool_: out_ += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out_ += fmt::format("{}", value.get_int64()); break;
    case boost::json::kind::uint64: out_ += fmt::format("{}", value.get_uint64()); break;
    case boost::json::kind::double_: real(value.get_double()); break;
    case boost::json::kind::string: string(value.get_string()); break;
    case boost::json::kind::array: array(value.get_array(), depth); break;
    case boost::json::kind::object: object(value.get_object(), depth); break;
  }
}

void JsonIndentWriter::object(const boost::json::object& object, std::size_t depth) {
  if (object.empty()) {
    out_ += "{}";
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& member : object) {
    out_ += first ? "" : ",";
    first = false;
    newLine(depth + 1);
    string(member.key());
    out_ += ": ";
    value(member.value(), depth + 1);
  }
  newLine(depth);
  out_ += '}';
}

void JsonIndentWriter::array(const boost::json::array& array, std::size_t depth) {
  if (array.empty()) {
    out_ += "[]";
    return;
  }
  out_ += '[';
  bool first = true;
  for (const auto& item : array) {
    out_ += first ? "" : ",";
    first = false;
    newLine(depth + 1);
    value(item, depth + 1);
  }
  newLine(depth);
  out_ += ']';
}

// Bytes that are no UTF-8 cannot be sent as they are; each becomes U+FFFD.
void JsonIndentWriter::string(std::string_view text) {
  out_ += '"';
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Rune rune = decodeUtf8Rune(text, offset);
    const std::string_view escape = rune.valid ? shortEscape(rune.value) : std::string_view{};
    if (!rune.valid) {
      out_ += "\\ufffd";
    } else if (!escape.empty()) {
      out_ += escape;
    } else if (needsUnicodeEscape(rune.value)) {
      out_ += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune.value));
    } else {
      out_.append(text.substr(offset, rune.size));
    }
    offset += rune.size;
  }
  out_ += '"';
}

// The shortest text that reads back as the same double; plain decimals in the
// usual magnitudes, exponent form for the very small and the very large.
void JsonIndentWriter::real(double number) {
  if (!std::isfinite(number)) {
    error_ = Error::withMessage(fmt::format("unsupported value: {}", number));
    out_ += "null";
    return;
  }
  const double magnitude = std::fabs(number);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  const auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, number,
                                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, status == std::errc{} ? end : buffer);
  // "1e-07" reads better as "1e-7".
  const std::size_t size = text.size();
  if (exponent && size >= 4 && text[size - 4] == 'e' && text[size - 3] == '-' && text[size - 2] == '0') {
    text.erase(size - 2, 1);
  }
  out_ += text;
}

void JsonIndentWriter::newLine(std::size_t depth) {
  out_ += '\n';
  for (std::size_t level = 0; level < depth; ++level) {
    out_ += kIndent;
  }
}

}  // namespace corvane
