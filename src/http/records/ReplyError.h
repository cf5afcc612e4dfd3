#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "common/Error.h"
#include "http/records/TextTypes.h"

namespace corvane {

/// A finding about one request parameter, as sent back to the client.
struct ReplyError {
  ErrorCode Code;
  std::string Parameter;
  std::string Helper;

  /// Sets the message for the client.
  ReplyError& SetHelper(std::string helper);

  /// "code: parameter → message", or "code: parameter" without a message.
  [[nodiscard]] std::string Error() const;

  /// "code" and, when there is one, "message". The parameter is left out: in
  /// an `Errors` it is the key under which the error stands.
  [[nodiscard]] boost::json::value toJson() const;
  /// `toJson()` in the layout of reply bodies.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

/// An error for `parameter` with `code` and no message yet.
ReplyError NewReplyError(ErrorCode code, std::string parameter);

}  // namespace corvane
