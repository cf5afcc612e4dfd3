/*
 * Keeps findings in a map sorted by parameter name, which serves look-ups and fixes the order of
 * the JSON members.
 */
#include "http/records/Errors.h"

#include <boost/json/object.hpp>

namespace corvane {

Errors NewErrors() { return {}; }

void Errors::Add(const ReplyError& error) { entries_.insert_or_assign(error.Parameter, error); }

void Errors::Reset() { entries_ = {}; }

// The pointer leads into the map: a later Add() for the same parameter changes what it shows, and
// Reset() leaves it dangling.
const ReplyError* Errors::find(std::string_view parameter) const {
  const auto found = entries_.find(parameter);
  return found == entries_.end() ? nullptr : &found->second;
}

boost::json::value Errors::toJson() const {
  boost::json::object object;
  for (const auto& [parameter, error] : entries_) {
    object.emplace(parameter, error.toJson());
  }
  return object;
}

}  // namespace corvane
