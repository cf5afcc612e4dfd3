#include "process/HandoverState.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(HandoverState, RoundTripKeepsEveryField) {
  HandoverState state;
  state.fromProcess = 4242;
  state.listener = 7;
  state.paidUsersAllowed = false;
  state.groups = {{"free-one", GroupClass::Free, 1500ms},
                  {"paid \"quoted\" \xc3\xa9", GroupClass::Paid, std::nullopt},
                  {"expired", GroupClass::Paid, 0ns}};
  const auto [read, error] = HandoverState::fromJson(state.toJson());
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read, state);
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
