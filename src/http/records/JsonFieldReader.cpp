/*
 * Moves the members of a parsed JSON object into the fields of a record. bind() collects pairs of
 * key and reader; apply() walks the object, looks up each key with find() and hands the value to
 * the reader, which checks its type and writes straight into the field. Readers hold references,
 * so the bound fields must outlive them. An error ends the walk and gains its path on the way out.
 */
#include "http/records/JsonFieldReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/Quote.h"
#include "http/records/Rfc3339Time.h"

namespace corvane {
namespace {

char asciiLower(char character) {
  return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool equalIgnoringAsciiCase(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char a, char b) { return asciiLower(a) == asciiLower(b); });
}

// Errors name the whole path to the field: "token.stream.bitrate: ...",
// "token.stream.formats[2]: ...".
Error inField(std::string_view key, const Error& error) {
  const std::string& message = error.message();
  // The path grows from the inside out: ": cannot read ..." becomes "bitrate: cannot read ...",
  // which starts with neither mark, so the next level adds a dot: "stream.bitrate: ...".
  const bool joined = message.starts_with(": ") || message.starts_with("[");
  return Error::withMessage(fmt::format("{}{}{}", key, joined ? "" : ".", message));
}

}  // namespace

JsonFieldReader& JsonFieldReader::bind(std::string_view key, Read read) {
  // The list keeps a view of the key, not a copy, so the key's characters must live as long as
  // this reader.
  fields_.emplace_back(key, std::move(read));
  return *this;
}

const JsonFieldReader::Read* JsonFieldReader::find(std::string_view key) const {
  for (const auto& [name, read] : fields_) {
    if (name == key) {
      return &read;
    }
  }
  // Reached only when the whole list had no exact match: with "id" and "ID" both bound, the key
  // "ID" gets its own field even if "id" was bound first.
  for (const auto& [name, read] : fields_) {
    if (equalIgnoringAsciiCase(name, key)) {
      return &read;
    }
  }
  return nullptr;
}

Error JsonFieldReader::apply(const JsonNode& node) const {
  if (node.kind != JsonNode::Kind::Object) {
    return Error::withMessage(fmt::format(": cannot read {} into {}", node.describe(), recordName_));
  }
  for (const auto& [key, value] : node.members) {
    const Read* read = find(key);
    if (read == nullptr) {
      continue;
    }
    // Members read before the failing one have already changed their fields, so a caller that
    // needs the old values must read into a separate record.
    if (Error error = (*read)(value)) {
      return inField(key, error);
    }
  }
  return {};
}

Error JsonFieldReader::wrongKind(const JsonNode& value, std::string_view wanted) {
  return Error::withMessage(fmt::format(": cannot read {}, expected {}", value.describe(), wanted));
}

JsonFieldReader::Read JsonFieldReader::text(std::string& field) {
  return [&field](const JsonNode& value) -> Error {
    if (value.kind == JsonNode::Kind::String) {
      field = value.text;
    } else if (value.kind != JsonNode::Kind::Null) {
      return wrongKind(value, "a string");
    }
    return {};
  };
}

JsonFieldReader::Read JsonFieldReader::boolean(bool& field) {
  return [&field](const JsonNode& value) -> Error {
    if (value.kind == JsonNode::Kind::Boolean) {
      field = value.boolean;
    } else if (value.kind != JsonNode::Kind::Null) {
      return wrongKind(value, "true or false");
    }
    return {};
  };
}

JsonFieldReader::Read JsonFieldReader::time(std::string& field) {
  return [&field](const JsonNode& value) -> Error {
    if (value.kind == JsonNode::Kind::Null) {
      return {};
    }
    if (value.kind != JsonNode::Kind::String) {
      return wrongKind(value, "an RFC 3339 time string");
    }
    if (!isRfc3339Time(value.text)) {
      return Error::withMessage(fmt::format(": {} is no RFC 3339 time", quoted(value.text)));
    }
    field = value.text;
    return {};
  };
}

JsonFieldReader::Read JsonFieldReader::textList(std::vector<std::string>& field) {
  return [&field](const JsonNode& value) -> Error {
    if (value.kind == JsonNode::Kind::Null) {
      field.clear();
      return {};
    }
    if (value.kind != JsonNode::Kind::Array) {
      return wrongKind(value, "an array of strings");
    }
    // Filled aside so that a bad item leaves the field as it was. A null item is accepted and
    // stays empty: ["a", null] gives "a" and "".
    std::vector<std::string> items(value.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (Error error = text(items[i])(value.items[i])) {
        return inField(fmt::format("[{}]", i), error);
      }
    }
    field = std::move(items);
    return {};
  };
}

// The literal decides, not the parser's number type: "1.0" and "1e2" are
// refused although they are whole numbers, and so is anything beyond int64.
JsonFieldReader::Read JsonFieldReader::integer(std::int64_t& field) {
  return [&field](const JsonNode& value) -> Error {
    if (value.kind == JsonNode::Kind::Null) {
      return {};
    }
    if (value.kind != JsonNode::Kind::Number) {
      return wrongKind(value, "an integer");
    }
    const std::string& literal = value.text;
    std::int64_t number = 0;
    const auto [end, status] = std::from_chars(literal.data(), literal.data() + literal.size(), number);
    // Parsing stops at the first character that does not fit, so "1.0" yields 1 with `end` at the
    // dot and fails the second test; 9223372036854775808 fails the first.
    if (status != std::errc{} || end != literal.data() + literal.size()) {
      return wrongKind(value, "a 64-bit integer");
    }
    field = number;
    return {};
  };
}

}  // namespace corvane
