/*
 * Checks how findings about parameters are built, collected and turned into text or JSON. A
 * ReplyError carries a code, a parameter and an optional helper text; Errors holds such findings
 * by parameter, and Validation fills one by running validators. A validator is a callable that
 * takes the parameter's name and value and returns an Errors, which is empty when the value
 * passes. The last test calls a validator directly, with no Validation around it.
 */
#include "http/records/Validation.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/records/ApiVersionFormat.h"
#include "http/records/Errors.h"
#include "http/records/ReplyError.h"

namespace corvane {
namespace {

TEST(ReplyErrorTest, TextFormShowsTheMessageAfterAnArrowOnlyWhenThereIsOne) {
  ReplyError error = NewReplyError("invalid_value", "token");
  EXPECT_EQ(error.Error(), "invalid_value: token");
  error.SetHelper("Group already exist.");
  EXPECT_EQ(error.Error(), "invalid_value: token \u2192 Group already exist.");
}

TEST(ErrorsTest, KeepsOneFindingPerParameterInByteOrder) {
  Errors errors = NewErrors();
  errors.Add(NewReplyError("invalid_value", "b").SetHelper("first"));
  errors.Add(NewReplyError("invalid_value", "a"));
  // The second finding for "b" replaces the first, code and helper alike, so four Add calls leave
  // three entries.
  errors.Add(NewReplyError("missing", "b").SetHelper("second"));
  errors.Add(NewReplyError("invalid_value", "B"));
  EXPECT_EQ(errors.Count(), 3U);
  EXPECT_EQ(errors.find("b")->Helper, "second");
  // Byte order puts "B" (0x42) before "a" (0x61), and a finding without helper text is written
  // without a "message" member.
  EXPECT_EQ(boost::json::serialize(errors.toJson()),
            R"({"B":{"code":"invalid_value"},"a":{"code":"invalid_value"},"b":{"code":"missing","message":"second"}})");

  errors.Reset();
  EXPECT_EQ(errors.Count(), 0U);
  EXPECT_EQ(errors.find("b"), nullptr);
}

TEST(ValidationTest, EnsureParameterTakesOverTheValidatorsFinding) {
  Validation validation = Validation::New();
  validation.EnsureParameter("version", "2024-01-01", APIVersionFormat());
  EXPECT_TRUE(validation.IsValid());

  // The earlier passing call for the same parameter left nothing behind, so the count below is
  // exactly one.
  validation.EnsureParameter("version", "v1", APIVersionFormat());
  EXPECT_FALSE(validation.IsValid());
  ASSERT_EQ(validation.Errors().Count(), 1U);
  const ReplyError* error = validation.Errors().find("version");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Code, "invalid_value");
  EXPECT_EQ(error->Parameter, "version");
  EXPECT_EQ(error->Helper, "Version string takes form of YYYY-MM-DD.");

  validation.AddError(NewReplyError("invalid_value", "token"));
  EXPECT_EQ(validation.Errors().Count(), 2U);
}

// The validator is asked about "version" but files its finding under "other". Looking only for the
// asked name would miss it and let the value pass as valid.
TEST(ValidationTest, FindingFiledUnderAnotherNameIsNotLost) {
  const Validator misfiling = [](std::string_view, const std::string&) {
    Errors errors;
    errors.Add(NewReplyError("invalid_value", "other"));
    return errors;
  };
  Validation validation = Validation::New();
  validation.EnsureParameter("version", "x", misfiling);
  EXPECT_FALSE(validation.IsValid());
}

TEST(ApiVersionFormatTest, AcceptsFourTwoTwoAsciiDigitsOnly) {
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"2024-01-01", true},
      {"9999-99-99", true},  // the form is checked, not the date
      {"0000-00-00", true},
      {"2024-1-01", false},
      {"2024-01-011", false},
      {"", false},
      {"2024/01/01", false},
      {"\uff12\uff10\uff12\uff14-01-01", false},  // fullwidth digits
      {"2024-01-01\n", false},
      {" 2024-01-01", false},
      {"v2024-01-01", false},
  };
  const Validator validator = APIVersionFormat();
  for (const auto& c : cases) {
    const Errors errors = validator("version", c.value);
    // An empty result means the value was accepted, so the count is compared with the expected
    // verdict.
    EXPECT_EQ(errors.Count() == 0, c.valid) << c.value;
  }
}

}  // namespace
}  // namespace corvane
