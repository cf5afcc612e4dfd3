/*
 * Turns HCL text into tokens on demand, working through one view that shrinks from the front. A
 * call of next() first drops blanks and comments, then picks a reader by the first one or two
 * characters; what no reader claims becomes a one-character symbol. The readers share the
 * remaining text and the line counter, so code that consumes a line break must also count it, or
 * later errors name the wrong line. The text is viewed, not copied, and must outlive the lexer;
 * tokens own their text.
 */
#include "process/HclLexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/Quote.h"
#include "process/ConfigParsing.h"

namespace corvane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A line break is a blank like the others, so the parser is not told where a line ended: "a = 1 b
// = 2" on one line reads as two items.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes of multi-byte UTF-8 characters count as letters, so keys may use any script.
bool isIdentifierStart(char c) {
  // The cast matters where char is signed: these bytes are negative there and would fail the
  // comparison with 0x80.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentifierPart(char c) { return isIdentifierStart(c) || isDigit(c) || c == '-' || c == '.'; }

std::size_t countWhile(std::string_view text, std::size_t from, bool (*predicate)(char)) {
  std::size_t i = from;
  while (i < text.size() && predicate(text[i])) {
    ++i;
  }
  return i - from;
}

// Strips '\r' too, so that a heredoc marker still matches in a file with CRLF line ends. A line of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// On a line of blanks alone the search gives npos, and the minimum turns that into the line's
// length.
std::size_t indentation(std::string_view line) { return std::min(line.find_first_not_of(" \t"), line.size()); }

/// Joins heredoc lines, each with its line break. The indented form drops the
/// indentation that all non-blank lines share, so the text can follow the code's layout.
std::string joinHeredoc(const std::vector<std::string_view>& lines, bool indented) {
  // Stays npos when no line has content; the minimum below then strips each line's own blanks.
  // With "a" indented by 4 and "b" by 6, the shared 4 go and "b" keeps 2.
  std::size_t common = std::string_view::npos;
  if (indented) {
    for (const std::string_view line : lines) {
      if (!trimmed(line).empty()) {
        common = std::min(common, indentation(line));
      }
    }
  }
  std::string out;
  for (std::string_view line : lines) {
    if (indented) {
      line.remove_prefix(std::min({common, indentation(line), line.size()}));
    }
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

Result<HclToken> HclLexer::next() {
  if (Error error = skipBlanksAndComments()) {
    return {{}, error};
  }
  if (rest_.empty()) {
    return {{HclToken::Type::End, {}, line_}, {}};
  }
  const char c = rest_[0];
  if (c == '"') {
    return readString();
  }
  if (rest_.substr(0, 2) == "<<") {
    return readHeredoc();
  }
  // A sign or point starts a number only if a digit follows directly; otherwise it falls through
  // to the symbol at the end.
  if (isDigit(c) || ((c == '-' || c == '.') && rest_.size() > 1 && isDigit(rest_[1]))) {
    return {readNumber(), {}};
  }
  if (isIdentifierStart(c)) {
    return {readIdentifier(), {}};
  }
  rest_.remove_prefix(1);
  return {{HclToken::Type::Symbol, std::string(1, c), line_}, {}};
}

Error HclLexer::skipBlanksAndComments() {
  while (!rest_.empty()) {
    if (isBlank(rest_[0])) {
      line_ += rest_[0] == '\n' ? 1 : 0;
      rest_.remove_prefix(1);
    } else if (rest_[0] == '#' || rest_.substr(0, 2) == "//") {
      takeLine();
    } else if (rest_.substr(0, 2) == "/*") {
      // Searches from behind the opener, so that the opener's star cannot double as the start of
      // the terminator.
      const std::size_t end = rest_.find("*/", 2);
      if (end == std::string_view::npos) {
        return configSyntaxError(line_, "comment not terminated");
      }
      line_ += static_cast<std::size_t>(std::count(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      rest_.remove_prefix(end + 2);
    } else {
      break;
    }
  }
  return {};
}

std::string_view HclLexer::takeLine() {
  const std::size_t end = rest_.find('\n');
  // Without a line break, end is npos and substr takes all that is left, so a heredoc's closing
  // marker may be the last thing in the text.
  const std::string_view line = rest_.substr(0, end);
  if (end == std::string_view::npos) {
    rest_ = {};
  } else {
    rest_.remove_prefix(end + 1);
    ++line_;
  }
  return line;
}

Result<HclToken> HclLexer::readString() {
  HclToken token{HclToken::Type::String, {}, line_};
  rest_.remove_prefix(1);
  while (!rest_.empty() && rest_[0] != '"') {
    if (rest_[0] == '\n') {
      break;  // strings do not span lines; heredocs do
    }
    if (rest_[0] == '\\') {
      if (Error error = readEscape(token.text)) {
        return {{}, error};
      }
      continue;
    }
    token.text.push_back(rest_[0]);
    rest_.remove_prefix(1);
  }
  // The loop also stops at a line break and at the end of the text; only a closing quote finishes
  // the string.
  if (rest_.empty() || rest_[0] != '"') {
    return {{}, configSyntaxError(token.line, "string not terminated")};
  }
  rest_.remove_prefix(1);
  return {std::move(token), {}};
}

Error HclLexer::readEscape(std::string& out) {
  if (rest_.size() < 2) {
    return configSyntaxError(line_, "string not terminated");
  }
  const char escaped = rest_[1];
  rest_.remove_prefix(2);
  switch (escaped) {
    case 'n': out.push_back('\n'); return {};
    case 't': out.push_back('\t'); return {};
    case 'r': out.push_back('\r'); return {};
    case 'a': out.push_back('\a'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'v': out.push_back('\v'); return {};
    case '\\': out.push_back('\\'); return {};
    case '"': out.push_back('"'); return {};
    case 'u':
    case 'U': break;
    default: return configSyntaxError(line_, fmt::format("unknown escape sequence \\{}", escaped));
  }
  const std::size_t digits = escaped == 'u' ? 4 : 8;
  if (countWhile(rest_, 0, isHexDigit) < digits) {
    return configSyntaxError(line_, fmt::format("escape \\{} needs {} hexadecimal digits", escaped, digits));
  }
  const auto codePoint = static_cast<char32_t>(std::stoul(std::string(rest_.substr(0, digits)), nullptr, 16));
  rest_.remove_prefix(digits);
  if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return configSyntaxError(line_, "escape names no Unicode character");
  }
  appendUtf8(out, codePoint);
  return {};
}

Result<HclToken> HclLexer::readHeredoc() {
  const std::size_t startLine = line_;
  rest_.remove_prefix(2);
  const bool indented = !rest_.empty() && rest_[0] == '-';
  if (indented) {
    rest_.remove_prefix(1);
  }
  const std::string_view marker = trimmed(takeLine());
  if (marker.empty() || marker.size() != countWhile(marker, 0, isIdentifierPart)) {
    return {{}, configSyntaxError(startLine, "heredoc needs an identifier and a line break after \"<<\"")};
  }
  std::vector<std::string_view> lines;
  while (!rest_.empty()) {
    const std::string_view line = takeLine();
    // The closing marker may be indented in both forms; a line that holds more than the marker is
    // content.
    if (trimmed(line) == marker) {
      return {{HclToken::Type::String, joinHeredoc(lines, indented), startLine}, {}};
    }
    // Drops the '\r' of a CRLF break, since joinHeredoc() ends each line with '\n' alone.
    lines.push_back(line.empty() || line.back() != '\r' ? line : line.substr(0, line.size() - 1));
  }
  return {{}, configSyntaxError(startLine, fmt::format("heredoc not terminated by {}", quoted(marker)))};
}

HclToken HclLexer::readNumber() {
  // Takes the widest run a number can span (digits, hex letters, point, sign of an
  // exponent); whether it is a valid number is for the parser to say.
  std::size_t length = rest_[0] == '-' ? 1 : 0;
  while (length < rest_.size()) {
    const char c = rest_[length];
    // In hexadecimal 'e' is a digit, not an exponent: "1e-5" is one token, but "0x1e-5" splits
    // into "0x1e" and "-5". The index length - 1 stays in range because a leading '-' is already
    // counted, so no sign is met at length 0.
    const bool exponentSign = (c == '+' || c == '-') && (rest_[length - 1] == 'e' || rest_[length - 1] == 'E') &&
                              rest_.substr(0, 2) != "0x" && rest_.substr(0, 3) != "-0x";
    if (!(isHexDigit(c) || c == '.' || c == 'x' || c == 'X' || exponentSign)) {
      break;
    }
    ++length;
  }
  HclToken token{HclToken::Type::Number, std::string(rest_.substr(0, length)), line_};
  rest_.remove_prefix(length);
  return token;
}

HclToken HclLexer::readIdentifier() {
  const std::size_t length = countWhile(rest_, 0, isIdentifierPart);
  HclToken token{HclToken::Type::Identifier, std::string(rest_.substr(0, length)), line_};
  rest_.remove_prefix(length);
  return token;
}

}  // namespace corvane
