#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "http/records/TextTypes.h"

namespace corvane {

/// The envelope of replies. Each optional part, when present, puts its keys at
/// the top level of the envelope; the own fields follow, each left out when
/// empty. The relay's endpoints fill only `Helper`.
struct Message {
  struct RequestPart {
    corvane::Method Method;
    std::string URI;
  };
  struct ReplyPart {
    std::int64_t Status = 0;
  };
  struct NotificationPart {
    std::string Event;
  };

  std::shared_ptr<RequestPart> Request;
  std::shared_ptr<ReplyPart> Reply;
  std::shared_ptr<NotificationPart> Notification;

  std::int64_t ID = 0;
  corvane::ClientID ClientID;
  std::string Helper;
  std::map<std::string, boost::json::value> Headers;
  /// JSON null stands for no data.
  boost::json::value Data;

  /// An envelope that carries only a message for the client.
  static Message withHelper(std::string helper);

  [[nodiscard]] boost::json::value toJson() const;
};

}  // namespace corvane
