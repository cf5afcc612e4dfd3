#pragma once

#include <cstdint>

#include <string>

#include "Loopback.h"

namespace e2e {

class RunningRelay;

/// The 7 bytes both parties get when their pair is complete.
inline const std::string syncPacket("\xC0\xFF\xEE\x17\x00\x00\x00", 7);

/// A token record for the token's random part; subscription type 1 is free.
std::string tokenRecord(const std::string& random, int callerType = 2, int hostType = 2);

/// Connects as a party of `random`'s group.
Connection joinParty(int port, const std::string& random, const std::string& version = "2024-01-01");

/// `size` bytes that differ from seed to seed.
std::string randomBytes(std::size_t size, unsigned seed);

/// Two parties of a fresh group, each past its sync packet.
struct Pair {
  Connection first;
  Connection second;
};

/// Posts a token for `random` and joins two parties to its group.
Pair makePair(RunningRelay& relay, const std::string& random);

/// The party as the relay names it in its log: "127.0.0.1:port".
std::string relayName(const Connection& connection);

/// The number of descriptors process `pid` holds open.
std::size_t openDescriptors(int pid);

/// The sum of every sample in the status lines of `output` so far.
std::uint64_t sampledBytes(const std::string& output);

}  // namespace e2e
