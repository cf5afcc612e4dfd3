/*
 * Converts the state that a reloading relay leaves to its successor into JSON text and back.
 * Writing builds one object per group and party inside a top-level object. Reading walks the same
 * tree; its `Fields` helper records the first thing wrong and hands back defaults, so a result
 * counts only once the error has been checked. The format number is read first because it decides
 * which members are expected. Descriptors travel as plain numbers: nothing here opens, closes or
 * tests them. A member added on one side needs its counterpart on the other.
 */
#include "process/HandoverState.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "process/CountersJson.h"

namespace corvane {

namespace json = boost::json;

namespace {

using State = PairHandover::State;

const char* classText(GroupClass groupClass) { return groupClass == GroupClass::Free ? "free" : "paid"; }

const char* stateText(State state) {
  switch (state) {
    case State::Created:
      return "created";
    case State::Waiting:
      return "waiting";
    case State::Relaying:
      return "relaying";
  }
  return "created";
}

Error malformed(std::string_view what) { return Error::withMessage(fmt::format("hand-over state: {}", what)); }

/// Bytes as base64: JSON strings carry text only.
std::string toBase64(std::string_view bytes) {
  // Three bytes become four characters and a rest is rounded up: 4 bytes give 4 * ((4 + 2) / 3) =
  // 8. The encoder also writes a closing zero byte, which lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(std::max(length, 0)));
  return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) {
    return std::nullopt;
  }
  // The decoder counts the padding as bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "QQ==" the decoder reports 3 bytes, the padding is 2, and the 1 real byte stays. Without
  // the cut, pending data would gain zero bytes at its end.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Null stands for no span and 0 for a span of zero, so `optionalSpan` can tell them apart when
// reading.
json::value spanValue(const std::optional<std::chrono::nanoseconds>& span) {
  return span ? json::value(span->count()) : json::value(nullptr);
}

json::array pairValue(const std::array<std::uint64_t, 2>& counts) { return {counts[0], counts[1]}; }

json::object partyObject(const PairHandover::Party& party) {
  return {{"fd", party.descriptor},
          {"address", party.address},
          {"pending", toBase64(party.pending)},
          {"send_waiting_ns", spanValue(party.sendWaiting)}};
}

json::object groupObject(const HandoverState::Group& group) {
  const PairHandover& pair = group.pair;
  // `groupFrom` refuses a party count that does not fit the state: one for waiting, two for
  // relaying, none for created.
  json::array parties;
  for (const PairHandover::Party& party : pair.parties) {
    parties.emplace_back(partyObject(party));
  }
  return {{"id", group.id},
          {"class", classText(group.groupClass)},
          {"state", stateText(pair.state)},
          {"time_left_ns", spanValue(pair.timeLeft)},
          {"age_ns", pair.age.count()},
          {"parties", std::move(parties)},
          {"sent", pairValue(pair.sent)},
          {"pair_start", pairValue(pair.pairStart)},
          {"sampled", pair.sampled},
          {"counted", pair.counted},
          {"next_sample_ns", pair.nextSample.count()}};
}

bool isDescriptor(const json::value& value) {
  // The range is tested on the wide integer before any cast: 2147483647 passes, while 2147483648
  // is refused instead of wrapping to a negative `int`.
  return (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= INT_MAX) ||
         (value.is_uint64() && value.get_uint64() <= INT_MAX);
}

/// Reads the members of one JSON object, keeping the first thing wrong: the
/// reader names it and takes nothing from a state that has it.
class Fields {
 public:
  // Keeps a reference to `object`, which must outlive the reader. An empty `where` marks the top
  // level, whose messages need no place in front.
  Fields(const json::object& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::int64_t integer(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    if (value != nullptr && value->is_int64()) {
      return value->get_int64();
    }
    if (value != nullptr && value->is_uint64() && value->get_uint64() <= INT64_MAX) {
      return static_cast<std::int64_t>(value->get_uint64());
    }
    fail(fmt::format("\"{}\" is missing or no integer", key));
    return 0;
  }
  // The parser stores an integer as signed when it fits and as unsigned only above INT64_MAX, so
  // both kinds must be taken: 5 arrives signed, 2^63 unsigned. A negative number fails, and so
  // does 5.0, which is a float.
  std::uint64_t count(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    if (value != nullptr && value->is_uint64()) {
      return value->get_uint64();
    }
    if (value != nullptr && value->is_int64() && value->get_int64() >= 0) {
      return static_cast<std::uint64_t>(value->get_int64());
    }
    fail(fmt::format("\"{}\" is missing or no count", key));
    return 0;
  }
  std::array<std::uint64_t, 2> countPair(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    std::array<std::uint64_t, 2> counts{};
    // The size is checked first so that both indexes below exist. A wrong element later stays 0
    // and the loop goes on; the error is what voids the result.
    if (value == nullptr || !value->is_array() || value->get_array().size() != 2) {
      fail(fmt::format("\"{}\" is missing or no pair of counts", key));
      return counts;
    }
    for (std::size_t index = 0; index < 2; ++index) {
      const json::value& element = value->get_array()[index];
      if (element.is_uint64() || (element.is_int64() && element.get_int64() >= 0)) {
        counts[index] = element.is_uint64() ? element.get_uint64() : static_cast<std::uint64_t>(element.get_int64());
      } else {
        fail(fmt::format("\"{}\" holds no count", key));
      }
    }
    return counts;
  }
  std::optional<std::chrono::nanoseconds> optionalSpan(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    // Absent and null both mean no span and are no error; a number above INT64_MAX or a float is.
    if (value == nullptr || value->is_null()) {
      return std::nullopt;
    }
    if (!value->is_int64()) {
      fail(fmt::format("\"{}\" is no integer", key));
      return std::nullopt;
    }
    return std::chrono::nanoseconds(value->get_int64());
  }
  std::string text(std::string_view key, bool mayBeEmpty = true) {
    const json::value* value = object_.if_contains(key);
    if (value == nullptr || !value->is_string() || (!mayBeEmpty && value->get_string().empty())) {
      fail(fmt::format("\"{}\" is missing or no text", key));
      return {};
    }
    return std::string(value->get_string());
  }
  /// A list of descriptors, at least one.
  std::vector<int> descriptors(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    std::vector<int> found;
    if (value != nullptr && value->is_array()) {
      for (const json::value& element : value->get_array()) {
        if (!isDescriptor(element)) {
          break;
        }
        found.push_back(static_cast<int>(element.to_number<std::int64_t>()));
      }
    }
    // The loop above stops at the first wrong element, so a shorter result reveals it: [5, 7, -1,
    // 9] gives 2 of 4 and fails. An empty array matches in size and needs its own test.
    if (value == nullptr || !value->is_array() || found.empty() || found.size() != value->get_array().size()) {
      fail(fmt::format("\"{}\" is missing or no list of descriptors", key));
    }
    return found;
  }
  /// A descriptor, or null for none (-1).
  int optionalDescriptor(std::string_view key) {
    // -1 comes back both for none and for a wrong value; only the second sets the error.
    const json::value* value = object_.if_contains(key);
    if (value == nullptr || value->is_null()) {
      return -1;
    }
    if (!isDescriptor(*value)) {
      fail(fmt::format("\"{}\" is no descriptor", key));
      return -1;
    }
    return static_cast<int>(value->to_number<std::int64_t>());
  }
  // Points into the parsed document, so it is valid only while that lives. Null always comes with
  // an error set, which lets a caller test either.
  const json::array* array(std::string_view key) {
    const json::value* value = object_.if_contains(key);
    if (value == nullptr || !value->is_array()) {
      fail(fmt::format("\"{}\" is missing or no array", key));
      return nullptr;
    }
    return &value->get_array();
  }
  void fail(std::string what) {
    // Only the first failure is kept, since a later one may be its consequence: a missing "state"
    // can also make the number of parties look wrong.
    if (!error_) {
      error_ = malformed(where_.empty() ? what : fmt::format("{}: {}", where_, what));
    }
  }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] const std::string& where() const { return where_; }

