/*
 * Builds an error about one request parameter and renders it in two ways: as a line of text that
 * names the parameter, and as JSON that omits it.
 */
#include "http/records/ReplyError.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <utility>

#include "http/records/Json.h"

namespace corvane {

ReplyError NewReplyError(ErrorCode code, std::string parameter) {
  ReplyError error;
  error.Code = std::move(code);
  error.Parameter = std::move(parameter);
  return error;
}

ReplyError& ReplyError::SetHelper(std::string helper) {
  Helper = std::move(helper);
  return *this;
}

std::string ReplyError::Error() const {
  if (Helper.empty()) {
    return fmt::format("{}: {}", Code, Parameter);
  }
  return fmt::format("{}: {} \u2192 {}", Code, Parameter, Helper);
}

boost::json::value ReplyError::toJson() const {
  boost::json::object object;
  object.emplace("code", Code);
  if (!Helper.empty()) {
    object.emplace("message", Helper);
  }
  return object;
}

// The qualifier is needed: inside the class, the member of the same name hides the free function
// and takes no argument.
Result<std::string> ReplyError::MarshalJSON() const { return corvane::MarshalJSON(toJson()); }

}  // namespace corvane
