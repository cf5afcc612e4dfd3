/*
 * Reads JSON text into shared records with UnmarshalJSON and writes JSON values back with
 * MarshalJSON, checking both against exact results. The reading tests fix which bytes are looked
 * at, how keys are matched, which values are refused and what happens to the target on null or
 * failure. The writing tests fix layout, escaping, number text and the order and omission of
 * fields. The last test joins both halves: a record is read, turned into a value by toJson and
 * written again. Two helpers, randomOf and marshalled, report an unexpected error themselves, so
 * that the tests using them compare results only.
 */
#include "http/records/Json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/records/AuthRequest.h"
#include "http/records/Errors.h"
#include "http/records/Message.h"
#include "http/records/ReplyError.h"
#include "http/records/Rfc3339Time.h"
#include "http/records/TokenMeta.h"

namespace corvane {
namespace {

// The Random that a body yields, or nothing when the body has no token.
std::optional<std::string> randomOf(std::string_view body) {
  // Starts null, so a successful read has to create the record itself. A null record and a record
  // without a token both come out as nothing.
  std::shared_ptr<TokenMeta> meta;
  const Error error = UnmarshalJSON(body, meta);
  EXPECT_FALSE(error) << body << ": " << error.message();
  if (!meta || !meta->Token) {
    return std::nullopt;
  }
  return meta->Token->Random;
}

// An error is reported here and the text is returned all the same, so callers need only compare
// text. Cases that expect a refusal call MarshalJSON directly.
std::string marshalled(const boost::json::value& value) {
  auto [text, error] = MarshalJSON(value);
  EXPECT_FALSE(error) << error.message();
  return text;
}

TEST(UnmarshalJsonTest, ReadsOnlyTheFirstValueAndMatchesKeysByLaterWins) {
  const struct {
    std::string_view body;
    // Nothing stands for a body without a token. That sets the two kinds of repeated "token"
    // apart: a later null drops the record and its Random with it, while a later object with only
    // an "id" leaves the Random "a" in place. An exact spelling has no precedence over a case
    // variant either: "random":"a" followed by "Random":"b" gives "b".
    std::optional<std::string> random;
  } cases[] = {
      {R"({"token":{"random":"abc"}})", "abc"},
      {" \r\n\t{\"token\":{\"random\":\"abc\"}}", "abc"},
      // Trailing bytes are never examined, be they text, garbage or a broken value.
      {R"({"token":{"random":"abc"}} trailing text)", "abc"},
      {R"({"token":{"random":"abc"}}{"token":)", "abc"},
      {"{\"token\":{\"random\":\"abc\"}}\xff\x00", "abc"},
      // Exact match first, otherwise ignoring case, at every level.
      {R"({"token":{"Random":"abc"}})", "abc"},
      {R"({"TOKEN":{"RANDOM":"abc"}})", "abc"},
      // Of repeated keys, case variants included, the one read last wins.
      {R"({"token":{"random":"a","random":"b"}})", "b"},
      {R"({"token":{"random":"a","Random":"b"}})", "b"},
      {R"({"token":{"RANDOM":"a","random":"b","Random":"c"}})", "c"},
      {R"({"token":{"random":"a","Random":"b","random":"c"}})", "c"},
      {R"({"token":{"random":"a"},"token":null})", std::nullopt},
      {R"({"token":null,"Token":{"random":"a"}})", "a"},
      // A second object for a record is read over the first, field by field.
      {R"({"token":{"random":"a"},"token":{"id":"x"}})", "a"},
      // Null leaves a text as it was; unknown keys are skipped whatever they hold.
      {R"({"token":{"random":"a","random":null}})", "a"},
      {R"({"extra":[1.5e300,{"deep":[null,true]}],"token":{"rand":1.5,"random":"a"}})", "a"},
      {R"({"token":{"random":"caf\u00e9 \"q\""}})", "caf\u00e9 \"q\""},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(randomOf(c.body), c.random) << c.body;
  }
}

// Clients may send deep data under keys that the relay skips.
TEST(UnmarshalJsonTest, SkipsDeeplyNestedUnknownValues) {
  // Far beyond 32, the nesting limit that Boost.JSON's parser has by default, so a parse of the
  // body with default options would fail.
  constexpr int kDepth = 1000;
  // The token stands behind the nested arrays, so it is found only if the skip ends exactly at the
  // last of the 1000 closing brackets.
  const std::string body = R"({"extra":)" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                           R"(,"token":{"random":"a"}})";
  EXPECT_EQ(randomOf(body), "a");
}

