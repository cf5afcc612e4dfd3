/*
 * Strips the one-character prefix from the first argument and compares the rest with two known
 * words.
 */
#include "CommandLine.h"

#include <string_view>

namespace service_host {
namespace {

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Only text is lowered, so word must be given in lowercase. Letters outside A to Z have to match
// exactly.
bool EqualsIgnoringAsciiCase(std::wstring_view text, std::wstring_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

CommandLine::Command CommandLine::Parse(std::span<const std::wstring> arguments) {
  if (arguments.empty()) return Command::RunService;
  const std::wstring_view first = arguments.front();
  // The empty check comes first because front() on an empty view is undefined.
  if (first.empty() || (first.front() != L'-' && first.front() != L'/')) return Command::RunService;
  const std::wstring_view word = first.substr(1);
  if (EqualsIgnoringAsciiCase(word, L"install")) return Command::Install;
  if (EqualsIgnoringAsciiCase(word, L"remove")) return Command::Remove;
  return Command::None;
}

}  // namespace service_host
