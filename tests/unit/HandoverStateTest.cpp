/*
 * Checks that a HandoverState written by toJson comes back equal from fromJson, and that fromJson
 * refuses unfit text with a message naming the faulty member. The refusal and counter tests build
 * their JSON from shared pieces: stateWithout is an object left open for more members, withGroup
 * places a group in a complete state, and relaying makes such a group around a list of parties.
 * Format 2 is the current one; format 1 is still read, with the members it lacks filled in.
 */
#include "process/HandoverState.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

/// Every count a different number, so that two counts mixed up show.
RelayCounters distinctCounters() {
  // One running number feeds the single counts and the loops, so an array that gains an entry gets
  // a fresh value by itself. relayedBytes stands outside the sequence and uses up no number.
  std::uint64_t next = 1;
  RelayCounters counters;
  counters.pairs = next++;
  for (auto& count : counters.pairEnds) count = next++;
  counters.relayedBytes = std::uint64_t{1} << 60;  // past what a signed 32-bit number holds
  for (auto& byClass : counters.groupsRefused) {
    for (auto& count : byClass) count = next++;
  }
  for (auto& count : counters.joinsRefused) count = next++;
  counters.tlsHandshakeFailures = next++;
  counters.acceptErrors = next++;
  for (auto& count : counters.limited) count = next++;
  return counters;
}

TEST(HandoverState, RoundTripKeepsEveryField) {
  // First a state with the optional parts filled in makes the round trip, then the same state
  // without metrics listener, log file and counters. A new field is covered here only if it gets a
  // value other than its default and operator== compares it.
  HandoverState state;
  state.fromProcess = 4242;
  state.listeners = {7, 8};
  state.metricsListener = 9;
  state.paidUsersAllowed = false;
  // 18446744073709551615 is 2^64 - 1: it would not survive a detour through a signed 64-bit
  // integer or a double.
  state.sampling = {{5, 0, 18446744073709551615ULL}, 2, 77};
  PairHandover unused;
  unused.timeLeft = 1500ms;
  unused.age = 12ms;
  PairHandover waiting;
  waiting.state = PairHandover::State::Waiting;
  waiting.age = 3s;
  // A waiting group has one party, a relaying group two; a relaying group with a single party is
  // refused further below.
  waiting.parties = {{11, "[::1]:40000", "", std::nullopt}};
  PairHandover relaying;
  relaying.state = PairHandover::State::Relaying;
  relaying.age = 90s;
  // Bytes of every value, and lengths that need no, one and two padding characters.
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The 256 bytes are 85 groups of three and one left over, which takes two base64 padding
  // characters; "ab" takes one, and the empty text of the waiting party none.
  for (int value = 0; value < 256; ++value) {
    everyByte.push_back(static_cast<char>(value));
  }
  relaying.parties = {{12, "127.0.0.1:5000", everyByte, 45s}, {13, "127.0.0.1:5001", "ab", std::nullopt}};
  relaying.sent = {std::uint64_t{1} << 40, 7};
  relaying.pairStart = {100, 0};
  // sampled and counted differ by one so that reading either into the other's place breaks the
  // comparison.
  relaying.sampled = 1000;
  relaying.counted = 999;
  relaying.nextSample = 250ms;
  PairHandover expired;
  // Zero is a value of its own and must not come back as an absent timeLeft, which is what a JSON
  // null stands for.
  expired.timeLeft = 0ns;
  // The quotes and the two-byte UTF-8 character in the second id have to survive JSON escaping.
  state.groups = {{"free-one", GroupClass::Free, unused},
                  {"paid \"quoted\" \xc3\xa9", GroupClass::Paid, PairHandover{}},
                  {"expired", GroupClass::Paid, expired},
                  {"waiting", GroupClass::Free, waiting},
                  {"relaying", GroupClass::Paid, relaying}};
  state.logFile = HandoverState::LogFile{10, "relay|2024-05-06|10-11-12|CEST.log"};
  state.counters = distinctCounters();
  const auto [read, error] = HandoverState::fromJson(state.toJson());
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read, state);
  EXPECT_EQ(read.count(PairHandover::State::Waiting), 1U);
  EXPECT_EQ(read.count(PairHandover::State::Relaying), 1U);
  // The order is part of the check: listeners, metrics listener, log file, then the parties'
  // sockets in the order of their groups.
  EXPECT_EQ(read.descriptors(), (std::vector<int>{7, 8, 9, 10, 11, 12, 13}));

  // -1 means no metrics listener. It must not show up among the descriptors, so 9 drops out of the
  // list below, as does 10 with the log file.
  state.metricsListener = -1;
  state.logFile.reset();
  state.counters.reset();
  const auto [bare, bareError] = HandoverState::fromJson(state.toJson());
  ASSERT_FALSE(bareError) << bareError.message();
  EXPECT_EQ(bare, state);
  EXPECT_EQ(bare.descriptors(), (std::vector<int>{7, 8, 11, 12, 13}));
}