TEST(UnmarshalJsonTest, NullBodyIsNoErrorAndLeavesNoRecord) {
  for (const std::string_view body : {"null", "  null", "null trailing"}) {
    // Both targets start out filled, because only then does a null afterwards show that the read
    // reset them. The body "null trailing" shows that bytes after the first value are ignored for
    // null too.
    auto meta = std::make_shared<TokenMeta>();
    EXPECT_FALSE(UnmarshalJSON(body, meta)) << body;
    EXPECT_EQ(meta, nullptr) << body;

    auto request = std::make_shared<AuthRequest>();
    EXPECT_FALSE(UnmarshalJSON(body, request)) << body;
    EXPECT_EQ(request, nullptr) << body;
  }
}

TEST(UnmarshalJsonTest, RefusesBrokenJsonAndValuesOfTheWrongType) {
  // Takes raw JSON text, so quotes belong to the argument: withType("1.5") puts a number in the
  // field, withType(R"("1")") a string.
  const auto withType = [](std::string_view type) {
    return R"({"caller_subscription":{"type":)" + std::string(type) + "}}";
  };
  // Unlike withType, this and withStream take a whole member, key and value, and set it into the
  // innermost object.
  const auto withFeature = [](std::string_view member) {
    return R"({"host_subscription":{"features":{)" + std::string(member) + "}}}";
  };
  const auto withStream = [](std::string_view member) {
    return R"({"token":{"stream":{)" + std::string(member) + "}}}";
  };
  // The cases run from broken text, through whole values that are no object, to a wrong type in
  // one field. An integer is judged by its spelling as well as its value: 1.0 and 1e2 are whole
  // numbers, yet the fraction or exponent gets them refused. The two long numbers lie one step
  // outside the int64 range at either end. Times must be strings that hold a real date, so
  // 1704067200 fails as a number and 2023-02-29 as a day that does not exist.
  const std::string cases[] = {
      "",
      " \n ",
      R"({"token":{"random":"abc"})",
      R"({"token":)",
      "nul",
      R"({"token":})",
      R"({'token':{}})",
      R"({"token":{},})",
      "[]",
      R"("text")",
      "5",
      withType(R"("1")"),
      withType("1.5"),
      withType("1.0"),
      withType("1e2"),
      withType("9223372036854775808"),
      withType("-9223372036854775809"),
      withType("true"),
      withType("[1]"),
      withFeature(R"("aes_192":1)"),
      withFeature(R"("aes_192":"true")"),
      withFeature(R"("max_p2p_resolution":"1080")"),
      withFeature(R"("device_authorization":false)"),
      R"({"token":{"random":5}})",
      R"({"token":"abc"})",
      R"({"token":[]})",
      withStream(R"("formats":"h264")"),
      withStream(R"("formats":["h264",1])"),
      R"({"caller_subscription":{"modified_at_datetime":"2024-01-01"}})",
      R"({"caller_subscription":{"modified_at_datetime":1704067200}})",
      R"({"caller_subscription":{"modified_at_datetime":"2023-02-29T00:00:00Z"}})",
  };
  for (const auto& body : cases) {
    auto meta = std::make_shared<TokenMeta>();
    // Shares the record with meta, so the comparison below is one of identity: it fails if the
    // read puts null or another record in the target.
    const auto before = meta;
    const Error error = UnmarshalJSON(body, meta);
    EXPECT_TRUE(error) << body;
    EXPECT_FALSE(error.message().empty()) << body;
    EXPECT_EQ(meta, before) << "a failed read leaves the target alone: " << body;
  }
  // Here the target starts null, and a second record type goes through the same refusals: a field
  // of the wrong type and an empty body.
  std::shared_ptr<AuthRequest> request;
  EXPECT_TRUE(UnmarshalJSON(R"({"password":["x"]})", request));
  EXPECT_TRUE(UnmarshalJSON("", request));
}

TEST(UnmarshalJsonTest, ErrorTextNamesThePathOfTheField) {
  std::shared_ptr<TokenMeta> meta;
  // The key is sent as "Type" on purpose: the path in the message repeats the sender's spelling,
  // not the lower-case one used elsewhere. The refused value appears with its quotes, which tells
  // the string "1" from the number 1.
  const Error error = UnmarshalJSON(R"({"caller_subscription":{"Type":"1"}})", meta);
  EXPECT_NE(error.message().find("caller_subscription.Type"), std::string::npos) << error.message();
  EXPECT_NE(error.message().find("\"1\""), std::string::npos) << error.message();
}

