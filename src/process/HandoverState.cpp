#include "process/HandoverState.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "process/CountersJson.h"

namespace corvane {

namespace json = boost::json;

namespace {

const char* classText(GroupClass groupClass) { return groupClass == GroupClass::Free ? "free" : "paid"; }

Error malformed(std::string_view what) { return Error::withMessage(fmt::format("hand-over state: {}", what)); }

/// The member `key` of `object` as an integer, or an error naming it.
Result<std::int64_t> integerAt(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_int64()) {
    return {0, malformed(fmt::format("\"{}\" is missing or no integer", key))};
  }
  return {value->get_int64(), {}};
}

Result<HandoverState::Group> groupFrom(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) {
    return {{}, malformed("a group is no object")};
  }
  HandoverState::Group group;
  const json::value* id = object->if_contains("id");
  const json::value* groupClass = object->if_contains("class");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    return {{}, malformed("a group without \"id\"")};
  }
  group.id = std::string(id->get_string());
  if (groupClass == nullptr || !groupClass->is_string() ||
      (groupClass->get_string() != "free" && groupClass->get_string() != "paid")) {
    return {{}, malformed(fmt::format("group \"{}\": \"class\" is neither \"free\" nor \"paid\"", group.id))};
  }
  group.groupClass = groupClass->get_string() == "free" ? GroupClass::Free : GroupClass::Paid;
  if (const json::value* left = object->if_contains("time_left_ns"); left != nullptr && !left->is_null()) {
    if (!left->is_int64()) {
      return {{}, malformed(fmt::format("group \"{}\": \"time_left_ns\" is no integer", group.id))};
    }
    group.timeLeft = std::chrono::nanoseconds(left->get_int64());
  }
  return {std::move(group), {}};
}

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
  const json::object* object = value->if_object();
  const json::value* name = object != nullptr ? object->if_contains("name") : nullptr;
  if (object == nullptr || name == nullptr || !name->is_string()) {
    return {std::nullopt, malformed("\"log_file\" is no object with a \"name\"")};
  }
  const auto [descriptor, error] = integerAt(*object, "descriptor");
  if (error) {
    return {std::nullopt, error};
  }
  return {HandoverState::LogFile{static_cast<int>(descriptor), std::string(name->get_string())}, {}};
}

Result<std::optional<RelayCounters>> countersFrom(const json::object& state) {
  const json::value* value = state.if_contains("counters");
  if (value == nullptr || value->is_null()) {
    return {std::nullopt, {}};
  }
  auto [counters, error] = CountersJson::read(*value);
  return {error ? std::nullopt : std::optional(counters), error};
}

}  // namespace

std::string HandoverState::toJson() const {
  json::array groupArray;
  for (const Group& group : groups) {
    json::object entry{{"id", group.id}, {"class", classText(group.groupClass)}};
    entry["time_left_ns"] = group.timeLeft ? json::value(group.timeLeft->count()) : json::value(nullptr);
    groupArray.emplace_back(std::move(entry));
  }
  json::object state{{"format", format},
                     {"from_process", fromProcess},
                     {"listener", listener},
                     {"paid_users_allowed", paidUsersAllowed},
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
  HandoverState state;
  const auto [format, formatError] = integerAt(object, "format");
  if (formatError) {
    return {{}, formatError};
  }
  if (format != currentFormat) {
    return {{}, malformed(fmt::format("format {} is not this program's {}", format, currentFormat))};
  }
  const auto [from, fromError] = integerAt(object, "from_process");
  const auto [listener, listenerError] = integerAt(object, "listener");
  if (fromError || listenerError) {
    return {{}, fromError ? fromError : listenerError};
  }
  state.fromProcess = from;
  state.listener = static_cast<int>(listener);
  const json::value* paid = object.if_contains("paid_users_allowed");
  if (paid == nullptr || !paid->is_bool()) {
    return {{}, malformed("\"paid_users_allowed\" is missing or no boolean")};
  }
  state.paidUsersAllowed = paid->get_bool();
  const json::value* groups = object.if_contains("groups");
  if (groups == nullptr || !groups->is_array()) {
    return {{}, malformed("\"groups\" is missing or no array")};
  }
  for (const json::value& entry : groups->get_array()) {
    auto [group, error] = groupFrom(entry);
    if (error) {
      return {{}, error};
    }
    state.groups.push_back(std::move(group));
  }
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
