#pragma once

#include <string>
#include <string_view>

namespace corvane {

/// The relay protocol's packet: C0 FF EE 17 00, the payload length as two
/// big-endian bytes (its low 16 bits), then the payload. With no payload it is
/// the 7-byte sync packet both parties get when their pair is complete.
std::string makeSyncPacket(std::string_view payload = {});

}  // namespace corvane