TEST(UnmarshalJsonTest, IntegersTakeTheWholeInt64RangeAndEnumerationsKeepUnknownValues) {
  std::shared_ptr<TokenMeta> meta;
  // Fatal on failure, because the lines below dereference the record and its parts without
  // checking them.
  ASSERT_FALSE(UnmarshalJSON(R"({
      "token": {"created_at": -9223372036854775808, "stream": {"bitrate": -0}},
      "caller_subscription": {"type": 9223372036854775807,
                              "features": {"max_p2p_resolution": 900, "max_relay_frames": 1080}}})",
                             meta));
  EXPECT_EQ(meta->Token->CreatedAt, std::numeric_limits<std::int64_t>::min());
  // A minus sign before zero is still an integer, so -0 reads as plain 0.
  EXPECT_EQ(meta->Token->Stream->Bitrate, 0);
  EXPECT_EQ(meta->CallerSubscription->Type, std::numeric_limits<std::int64_t>::max());

  // The reference points into the record that meta holds, so meta must not be reset while it is in
  // use.
  const Features& features = *meta->CallerSubscription->Features;
  // Reading does not check a number against the known resolutions: 900 is stored as it came, and
  // the error appears only when its text is asked for.
  EXPECT_EQ(features.MaxP2PResolution.value(), 900);
  const auto [text, error] = features.MaxP2PResolution.String();
  EXPECT_EQ(error.message(), "Invalid Resolution: 900");
  EXPECT_EQ(features.MaxRelayFrames.String().error.message(), "Invalid Framerate: 1080");
}

TEST(UnmarshalJsonTest, ReadsAuthRequest) {
  std::shared_ptr<AuthRequest> request;
  ASSERT_FALSE(UnmarshalJSON(R"({"PassWord":"s\u00e9cret","other":1})", request));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Password, "s\u00e9cret");
}