 private:
  const json::object& object_;
  std::string where_;
  Error error_;
};

// May return a party along with an error, so the caller must look at the error first. `where`
// names the group, so a party's message tells which group it is in.
Result<PairHandover::Party> partyFrom(const json::value& value, const std::string& where) {
  if (!value.is_object()) {
    return {{}, malformed(fmt::format("{}: a party is no object", where))};
  }
  Fields fields(value.get_object(), where);
  PairHandover::Party party;
  party.descriptor = static_cast<int>(fields.integer("fd"));
  party.address = fields.text("address");
  const std::optional<std::string> pending = fromBase64(fields.text("pending"));
  if (!pending) {
    fields.fail("\"pending\" is no base64");
  }
  party.pending = pending.value_or("");
  party.sendWaiting = fields.optionalSpan("send_waiting_ns");
  return {std::move(party), fields.error()};
}

Result<HandoverState::Group> groupFrom(const json::value& value, std::int64_t format) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    return {{}, malformed("a group is no object")};
  }
  HandoverState::Group group;
  // The id is read by hand because `Fields` needs it first: it goes into the place that each later
  // message names.
  const json::value* id = object->if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    return {{}, malformed("a group without \"id\"")};
  }
  group.id = std::string(id->get_string());
  Fields fields(*object, fmt::format("group \"{}\"", group.id));
  const std::string groupClass = fields.text("class");
  if (groupClass != "free" && groupClass != "paid") {
    fields.fail("\"class\" is neither \"free\" nor \"paid\"");
  }
  group.groupClass = groupClass == "free" ? GroupClass::Free : GroupClass::Paid;
  PairHandover& pair = group.pair;
  if (format == 1) {
    // Unused groups only, with what was left of their creation time-out.
    pair.timeLeft = fields.optionalSpan("time_left_ns");
    return {std::move(group), fields.error()};
  }
  const std::string state = fields.text("state");
  // The state fixes the number of parties. Both "created" and an unknown word give 0, so the test
  // below has to look at the word as well.
  const std::size_t seats = state == "waiting" ? 1 : state == "relaying" ? 2 : 0;
  if (state != "created" && seats == 0) {
    fields.fail(fmt::format("\"state\" \"{}\" is none of created, waiting, relaying", state));
  }
  pair.state = seats == 1 ? State::Waiting : seats == 2 ? State::Relaying : State::Created;
  pair.timeLeft = fields.optionalSpan("time_left_ns");
  pair.age = std::chrono::nanoseconds(fields.integer("age_ns"));
  if (const json::array* parties = fields.array("parties")) {
    // A "waiting" group with two parties fails with "2 parties in a waiting group"; the loop still
    // reads them, and the error voids the group at the end.
    if (parties->size() != seats) {
      fields.fail(fmt::format("{} parties in a {} group", parties->size(), state));
    }
    for (const json::value& entry : *parties) {
      auto [party, error] = partyFrom(entry, fields.where());
      if (error) {
        return {{}, error};
      }
      pair.parties.push_back(std::move(party));
    }
  }
  pair.sent = fields.countPair("sent");
  pair.pairStart = fields.countPair("pair_start");
  pair.sampled = fields.count("sampled");
  pair.counted = fields.count("counted");
  pair.nextSample = std::chrono::nanoseconds(fields.integer("next_sample_ns"));
  return {std::move(group), fields.error()};
}

