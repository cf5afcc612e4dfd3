/*
 * Turns a Stream into a JSON object and back, using the same thirteen keys in both directions.
 * Writing inserts the fields one by one and drops most of the empty ones; reading first builds a
 * table of keys and the members they fill, and meets the JSON only in the final `apply`. A field
 * added to one direction must be added to the other, or it is lost on the round trip.
 */
#include "http/records/Stream.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

#include "http/records/JsonFieldReader.h"

namespace corvane {
namespace {

void putUnlessEmpty(boost::json::object& object, std::string_view key, const std::string& text) {
  if (!text.empty()) {
    object.emplace(key, text);
  }
}

}  // namespace

boost::json::value Stream::toJson() const {
  boost::json::object object;
  putUnlessEmpty(object, "id", ID);
  putUnlessEmpty(object, "status", Status);
  putUnlessEmpty(object, "owner_client", OwnerClientID);
  putUnlessEmpty(object, "name", Name);
  putUnlessEmpty(object, "private_addr", PrivateIPAddr);
  putUnlessEmpty(object, "public_addr", PublicIPAddr);
  putUnlessEmpty(object, "key", Key);
  // Zero means no bitrate: a record that was sent an explicit 0 is written like one that never had
  // the key.
  if (Bitrate != 0) {
    object.emplace("bitrate", Bitrate);
  }
  putUnlessEmpty(object, "exchange", Exchange);
  if (!Formats.empty()) {
    object.emplace("formats", boost::json::array(Formats.begin(), Formats.end()));
  }
  // A default Stream therefore becomes
  // {"localization":"","app_version":"","preferred_relay_port":0}, never an empty object.
  object.emplace("localization", Localization);
  object.emplace("app_version", AppVersion);
  object.emplace("preferred_relay_port", PreferredRelayPort);
  return object;
}

Error Stream::readJson(const JsonNode& object) {
  return JsonFieldReader("Stream")
      .bind("id", JsonFieldReader::text(ID))
      .bind("status", JsonFieldReader::text(Status))
      .bind("owner_client", JsonFieldReader::text(OwnerClientID))
      .bind("name", JsonFieldReader::text(Name))
      .bind("private_addr", JsonFieldReader::text(PrivateIPAddr))
      .bind("public_addr", JsonFieldReader::text(PublicIPAddr))
      .bind("key", JsonFieldReader::text(Key))
      .bind("bitrate", JsonFieldReader::integer(Bitrate))
      .bind("exchange", JsonFieldReader::text(Exchange))
      .bind("formats", JsonFieldReader::textList(Formats))
      .bind("localization", JsonFieldReader::text(Localization))
      .bind("app_version", JsonFieldReader::text(AppVersion))
      .bind("preferred_relay_port", JsonFieldReader::integer(PreferredRelayPort))
      .apply(object);
}

}  // namespace corvane
