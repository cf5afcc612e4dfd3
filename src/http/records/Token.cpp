/*
 * Converts a Token to and from JSON with the same seven keys each way. Unlike a Stream, it leaves
 * nothing out when writing: an empty text or a zero time still gets its key. The nested stream is
 * handed over as its shared pointer in both directions.
 */
#include "http/records/Token.h"

#include <boost/json/object.hpp>

#include "http/records/JsonFieldReader.h"
#include "http/records/RecordJson.h"

namespace corvane {

boost::json::value Token::toJson() const {
  boost::json::object object;
  object.emplace("id", ID);
  object.emplace("relay_addr", RelayAddr);
  object.emplace("host_client", HostClientID);
  // Within Token this name means the member, which hides the type alias `corvane::ClientID`.
  object.emplace("client", ClientID);
  object.emplace("random", Random);
  object.emplace("stream", recordJson(Stream));
  object.emplace("created_at", CreatedAt);
  return object;
}

Error Token::readJson(const JsonNode& object) {
  return JsonFieldReader("Token")
      .bind("id", JsonFieldReader::text(ID))
      .bind("relay_addr", JsonFieldReader::text(RelayAddr))
      .bind("host_client", JsonFieldReader::text(HostClientID))
      .bind("client", JsonFieldReader::text(ClientID))
      .bind("random", JsonFieldReader::text(Random))
      .bind("stream", JsonFieldReader::record(Stream))
      .bind("created_at", JsonFieldReader::integer(CreatedAt))
      .apply(object);
}

}  // namespace corvane
