/*
 * Turns the relay's counters into a JSON object for the hand-over state and back. Writing and
 * reading take their labels from the same small functions, so both sides agree on the keys.
 * Reading goes through a helper object that keeps the first error and then ignores further
 * members, so one check at the end replaces a check after each count.
 */
#include "process/CountersJson.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <string>

namespace corvane {

namespace json = boost::json;

namespace {

/// The counts of one label each, `nameOf` naming the label of an index.
template <std::size_t N, class Name>
json::object labelled(const std::array<std::uint64_t, N>& counts, Name nameOf) {
  json::object object;
  for (std::size_t i = 0; i < N; ++i) {
    // The label is the key, so two indexes with one label would share a member and the later count
    // would replace the earlier.
    object[nameOf(i)] = counts[i];
  }
  return object;
}

// An index is the numeric value of its enumerator. Only labels reach the JSON, so renumbering an
// enumeration moves no count, while a count stored under a label that has since changed is
// skipped.
std::string_view endReasonAt(std::size_t i) { return endReasonName(static_cast<EndReason>(i)); }
std::string_view groupRefusalAt(std::size_t i) { return groupRefusalName(static_cast<GroupRefusal>(i)); }
std::string_view joinRefusalAt(std::size_t i) { return joinRefusalName(static_cast<JoinRefusal>(i)); }
std::string_view addressLimitAt(std::size_t i) { return addressLimitName(static_cast<AddressLimit>(i)); }
std::string_view groupClassAt(std::size_t i) { return groupClassName(static_cast<GroupClass>(i)); }

/// Reads the counts of the whole state, each member at its place; the first
/// wrong one is kept as the error.
class Reader {
 public:
  // An absent member leaves `count` as the caller initialised it. The conversion takes a number
  // only if it fits exactly: 3 and 3.0 pass, while -1, 2.5 and the text "3" set the error.
  void count(const json::object& object, std::string_view key, std::uint64_t& count) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || error_) {
      return;
    }
    boost::system::error_code ec;
    count = value->to_number<std::uint64_t>(ec);
    if (ec) {
      fail(fmt::format("\"{}\" is no count", key));
    }
  }

  /// The member `key`, when it is an object; null when it is absent or wrong.
  const json::object* objectAt(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || error_) {
      return nullptr;
    }
    if (!value->is_object()) {
      fail(fmt::format("\"{}\" is no object", key));
      return nullptr;
    }
    return &value->get_object();
  }

  template <std::size_t N, class Name>
  void labelled(const json::object& object, std::string_view key, std::array<std::uint64_t, N>& counts,
                Name nameOf) {
    // An absent table leaves the whole array alone, a table without some label just that label's
    // element.
    if (const json::object* byLabel = objectAt(object, key)) {
      for (std::size_t i = 0; i < N; ++i) {
        count(*byLabel, nameOf(i), counts[i]);
      }
    }
  }

  void fail(std::string what) {
    if (!error_) {
      error_ = Error::withMessage(fmt::format("hand-over state: counters: {}", what));
    }
  }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  // Set by the first failure; from then on `count` and `objectAt` do nothing, so later faults
  // can't hide it.
  Error error_;
};

}  // namespace

json::object CountersJson::write(const RelayCounters& counters) {
  json::object groupsRefused;
  // Two levels: the group class, then the refusal reason within it; `read` walks them in the same
  // order.
  for (std::size_t c = 0; c < groupClassCount; ++c) {
    groupsRefused[groupClassAt(c)] = labelled(counters.groupsRefused[c], groupRefusalAt);
  }
  return json::object{{"pairs", counters.pairs},
                      {"pair_ends", labelled(counters.pairEnds, endReasonAt)},
                      {"relayed_bytes", counters.relayedBytes},
                      {"groups_refused", std::move(groupsRefused)},
                      {"joins_refused", labelled(counters.joinsRefused, joinRefusalAt)},
                      {"tls_handshake_failures", counters.tlsHandshakeFailures},
                      {"accept_errors", counters.acceptErrors},
                      {"limited", labelled(counters.limited, addressLimitAt)}};
}

Result<RelayCounters> CountersJson::read(const json::value& value) {
  Reader reader;
  RelayCounters counters;
  const json::object* object = value.if_object();
  if (object == nullptr) {
    reader.fail("no object");
    return {{}, reader.error()};
  }
  reader.count(*object, "pairs", counters.pairs);
  reader.labelled(*object, "pair_ends", counters.pairEnds, endReasonAt);
  reader.count(*object, "relayed_bytes", counters.relayedBytes);
  if (const json::object* groupsRefused = reader.objectAt(*object, "groups_refused")) {
    for (std::size_t c = 0; c < groupClassCount; ++c) {
      reader.labelled(*groupsRefused, groupClassAt(c), counters.groupsRefused[c], groupRefusalAt);
    }
  }
  reader.labelled(*object, "joins_refused", counters.joinsRefused, joinRefusalAt);
  reader.count(*object, "tls_handshake_failures", counters.tlsHandshakeFailures);
  reader.count(*object, "accept_errors", counters.acceptErrors);
  reader.labelled(*object, "limited", counters.limited, addressLimitAt);
  // One check covers all the calls above. With an error, the counts already read are dropped, so a
  // caller never gets half of them.
  if (reader.error()) {
    return {{}, reader.error()};
  }
  return {counters, {}};
}

}  // namespace corvane
