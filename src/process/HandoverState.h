#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "relay/GroupClass.h"
#include "relay/PairHandover.h"
#include "relay/RelayCounters.h"
#include "relay/SamplingWindow.h"

namespace corvane {

/// What a relay that reloads hands to the program that replaces it, as it
/// travels between them: JSON, in a memory file the new program inherits.
/// Descriptors are numbers that stay valid across the exec; times are spans
/// (what is left), since the new program's steady clock is the same one but
/// nothing here should depend on it.
struct HandoverState {
  /// The layout of the JSON form. A program refuses a state of another format
  /// rather than guess: the old program checks the new one before it hands over.
  static constexpr std::int64_t currentFormat = 2;
  /// True for a format this program reads: its own, and the one before it
  /// (unused groups only, one listening socket), so that a relay of the
  /// previous release can reload into this one.
  static bool canRead(std::int64_t format) { return format == currentFormat || format == 1; }

  struct Group {
    std::string id;
    GroupClass groupClass = GroupClass::Paid;
    /// Its state, parties and counts.
    PairHandover pair;

    bool operator==(const Group&) const = default;
  };

  /// The log file, open: the new program appends to it, so a reload neither
  /// starts another file nor loses its place.
  struct LogFile {
    int descriptor = -1;
    std::string name;  ///< as the log's own errors name it

    bool operator==(const LogFile&) const = default;
  };

  std::int64_t format = currentFormat;
  /// The process that handed over (it is this process too: the exec keeps the ID).
  std::int64_t fromProcess = 0;
  /// The listening sockets of the relay's port (one per address), still
  /// listening: what waits in their backlogs is accepted next.
  std::vector<int> listeners;
  /// The metrics port's listening socket; -1 without one.
  int metricsListener = -1;
  /// The paid-admission flag as the last judged window left it.
  bool paidUsersAllowed = true;
  /// The registry's traffic measure, so the samples go on where they were.
  SamplingWindow sampling;
  /// Registered groups at rest: unused, with a party waiting, or relaying.
  std::vector<Group> groups;
  /// None when the relay logs to the standard error stream.
  std::optional<LogFile> logFile;
  /// What the relay had counted when it handed over, for its metrics to go on
  /// from; none from a program that did not carry them.
  std::optional<RelayCounters> counters;

  /// How many of `groups` are in `state`.
  [[nodiscard]] std::size_t count(PairHandover::State state) const;
  /// Every descriptor the state names: they must stay open across the exec.
  [[nodiscard]] std::vector<int> descriptors() const;

  bool operator==(const HandoverState&) const = default;

  [[nodiscard]] std::string toJson() const;
  /// Refuses a text that is no state of `currentFormat`, naming what is wrong.
  static Result<HandoverState> fromJson(std::string_view text);
};

}  // namespace corvane
