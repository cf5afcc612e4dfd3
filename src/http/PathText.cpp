/*
 * Brings request paths into one canonical form and converts them from and to percent-encoding.
 * `cleanPath` roots the path, lets `resolveElements` rebuild it and then restores a trailing
 * slash; `isCleanPath` applies the same element rules without building anything, so the two must
 * change together. Decoding can bring out slashes and dots that were escaped, so a path is
 * canonical only if it is cleaned after `decodePath`.
 */
#include "http/PathText.h"

#include <fmt/format.h>

#include <vector>

namespace corvane {
namespace {

/// Resolves "." and ".." and repeated slashes of a rooted path, without the
/// trailing-slash rule.
std::string resolveElements(std::string_view rooted) {
  // Views into `rooted`, which must outlive them; the result is copied out before returning.
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rooted.size()) {
    const std::size_t slash = std::min(rooted.find('/', start), rooted.size());
    const std::string_view element = rooted.substr(start, slash - start);
    if (element == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a" and never climbs
      // above the root.
      if (!elements.empty()) {
        elements.pop_back();
      }
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    // After the last element this is one past the size, which ends the loop.
    start = slash + 1;
  }
  std::string cleaned;
  for (const std::string_view element : elements) {
    cleaned += '/';
    cleaned += element;
  }
  return cleaned.empty() ? "/" : cleaned;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path[0] != '/') {
    rooted.push_back('/');
  }
  rooted.append(path);
  std::string cleaned = resolveElements(rooted);
  // Judged on the input, as `cleaned` has lost its last slash: "/a/./" gives "/a/", while "/a/.."
  // ends in a dot and gives "/".
  if (rooted.back() == '/' && cleaned != "/") {
    cleaned += '/';
  }
  return cleaned;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  // Every element between two slashes must be kept as it is: none empty (a
  // repeated slash), none "." or "..". Only the last may be empty: a trailing
  // slash, or the root itself.
  std::size_t start = 1;
  while (start < path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

std::optional<std::string> decodePath(std::string_view encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= encoded.size()) {
      return std::nullopt;
    }
    const int high = hexValue(encoded[i + 1]);
    const int low = hexValue(encoded[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::string encodePath(std::string_view path) {
  std::string encoded;
  for (const char c : path) {
    // Unsigned, so that a byte above 127 is written as two hex digits and not as a negative
    // number.
    const auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", byte);
    }
  }
  return encoded;
}

}  // namespace corvane
