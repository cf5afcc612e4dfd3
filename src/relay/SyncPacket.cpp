/*
 * Builds a packet in one string, header first.
 */
#include "relay/SyncPacket.h"

namespace corvane {

std::string makeSyncPacket(std::string_view payload) {
  std::string packet{'\xC0', '\xFF', '\xEE', '\x17', '\x00'};
  const auto length = static_cast<unsigned>(payload.size() & 0xFFFFu);
  // High byte first: a payload of 300 bytes gives 01 2C.
  packet.push_back(static_cast<char>(length >> 8u));
  packet.push_back(static_cast<char>(length & 0xFFu));
  packet.append(payload);
  return packet;
}

}  // namespace corvane
