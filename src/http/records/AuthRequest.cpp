/*
 * Writes and reads the record's single JSON member; both directions must spell the key "password"
 * alike for a record to survive a round trip.
 */
#include "http/records/AuthRequest.h"

#include <boost/json/object.hpp>

#include "http/records/JsonFieldReader.h"

namespace corvane {

boost::json::value AuthRequest::toJson() const {
  boost::json::object object;
  object.emplace("password", Password);
  return object;
}

Error AuthRequest::readJson(const JsonNode& object) {
  return JsonFieldReader("AuthRequest").bind("password", JsonFieldReader::text(Password)).apply(object);
}

}  // namespace corvane
