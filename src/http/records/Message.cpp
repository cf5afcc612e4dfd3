/*
 * Builds a reply envelope as a JSON object, adding keys in a fixed order and only for parts that
 * are set, so an envelope with nothing set becomes an empty object, not null.
 */
#include "http/records/Message.h"

#include <boost/json/object.hpp>

#include <utility>

namespace corvane {

Message Message::withHelper(std::string helper) {
  Message message;
  message.Helper = std::move(helper);
  return message;
}

boost::json::value Message::toJson() const {
  boost::json::object object;
  if (Request) {
    object.emplace("method", Request->Method);
    object.emplace("uri", Request->URI);
  }
  if (Reply) {
    object.emplace("status", Reply->Status);
  }
  if (Notification) {
    object.emplace("event", Notification->Event);
  }
  // Zero stands for no id, so an id of 0 is not sent.
  if (ID != 0) {
    object.emplace("id", ID);
  }
  if (!ClientID.empty()) {
    object.emplace("client", ClientID);
  }
  if (!Helper.empty()) {
    object.emplace("message", Helper);
  }
  if (!Headers.empty()) {
    object.emplace("headers", boost::json::object(Headers.begin(), Headers.end()));
  }
  if (!Data.is_null()) {
    object.emplace("data", Data);
  }
  return object;
}

}  // namespace corvane
