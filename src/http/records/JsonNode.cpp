#include "http/records/JsonNode.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/Quote.h"
#include "http/records/Utf8Text.h"

namespace corvane {
namespace {

// The nesting that a body may reach; bodies are small records, but a client
// may send deeper data under keys that the relay skips.
constexpr std::size_t kMaxDepth = 10000;

// Builds a JsonNode from the parser's events. `open_` holds the chain of open
// arrays and objects; only the innermost one grows, so the pointers to its
// ancestors stay valid.
class NodeBuilder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  JsonNode root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(JsonNode::Kind::Array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(JsonNode::Kind::Object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    pieces_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    pieces_.append(part.data(), part.size());
    JsonNode& node = add(JsonNode::Kind::String);
    node.text = toValidUtf8(pieces_);
    pieces_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    pieces_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, boost::system::error_code&) {
    pieces_.append(part.data(), part.size());
    key_ = toValidUtf8(pieces_);
    pieces_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view part, boost::system::error_code&) {
    pieces_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view part, boost::system::error_code&) { return number(part); }
  bool on_uint64(std::uint64_t, boost::json::string_view part, boost::system::error_code&) { return number(part); }
  bool on_double(double, boost::json::string_view part, boost::system::error_code&) { return number(part); }

  bool on_bool(bool value, boost::system::error_code&) {
    add(JsonNode::Kind::Boolean).boolean = value;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(JsonNode::Kind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::vector<JsonNode*> open_;
  std::string key_;
  std::string pieces_;

  // Places a new value where the document is: the root, the next item of the
  // open array, or the member of the open object named by the last key.
  JsonNode& add(JsonNode::Kind kind) {
    JsonNode* node = &root;
    if (!open_.empty()) {
      JsonNode& parent = *open_.back();
      if (parent.kind == JsonNode::Kind::Array) {
        node = &parent.items.emplace_back();
      } else {
        node = &parent.members.emplace_back(JsonNode::Member{std::move(key_), JsonNode{}}).value;
        key_.clear();
      }
    }
    node->kind = kind;
    return *node;
  }
  bool open(JsonNode::Kind kind) {
    open_.push_back(&add(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool number(boost::json::string_view part) {
    pieces_.append(part.data(), part.size());
    add(JsonNode::Kind::Number).text = std::move(pieces_);
    pieces_.clear();
    return true;
  }
};

boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // the builder repairs it
  return options;
}

}  // namespace

Result<JsonNode> JsonNode::readFirstValue(std::string_view data) {
  try {
    boost::json::basic_parser<NodeBuilder> parser(readerOptions());
    boost::system::error_code error;
    // With `more` false the parser treats the end of the data as the end of
    // the document, and it stops as soon as the first value is complete.
    const std::size_t consumed = parser.write_some(false, data.data(), data.size(), error);
    if (!error && !parser.done()) {
      error = boost::json::error::incomplete;
    }
    if (error) {
      return {{}, Error::withMessage(fmt::format("invalid JSON at offset {}: {}", consumed, error.message()))};
    }
    return {std::move(parser.handler().root), {}};
  } catch (const std::exception& exception) {  // allocation failures
    return {{}, Error::withMessage(fmt::format("invalid JSON: {}", exception.what()))};
  }
}

std::string_view JsonNode::kindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

std::string JsonNode::describe() const {
  constexpr std::size_t kShown = 40;
  switch (kind) {
    case Kind::Boolean: return boolean ? "boolean true" : "boolean false";
    case Kind::Number: return fmt::format("number {}", text.substr(0, kShown));
    case Kind::String: return fmt::format("string {}", quoted(text.substr(0, kShown)));
    default: return std::string(kindName());
  }
}

}  // namespace corvane
