#include "process/HandoverState.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

/// Every count a different number, so that two counts mixed up show.
RelayCounters distinctCounters() {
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
  return counters;
}

const std::string stateWithout = R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[])";

TEST(HandoverState, RoundTripKeepsEveryField) {
  HandoverState state;
  state.fromProcess = 4242;
  state.listener = 7;
  state.paidUsersAllowed = false;
  state.groups = {{"free-one", GroupClass::Free, 1500ms},
                  {"paid \"quoted\" \xc3\xa9", GroupClass::Paid, std::nullopt},
                  {"expired", GroupClass::Paid, 0ns}};
  state.logFile = HandoverState::LogFile{9, "relay|2024-05-06|10-11-12|CEST.log"};
  state.counters = distinctCounters();
  const auto [read, error] = HandoverState::fromJson(state.toJson());
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read, state);

  state.logFile.reset();
  state.counters.reset();
  const auto [bare, bareError] = HandoverState::fromJson(state.toJson());
  ASSERT_FALSE(bareError) << bareError.message();
  EXPECT_EQ(bare, state);
}

// Another version may count reasons this one does not know, or not count
// some it knows: those are skipped, or read as 0.
TEST(HandoverState, CountersOfUnknownLabelsAreSkippedAndMissingOnesAreZero) {
  const auto [state, error] = HandoverState::fromJson(
      stateWithout + R"(,"counters":{"pairs":4,"pair_ends":{"first_closed":3,"eaten_by_a_grue":9},)"
                     R"("groups_refused":{"free":{"duplicate":2},"gold":{"duplicate":5}},"sessions_total":1}})");
  ASSERT_FALSE(error) << error.message();
  RelayCounters expected;
  expected.pairs = 4;
  expected.pairEnds[static_cast<std::size_t>(EndReason::FirstClosed)] = 3;
  const auto free = static_cast<std::size_t>(GroupClass::Free);
  expected.groupsRefused[free][static_cast<std::size_t>(GroupRefusal::Duplicate)] = 2;
  EXPECT_EQ(state.counters, expected);
}

TEST(HandoverState, WhatIsNoStateOfThisFormatIsRefusedByName) {
  const std::string valid = R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[]})";
  ASSERT_FALSE(HandoverState::fromJson(valid).error);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "hand-over state: "},
      {"[]", "hand-over state: no object"},
      {R"({"format":2,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[]})",
       "hand-over state: format 2 is not this program's 1"},
      {R"({"format":1,"listener":3,"paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"from_process\" is missing or no integer"},
      {R"({"format":1,"from_process":1,"listener":"3","paid_users_allowed":true,"groups":[]})",
       "hand-over state: \"listener\" is missing or no integer"},
      {R"({"format":1,"from_process":1,"listener":3,"groups":[]})",
       "hand-over state: \"paid_users_allowed\" is missing or no boolean"},
      {R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true})",
       "hand-over state: \"groups\" is missing or no array"},
      {R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[{"class":"free"}]})",
       "hand-over state: a group without \"id\""},
      {R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true,"groups":[{"id":"g","class":"gold"}]})",
       "hand-over state: group \"g\": \"class\" is neither \"free\" nor \"paid\""},
      {R"({"format":1,"from_process":1,"listener":3,"paid_users_allowed":true,)"
       R"("groups":[{"id":"g","class":"free","time_left_ns":"soon"}]})",
       "hand-over state: group \"g\": \"time_left_ns\" is no integer"},
      {stateWithout + R"(,"log_file":{"descriptor":5}})", "hand-over state: \"log_file\" is no object with a \"name\""},
      {stateWithout + R"(,"log_file":{"descriptor":"5","name":"relay.log"}})",
       "hand-over state: \"descriptor\" is missing or no integer"},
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
    ASSERT_TRUE(error);
    EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
  }
}

}  // namespace
}  // namespace corvane