/// A state without groups, its closing brace left off for more members.
const std::string stateWithout =
    R"({"format":2,"from_process":1,"listeners":[3],"metrics_listener":null,"paid_users_allowed":true,)"
    R"("sampling":{"samples":[0],"position":1,"unsampled":0},"groups":[])";

// The text goes between the brackets of "groups" unchanged, so an empty string gives a valid state
// with an empty list.
std::string withGroup(const std::string& group) {
  return R"({"format":2,"from_process":1,"listeners":[3],"metrics_listener":null,"paid_users_allowed":true,)"
         R"("sampling":{"samples":[0],"position":1,"unsampled":0},"groups":[)" +
         group + "]}";
}

// parties must be a whole JSON array, brackets included. The other members are valid, so a refusal
// can be traced to the parties alone.
std::string relaying(const std::string& parties) {
  return R"({"id":"g","class":"paid","state":"relaying","time_left_ns":null,"age_ns":5,"parties":)" + parties +
         R"(,"sent":[1,2],"pair_start":[0,0],"sampled":3,"counted":3,"next_sample_ns":9})";
}

// Another version may count reasons this one does not know, or not count
// some it knows: those are skipped, or read as 0.
TEST(HandoverState, CountersOfUnknownLabelsAreSkippedAndMissingOnesAreZero) {
  // The last brace closes the object that stateWithout leaves open. Unknown names appear at three
  // levels: a reason within pair_ends, a class within groups_refused and a member of counters
  // itself.
  const auto [state, error] = HandoverState::fromJson(
      stateWithout + R"(,"counters":{"pairs":4,"pair_ends":{"first_closed":3,"eaten_by_a_grue":9},)"
                     R"("groups_refused":{"free":{"duplicate":2},"gold":{"duplicate":5}},"sessions_total":1}})");
  ASSERT_FALSE(error) << error.message();
  RelayCounters expected;
  expected.pairs = 4;
  expected.pairEnds[static_cast<std::size_t>(EndReason::FirstClosed)] = 3;
  const auto free = static_cast<std::size_t>(GroupClass::Free);
  expected.groupsRefused[free][static_cast<std::size_t>(GroupRefusal::Duplicate)] = 2;
  // Comparing the whole struct also shows that the 5 filed under "gold" was not added to another
  // class. An absent counters would be unequal too.
  EXPECT_EQ(state.counters, expected);
}

