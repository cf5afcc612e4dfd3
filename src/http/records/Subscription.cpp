#include "http/records/Subscription.h"

#include <boost/json/object.hpp>

#include "http/records/JsonFieldReader.h"
#include "http/records/RecordJson.h"

namespace corvane {
namespace {

// A time that was never set is written as the zero point in time, so that the
// key always holds a time.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

boost::json::value Subscription::toJson() const {
  boost::json::object object;
  object.emplace("type", Type);
  object.emplace("name", Name);
  object.emplace("modified_at_datetime", ModifiedAtDateTime.empty() ? kZeroTime : ModifiedAtDateTime.c_str());
  object.emplace("features", recordJson(Features));
  return object;
}

Error Subscription::readJson(const JsonNode& object) {
  return JsonFieldReader("Subscription")
      .bind("type", JsonFieldReader::integer(Type))
      .bind("name", JsonFieldReader::text(Name))
      .bind("modified_at_datetime", JsonFieldReader::time(ModifiedAtDateTime))
      .bind("features", JsonFieldReader::record(Features))
      .apply(object);
}

}  // namespace corvane