// Written as null when there is none, while `toJson` leaves out absent counters altogether; the
// readers take both forms as none.
json::value logFileJson(const std::optional<HandoverState::LogFile>& logFile) {
  if (!logFile) {
    return nullptr;
  }
  return json::object{{"descriptor", logFile->descriptor}, {"name", logFile->name}};
}

Result<std::optional<HandoverState::LogFile>> logFileFrom(const json::object& state) {
  const json::value* value = state.if_contains("log_file");
  if (value == nullptr || value->is_null()) {
    return {std::nullopt, {}};
  }
  if (!value->is_object()) {
    return {std::nullopt, malformed("\"log_file\" is no object")};
  }
  Fields fields(value->get_object(), "\"log_file\"");
  HandoverState::LogFile logFile{static_cast<int>(fields.integer("descriptor")), fields.text("name")};
  if (fields.error()) {
    return {std::nullopt, fields.error()};
  }
  return {std::move(logFile), {}};
}

Result<std::optional<RelayCounters>> countersFrom(const json::object& state) {
  // No value and no error means that no counters were handed over, which differs from counters
  // that are all 0.
  const json::value* value = state.if_contains("counters");
  if (value == nullptr || value->is_null()) {
    return {std::nullopt, {}};
  }
  auto [counters, error] = CountersJson::read(*value);
  return {error ? std::nullopt : std::optional(counters), error};
}

}  // namespace

std::size_t HandoverState::count(PairHandover::State state) const {
  return static_cast<std::size_t>(
      std::count_if(groups.begin(), groups.end(), [state](const Group& group) { return group.pair.state == state; }));
}

// Gathers the descriptors from every place where `toJson` writes one: listeners, metrics listener
// unless it is -1, log file and parties. A new member that holds a descriptor must be added here
// too.
std::vector<int> HandoverState::descriptors() const {
  std::vector<int> named = listeners;
  if (metricsListener >= 0) {
    named.push_back(metricsListener);
  }
  if (logFile) {
    named.push_back(logFile->descriptor);
  }
  for (const Group& group : groups) {
    for (const PairHandover::Party& party : group.pair.parties) {
      named.push_back(party.descriptor);
    }
  }
  return named;
}

