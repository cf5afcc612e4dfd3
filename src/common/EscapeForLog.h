#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

/// How much of one piece of outside text a log line shows: enough to tell
/// what was sent, and a line stays a few kilobytes whatever a client sends.
inline constexpr std::size_t maxLoggedTextBytes = 1024;

/// Text that came from outside (a request path, a token, a body) as it may
/// stand inside a log line, so that it can neither end the line nor start a
/// forged one. Control bytes (below 0x20, and 0x7F) become \n, \r, \t or
/// \xHH, and a backslash becomes \\, so every escape reads back one way;
/// everything else, UTF-8 included, stays as it is. Input beyond `maxBytes`
/// is left out (never in the middle of a UTF-8 character), and a marker
/// "[... N more bytes]" says how many bytes of the input were.
std::string escapeForLog(std::string_view text, std::size_t maxBytes = maxLoggedTextBytes);

}  // namespace corvane