TEST(HandoverState, WhatIsNoStateOfThisFormatIsRefusedByName) {
  const std::string validPair = relaying(R"([{"fd":4,"address":"a","pending":"","send_waiting_ns":null},)"
                                         R"({"fd":5,"address":"b","pending":"YQ==","send_waiting_ns":7}])");
  // Both building blocks must be accepted as they are; otherwise the cases made from them below
  // could be refused for a reason other than the one they test.
  ASSERT_FALSE(HandoverState::fromJson(withGroup(validPair)).error);
  const std::string valid = withGroup("");
  ASSERT_FALSE(HandoverState::fromJson(valid).error);
  struct Case {
    std::string text;
    std::string message;
  };
  // Several cases lack more than one member, so the expected messages also fix the order of the
  // checks: format, from_process, listeners, and so on. The format 3 text, for example, has no
  // "listeners" either, yet the format is what gets reported. A missing metrics_listener passes,
  // while one given as text does not.
  const Case cases[] = {
      {"", "hand-over state: "},
      {"[]", "hand-over state: no object"},
      {R"({"format":3,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[]})",
       "hand-over state: format 3 is not this program's 2"},
      {R"({"format":2,"listener":3,"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"from_process\" is missing or no integer"},
      {R"({"format":2,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"listeners\" is missing or no list of descriptors"},
      {R"({"format":2,"from_process":1,"listeners":[],"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"listeners\" is missing or no list of descriptors"},
      {R"({"format":2,"from_process":1,"listeners":[3,-1],"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"listeners\" is missing or no list of descriptors"},
      {R"({"format":2,"from_process":1,"listeners":[3],"metrics_listener":"4","paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"metrics_listener\" is no descriptor"},
      {R"({"format":2,"from_process":1,"listeners":[3],"groups":[]})",
       "hand-over state: \"paid_users_allowed\" is missing or no boolean"},
      {R"({"format":2,"from_process":1,"listeners":[3],"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"sampling\" is missing or no object"},
      {R"({"format":2,"from_process":1,"listeners":[3],"paid_users_allowed":true,)"
       R"("sampling":{"samples":[-1],"position":1,"unsampled":0},"groups":[]})",
       "hand-over state: \"sampling\": a sample is no count"},
      {R"({"format":2,"from_process":1,"listeners":[3],"paid_users_allowed":true,)"
       R"("sampling":{"samples":[0],"position":1,"unsampled":0}})",
       "hand-over state: \"groups\" is missing or no array"},
      {withGroup(R"({"class":"free"})"),
       "hand-over state: a group without \"id\""},
      {withGroup(R"({"id":"g","class":"gold"})"), "hand-over state: group \"g\": \"class\" is neither"},
      {withGroup(R"({"id":"g","class":"free","state":"resting"})"),
       "hand-over state: group \"g\": \"state\" \"resting\" is none of created, waiting, relaying"},
      {withGroup(R"({"id":"g","class":"free","state":"created","time_left_ns":"soon"})"),
       "hand-over state: group \"g\": \"time_left_ns\" is no integer"},
      {withGroup(relaying(R"([{"fd":4,"address":"a","pending":"","send_waiting_ns":null}])")),
       "hand-over state: group \"g\": 1 parties in a relaying group"},
      {withGroup(relaying(R"([{"fd":4,"address":"a","pending":"!!!","send_waiting_ns":null},)"
                          R"({"fd":5,"address":"b","pending":"","send_waiting_ns":null}])")),
       "hand-over state: group \"g\": \"pending\" is no base64"},
      {withGroup(relaying(R"([{"address":"a","pending":"","send_waiting_ns":null},)"
                          R"({"fd":5,"address":"b","pending":"","send_waiting_ns":null}])")),
       "hand-over state: group \"g\": \"fd\" is missing or no integer"},
      {stateWithout + R"(,"log_file":5})", "hand-over state: \"log_file\" is no object"},
      {stateWithout + R"(,"log_file":{"descriptor":5}})",
       "hand-over state: \"log_file\": \"name\" is missing or no text"},
      {stateWithout + R"(,"log_file":{"descriptor":"5","name":"relay.log"}})",
       "hand-over state: \"log_file\": \"descriptor\" is missing or no integer"},
      {stateWithout + R"(,"counters":[]})", "hand-over state: counters: no object"},
      {stateWithout + R"(,"counters":{"pairs":-1}})", "hand-over state: counters: \"pairs\" is no count"},
      {stateWithout + R"(,"counters":{"joins_refused":{"group_full":"many"}}})",
       "hand-over state: counters: \"group_full\" is no count"},
      {stateWithout + R"(,"counters":{"groups_refused":{"paid":3}}})",
       "hand-over state: counters: \"paid\" is no object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [state, error] = HandoverState::fromJson(c.text);
    // This leaves the test at the first text that is wrongly accepted, so the cases after it do
    // not run.
    ASSERT_TRUE(error);
    // The table holds just the beginning of each message. For the empty text that is the bare
    // prefix, so the detail after it may change without breaking the test.
    EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
  }
}

// The previous release handed over unused groups only, in format 1: a relay
// of that release reloads into this one.
TEST(HandoverState, TheFormerFormatIsReadAsUnusedGroups) {
  // Format 1 has a single "listener", which becomes a list of one, and its groups carry no state,
  // so they are read as Created. Sampling is absent here without an error, though format 2 insists
  // on it.
  const auto [state, error] = HandoverState::fromJson(
      R"({"format":1,"from_process":9,"listener":3,"paid_users_allowed":false,)"
      R"("groups":[{"id":"g","class":"free","time_left_ns":5000},{"id":"h","class":"paid","time_left_ns":null}]})");
  ASSERT_FALSE(error) << error.message();
  // The size has to be certain before the elements are indexed, hence ASSERT instead of EXPECT.
  ASSERT_EQ(state.groups.size(), 2U);
  EXPECT_EQ(state.groups[0].groupClass, GroupClass::Free);
  EXPECT_EQ(state.groups[0].pair.state, PairHandover::State::Created);
  EXPECT_EQ(state.groups[0].pair.timeLeft, std::chrono::nanoseconds(5000));
  EXPECT_FALSE(state.groups[1].pair.timeLeft);
  EXPECT_EQ(state.listeners, std::vector<int>{3});
  EXPECT_EQ(state.metricsListener, -1);
  EXPECT_FALSE(state.paidUsersAllowed);
}

}  // namespace
}  // namespace corvane