std::string HandoverState::toJson() const {
  json::array groupArray;
  for (const Group& group : groups) {
    groupArray.emplace_back(groupObject(group));
  }
  json::array samples;
  for (const std::uint64_t sample : sampling.samples) {
    samples.emplace_back(sample);
  }
  const json::object window{
      {"samples", std::move(samples)}, {"position", sampling.position}, {"unsampled", sampling.unsampled}};
  json::array listenerArray(listeners.begin(), listeners.end());
  // -1 means no metrics listener inside the program, null means it in the JSON;
  // `optionalDescriptor` maps it back.
  const json::value metrics = metricsListener >= 0 ? json::value(metricsListener) : json::value(nullptr);
  json::object state{{"format", format},
                     {"from_process", fromProcess},
                     {"listeners", std::move(listenerArray)},
                     {"metrics_listener", metrics},
                     {"paid_users_allowed", paidUsersAllowed},
                     {"sampling", window},
                     {"groups", std::move(groupArray)}};
  state["log_file"] = logFileJson(logFile);
  if (counters) {
    state["counters"] = CountersJson::write(*counters);
  }
  return json::serialize(state);
}

Result<HandoverState> HandoverState::fromJson(std::string_view text) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) {
    return {{}, malformed(ec ? ec.message() : "no object")};
  }
  const json::object& object = parsed.get_object();
  Fields fields(object, "");
  HandoverState state;
  const std::int64_t format = fields.integer("format");
  // Checked before `canRead`, because a missing "format" reads as 0 and must not be taken for a
  // format number.
  if (fields.error()) {
    return {{}, fields.error()};
  }
  if (!canRead(format)) {
    return {{}, malformed(fmt::format("format {} is not this program's {}", format, currentFormat))};
  }
  state.fromProcess = fields.integer("from_process");
  if (format == 1) {
    // Format 1 has a single descriptor under "listener", and no metrics listener is looked for;
    // any other format needs the list.
    state.listeners = {static_cast<int>(fields.integer("listener"))};
  } else {
    state.listeners = fields.descriptors("listeners");
    state.metricsListener = fields.optionalDescriptor("metrics_listener");
  }
  const json::value* paid = object.if_contains("paid_users_allowed");
  if (paid == nullptr || !paid->is_bool()) {
    fields.fail("\"paid_users_allowed\" is missing or no boolean");
  } else {
    state.paidUsersAllowed = paid->get_bool();
  }
  if (format == 1) {
    // The window did not travel yet.
  } else if (const json::value* window = object.if_contains("sampling"); window != nullptr && window->is_object()) {
    // The window has its own reader so that messages name "sampling"; its error does not reach
    // `fields` and has to be checked before leaving this branch.
    Fields windowFields(window->get_object(), "\"sampling\"");
    if (const json::array* samples = windowFields.array("samples")) {
      for (const json::value& sample : *samples) {
        if (!sample.is_uint64() && !(sample.is_int64() && sample.get_int64() >= 0)) {
          windowFields.fail("a sample is no count");
          break;
        }
        state.sampling.samples.push_back(sample.is_uint64() ? sample.get_uint64()
                                                            : static_cast<std::uint64_t>(sample.get_int64()));
      }
    }
    state.sampling.position = windowFields.integer("position");
    state.sampling.unsampled = windowFields.count("unsampled");
    if (windowFields.error()) {
      return {{}, windowFields.error()};
    }
  } else {
    fields.fail("\"sampling\" is missing or no object");
  }
  const json::array* groups = fields.array("groups");
  // Must come before the loop: `groups` is null when the member is missing, and that case always
  // has an error set. It also stops on anything wrong that `fields` recorded in the steps above.
  if (fields.error()) {
    return {{}, fields.error()};
  }
  for (const json::value& entry : *groups) {
    auto [group, error] = groupFrom(entry, format);
    // One bad group refuses the whole state, so the caller never gets a part of it.
    if (error) {
      return {{}, error};
    }
    state.groups.push_back(std::move(group));
  }
  // Read in every format, since an absent member is simply none. If both are wrong, the log file's
  // error is the one returned.
  auto [logFile, logFileError] = logFileFrom(object);
  auto [counters, countersError] = countersFrom(object);
  if (logFileError || countersError) {
    return {{}, logFileError ? logFileError : countersError};
  }
  state.logFile = std::move(logFile);
  state.counters = counters;
  return {std::move(state), {}};
}

}  // namespace corvane