TEST(Rfc3339TimeTest, AcceptsOnlyCompleteTimesWithinRange) {
  // Each refused text departs from a good one in a single point. The T and Z must be capitals, a
  // fraction needs a point and at least one digit, and an offset needs its colon, with hours below
  // 24 and minutes below 60. Second 60 is refused, so a leap second does not pass. February 29
  // passes in 2000, which 400 divides, but not in 1900, which only 100 does.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"2024-01-31T23:59:59Z", true},
      {"2024-02-29T00:00:00.123456789+05:30", true},
      {"2000-02-29T12:00:00.5-00:00", true},
      {"0000-01-01T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},  // no leap year
      {"1900-02-29T00:00:00Z", false},  // centuries are leap years only every 400
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00z", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00,5Z", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+01:60", false},
      {"2024-01-01T00:00:00+0100", false},
      {"2024-1-01T00:00:00Z", false},
      {"2024-01-01T00:00:00Z ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRfc3339Time(c.text), c.valid) << c.text;
  }
}

TEST(MarshalJsonTest, WritesReplyBodiesInTheIndentedLayout) {
  EXPECT_EQ(marshalled(Message::withHelper("Invalid or non-conforming JSON.").toJson()),
            "{\n  \"message\": \"Invalid or non-conforming JSON.\"\n}");

  // Inside Errors the second argument, "version", becomes the key under which the error is
  // written. An error written by itself, as below with "token", does not show that name at all.
  Errors errors = NewErrors();
  errors.Add(NewReplyError("invalid_value", "version").SetHelper("Version string takes form of YYYY-MM-DD."));
  EXPECT_EQ(marshalled(errors.toJson()),
            "{\n  \"version\": {\n    \"code\": \"invalid_value\",\n"
            "    \"message\": \"Version string takes form of YYYY-MM-DD.\"\n  }\n}");

  const ReplyError exists = NewReplyError("invalid_value", "token").SetHelper("Group already exist.");
  const std::string expected = "{\n  \"code\": \"invalid_value\",\n  \"message\": \"Group already exist.\"\n}";
  EXPECT_EQ(marshalled(exists.toJson()), expected);
  // The error's own MarshalJSON must give the same text as the route through toJson, down to the
  // indentation.
  EXPECT_EQ(exists.MarshalJSON().value, expected);
  // Without a helper text the "message" key is left out rather than written empty.
  EXPECT_EQ(NewReplyError("invalid_value", "token").MarshalJSON().value, "{\n  \"code\": \"invalid_value\"\n}");

  EXPECT_EQ(marshalled(nullptr), "null");
  EXPECT_EQ(marshalled("OK"), "\"OK\"");
}

TEST(MarshalJsonTest, IndentsNestingAndKeepsEmptyContainersOnOneLine) {
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string, and otherwise into an array. The outer list therefore becomes an object and the one
  // under "list" an array. "z" comes before "a" to show that keys keep their insertion order and
  // are not sorted.
  const boost::json::value value = {
      {"z", boost::json::object{}},
      {"a", boost::json::array{}},
      {"list", {1, true, nullptr, boost::json::array{"x"}}},
  };
  // Each level adds two spaces: "x" lies three containers deep and so gets six.
  EXPECT_EQ(marshalled(value),
            "{\n"
            "  \"z\": {},\n"
            "  \"a\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    true,\n"
            "    null,\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(marshalled(boost::json::object{}), "{}");
}

// Beyond what JSON demands, <, > and & are escaped, as are U+2028 and U+2029, which JavaScript has
// treated as line ends. The slash, the single quote and byte 0x7f stay as they are. Invalid UTF-8
// is replaced byte by byte: \xff\xc3 gives two replacement characters and the "(" after it
// survives, while the three bytes of the surrogate give three.
TEST(MarshalJsonTest, EscapesStringsSafelyForHtml) {
  const struct {
    std::string_view text;
    std::string_view json;
  } cases[] = {
      {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\x00\x7f", 4), "\"\\u0001\\u001f\\u0000\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalled(boost::json::value(c.text)), c.json) << c.json;
  }
  // Keys go through the same escaping as values.
  EXPECT_EQ(marshalled(boost::json::object{{"<key>", 1}}), "{\n  \"\\u003ckey\\u003e\": 1\n}");
}

// Integers are written in full over the int64 and uint64 ranges. Doubles change to an exponent at
// the outer ends: 1e20 is still written out but 1e21 is not, and 0.000001 is but 1e-7 is not. A
// whole double loses its fraction, so 100.0 gives 100, while negative zero keeps its sign.
TEST(MarshalJsonTest, WritesNumbersAndRefusesNonFinite) {
  const struct {
    boost::json::value value;
    std::string_view json;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {100.0, "100"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalled(c.value), c.json) << c.json;
  }
  // JSON has no text for these values, so the write must fail, whether the number stands alone or
  // inside a container.
  EXPECT_TRUE(MarshalJSON(boost::json::array{std::nan("")}).error);
  EXPECT_TRUE(MarshalJSON(std::numeric_limits<double>::infinity()).error);
}

TEST(MarshalJsonTest, EnvelopeWritesPartsFirstAndLeavesOutEmptyFields) {
  Message message;
  EXPECT_EQ(marshalled(message.toJson()), "{}");

  // The fields are set in a different order from the one expected, so the output order can come
  // only from toJson. The headers go in as b, a and come out sorted.
  message.Data = "payload";
  message.Headers = {{"b", 2}, {"a", "x"}};
  message.Helper = "hello";
  message.ClientID = "c1";
  message.ID = 7;
  // The three parts are not nested in the output: their members stand at the top level, request
  // first, then reply, then notification.
  message.Notification = std::make_shared<Message::NotificationPart>(Message::NotificationPart{"joined"});
  message.Reply = std::make_shared<Message::ReplyPart>(Message::ReplyPart{200});
  message.Request = std::make_shared<Message::RequestPart>(Message::RequestPart{"POST", "/x"});
  EXPECT_EQ(marshalled(message.toJson()),
            "{\n"
            "  \"method\": \"POST\",\n"
            "  \"uri\": \"/x\",\n"
            "  \"status\": 200,\n"
            "  \"event\": \"joined\",\n"
            "  \"id\": 7,\n"
            "  \"client\": \"c1\",\n"
            "  \"message\": \"hello\",\n"
            "  \"headers\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"data\": \"payload\"\n"
            "}");

  // For a part, its presence decides and not its content: once the pointer is set, even an empty
  // method and a status of 0 are written. The message's own empty fields are still left out.
  Message parts;
  parts.Reply = std::make_shared<Message::ReplyPart>();
  parts.Request = std::make_shared<Message::RequestPart>();
  EXPECT_EQ(marshalled(parts.toJson()), "{\n  \"method\": \"\",\n  \"uri\": \"\",\n  \"status\": 0\n}");
}

// A record read in any key order and spelling is written back in the declared
// key order, with the stream's empty fields left out and absent records null.
TEST(MarshalJsonTest, TokenMetaRoundTripKeepsKeyOrderAndOmitRules) {
  std::shared_ptr<TokenMeta> meta;
  // The input mixes the key order, writes one key in capitals and leaves out many fields, so the
  // expected text below shows the declared order and the defaults.
  ASSERT_FALSE(UnmarshalJSON(R"({
      "host_owner_client": "h-owner",
      "HOST_SUBSCRIPTION": {"features": null, "type": 2, "name": "pro"},
      "caller_subscription": {"modified_at_datetime": "2024-05-01T10:20:30.5+02:00", "type": 1,
                              "features": {"hdr_streaming": true, "max_p2p_resolution": 1080,
                                           "device_authorization": "none", "max_custom_relays": 3}},
      "token": {"random": "r4nd", "created_at": 1700000000, "id": "t1",
                "stream": {"formats": ["h264", "hevc"], "name": "desk", "bitrate": 0,
                           "preferred_relay_port": 0}}})",
                             meta));
  ASSERT_NE(meta, nullptr);
  const auto [text, error] = MarshalJSON(meta->toJson());
  ASSERT_FALSE(error);

  // Parsing keeps the order of the keys in the text, so this object carries the declared order of
  // the features. Only the four features sent above differ from false, 0 or an empty text.
  boost::json::object expectedFeatures;
  expectedFeatures = boost::json::parse(R"({"aes_192":false,"aes_256":false,"max_streams":0,"max_devices":0,
      "max_p2p_resolution":1080,"max_p2p_frames":0,"max_p2p_bitrate":0,"max_relay_resolution":0,
      "max_relay_frames":0,"max_relay_bitrate":0,"device_authorization":"none","hevc":false,"av1":false,
      "voice_chat":false,"session_recording":false,"management_console":false,"advanced_privacy_tools":false,
      "mute_remote_audio":false,"blank_remote_display":false,"change_remote_resolution":false,
      "multiple_display":false,"keyboard_remapping":false,"keyboard_filtering":false,"support":false,
      "device_thumbnails":false,"file_transfer":false,"max_relay_data":0,"bit_10_streaming":false,
      "machine_wakeup":false,"hdr_streaming":true,"log_retention_time":0,"live_streaming":false,
      "admin_panel":false,"branding":false,"custom_relays_support":false,"remote_printing":false,
      "remote_reboot":false,"max_file_transfer":0,"custom_relay_max_bitrate":0,"max_custom_relays":3})")
                         .as_object();
  // Written by the same writer as the record, so this comparison checks the keys, their order and
  // their values; the layout itself is checked by the tests above.
  const std::string features = marshalled(expectedFeatures);
  std::string indentedFeatures;  // the features object stands two levels deep
  // Four spaces follow each line break, so a member indented by two ends up at six and the closing
  // brace at four. The opening brace gets none, as it follows "features": on the same line.
  for (const char character : features) {
    indentedFeatures += character;
    if (character == '\n') {
      indentedFeatures += "    ";
    }
  }
  // In the stream, the bitrate of 0 disappears although it was sent, while the port of 0 and the
  // empty localization and app_version are written. A time that was read keeps its text, offset
  // and fraction included; one that was never sent is written as 0001-01-01T00:00:00Z.
  EXPECT_EQ(text,
            "{\n"
            "  \"token\": {\n"
            "    \"id\": \"t1\",\n"
            "    \"relay_addr\": \"\",\n"
            "    \"host_client\": \"\",\n"
            "    \"client\": \"\",\n"
            "    \"random\": \"r4nd\",\n"
            "    \"stream\": {\n"
            "      \"name\": \"desk\",\n"
            "      \"formats\": [\n"
            "        \"h264\",\n"
            "        \"hevc\"\n"
            "      ],\n"
            "      \"localization\": \"\",\n"
            "      \"app_version\": \"\",\n"
            "      \"preferred_relay_port\": 0\n"
            "    },\n"
            "    \"created_at\": 1700000000\n"
            "  },\n"
            "  \"caller_subscription\": {\n"
            "    \"type\": 1,\n"
            "    \"name\": \"\",\n"
            "    \"modified_at_datetime\": \"2024-05-01T10:20:30.5+02:00\",\n"
            "    \"features\": " +
                indentedFeatures +
                "\n"
                "  },\n"
                "  \"caller_owner_client\": \"\",\n"
                "  \"host_subscription\": {\n"
                "    \"type\": 2,\n"
                "    \"name\": \"pro\",\n"
                "    \"modified_at_datetime\": \"0001-01-01T00:00:00Z\",\n"
                "    \"features\": null\n"
                "  },\n"
                "  \"host_owner_client\": \"h-owner\"\n"
                "}");
}

}  // namespace
}  // namespace corvane
