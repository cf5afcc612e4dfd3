#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "http/records/JsonNode.h"

namespace corvane {

/// The JSON keys of one record, each bound to a reader of its field. Applying
/// an object visits its members in document order, so of two members that name
/// the same field the later one wins. A key names a field by exact match, and
/// failing that by a match that ignores ASCII letter case; other keys are
/// skipped. JSON null leaves a text, number or boolean field as it was.
class JsonFieldReader {
 public:
  using Read = std::function<Error(const JsonNode& value)>;

  /// Room for the fields of most records at once: a reader is made for every
  /// record of every request, and growing the list field by field costs an
  /// allocation each time it doubles.
  explicit JsonFieldReader(std::string_view recordName) : recordName_(recordName) { fields_.reserve(16); }

  JsonFieldReader& bind(std::string_view key, Read read);
  /// Reads the members of `node` into the bound fields; `node` must be an object.
  [[nodiscard]] Error apply(const JsonNode& node) const;

  static Read text(std::string& field);
  static Read boolean(bool& field);
  /// RFC 3339 text; the field keeps the text as it was sent.
  static Read time(std::string& field);
  static Read textList(std::vector<std::string>& field);
  static Read integer(std::int64_t& field);

  /// An integer field of a type that wraps the integer (the enumerations).
  template <class Number>
  static Read integerAs(Number& field) {
    return [&field](const JsonNode& value) {
      std::int64_t number = 0;
      Error error = integer(number)(value);
      if (!error && value.kind != JsonNode::Kind::Null) {
        field = Number(number);
      }
      return error;
    };
  }

  /// A nested record: null empties the reference, an object is read into the
  /// record already there (made if there is none), so that of two objects
  /// under one key the later one's members win field by field.
  template <class Record>
  static Read record(std::shared_ptr<Record>& field) {
    return [&field](const JsonNode& value) -> Error {
      if (value.kind == JsonNode::Kind::Null) {
        field.reset();
        return {};
      }
      if (value.kind != JsonNode::Kind::Object) {
        return wrongKind(value, "an object");
      }
      if (!field) {
        field = std::make_shared<Record>();
      }
      return field->readJson(value);
    };
  }

  /// The error for a value of the wrong JSON type; `wanted` names the right one.
  static Error wrongKind(const JsonNode& value, std::string_view wanted);

 private:
  std::string_view recordName_;
  std::vector<std::pair<std::string_view, Read>> fields_;

  [[nodiscard]] const Read* find(std::string_view key) const;
};

}  // namespace corvane
