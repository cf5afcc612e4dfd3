#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"

namespace corvane {

/// A JSON value as it stands in a request body. Unlike boost::json::value it
/// keeps every object member in document order, duplicates and case variants
/// of a key included, so that the member read last decides a field; and it
/// keeps numbers as their literal text, so that integer fields can refuse
/// "1.0" or "1e2" that a number type would have rounded into an integer.
class JsonNode {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  struct Member;

  /// Reads the one JSON value at the start of `data` (white space before it
  /// allowed). The bytes behind its end are not looked at. Invalid UTF-8 in
  /// strings and keys becomes U+FFFD rather than a failure.
  static Result<JsonNode> readFirstValue(std::string_view data);

  Kind kind = Kind::Null;
  bool boolean = false;
  /// The string's characters or the number's literal text.
  std::string text;
  std::vector<JsonNode> items;
  std::vector<Member> members;

  /// The JSON name of the kind, for error texts ("number", "object", ...).
  [[nodiscard]] std::string_view kindName() const;
  /// The value as it would be written back, shortened for error texts.
  [[nodiscard]] std::string describe() const;
};

/// One member of an object. A struct completed after JsonNode rather than a
/// std::pair<std::string, JsonNode>: a pair may not be instantiated while
/// JsonNode is still incomplete, and clang does so for the implicit members of
/// JsonNode, where a std::vector of a declared struct is fine.
struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

}  // namespace corvane
