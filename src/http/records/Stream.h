#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Error.h"
#include "http/records/TextTypes.h"

namespace corvane {

class JsonNode;

/// The stream a token was made for. The relay carries it along unread.
struct Stream {
  StreamID ID;
  StreamStatus Status;
  ClientID OwnerClientID;
  std::string Name;
  IPAddr PrivateIPAddr;
  IPAddr PublicIPAddr;
  std::string Key;
  std::int64_t Bitrate = 0;
  std::string Exchange;
  std::vector<std::string> Formats;
  std::string Localization;
  std::string AppVersion;
  std::int64_t PreferredRelayPort = 0;

  /// Empty fields are left out, except the last three, which are always written.
  [[nodiscard]] boost::json::value toJson() const;
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
