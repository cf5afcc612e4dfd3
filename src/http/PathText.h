#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

/// The canonical form of a request path: "/" for the empty path, a leading "/",
/// "." and ".." elements and repeated slashes resolved, a trailing "/" kept.
std::string cleanPath(std::string_view path);
/// Whether `cleanPath` would leave `path` as it is; nothing is allocated to find out.
bool isCleanPath(std::string_view path);

/// Percent-decodes a request path; nothing when an escape is malformed.
std::optional<std::string> decodePath(std::string_view encoded);

/// Percent-encodes a decoded path for a Location header: unreserved characters,
/// "/" and the sub-delimiters that paths allow stay as they are.
std::string encodePath(std::string_view path);

}  // namespace corvane
