#include "http/records/Json.h"

#include <fmt/format.h>

#include <exception>

#include "http/records/JsonIndentWriter.h"
#include "http/records/JsonNode.h"

namespace corvane {
namespace {

// The record is filled on a fresh object and handed over only when complete,
// so a failed read never leaves a half-filled record with the caller.
template <class Record>
Error unmarshalRecord(std::string_view data, std::shared_ptr<Record>& target, std::string_view recordName) {
  auto [node, error] = JsonNode::readFirstValue(data);
  if (error) {
    return error;
  }
  if (node.kind == JsonNode::Kind::Null) {
    target.reset();
    return {};
  }
  auto record = std::make_shared<Record>();
  if (Error fieldError = record->readJson(node)) {
    // A field's error starts with its path; one about the whole body does not.
    const std::string& message = fieldError.message();
    if (message.starts_with(": ")) {
      return Error::withMessage(message.substr(2));
    }
    return Error::withMessage(fmt::format("{}.{}", recordName, message));
  }
  target = std::move(record);
  return {};
}

template <class Record>
Error unmarshalGuarded(std::string_view data, std::shared_ptr<Record>& target, std::string_view recordName) {
  try {
    return unmarshalRecord(data, target, recordName);
  } catch (const std::exception& exception) {  // allocation failures
    return Error::withMessage(fmt::format("cannot read {}: {}", recordName, exception.what()));
  }
}

}  // namespace

Error UnmarshalJSON(std::string_view data, std::shared_ptr<TokenMeta>& target) {
  return unmarshalGuarded(data, target, "TokenMeta");
}

Error UnmarshalJSON(std::string_view data, std::shared_ptr<AuthRequest>& target) {
  return unmarshalGuarded(data, target, "AuthRequest");
}

Result<std::string> MarshalJSON(const boost::json::value& value) {
  try {
    return JsonIndentWriter::write(value);
  } catch (const std::exception& exception) {  // allocation failures
    return {{}, Error::withMessage(fmt::format("cannot write JSON: {}", exception.what()))};
  }
}

}  // namespace corvane
