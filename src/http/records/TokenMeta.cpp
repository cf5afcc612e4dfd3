/*
 * Holds the JSON form of a TokenMeta and the choice between its two subscriptions. The nested
 * token and subscriptions pass through the record helpers as shared pointers, while the owner
 * names are plain text that is written even when empty.
 */
#include "http/records/TokenMeta.h"

#include <boost/json/object.hpp>

#include "http/records/JsonFieldReader.h"
#include "http/records/RecordJson.h"

namespace corvane {

std::shared_ptr<Subscription> TokenMeta::HighestSubscription() const {
  if (!CallerSubscription || !HostSubscription) {
    // Settles the absent cases first, so that the comparison below can dereference both pointers.
    return HostSubscription ? HostSubscription : CallerSubscription;
  }
  // On equal types the host wins: caller 2 and host 1 give the caller's, 1 and 1 the host's.
  return CallerSubscription->Type > HostSubscription->Type ? CallerSubscription : HostSubscription;
}

boost::json::value TokenMeta::toJson() const {
  boost::json::object object;
  object.emplace("token", recordJson(Token));
  object.emplace("caller_subscription", recordJson(CallerSubscription));
  object.emplace("caller_owner_client", CallerOwnerClientID);
  object.emplace("host_subscription", recordJson(HostSubscription));
  object.emplace("host_owner_client", HostOwnerClientID);
  return object;
}

Error TokenMeta::readJson(const JsonNode& object) {
  return JsonFieldReader("TokenMeta")
      .bind("token", JsonFieldReader::record(Token))
      .bind("caller_subscription", JsonFieldReader::record(CallerSubscription))
      .bind("caller_owner_client", JsonFieldReader::text(CallerOwnerClientID))
      .bind("host_subscription", JsonFieldReader::record(HostSubscription))
      .bind("host_owner_client", JsonFieldReader::text(HostOwnerClientID))
      .apply(object);
}

}  // namespace corvane
