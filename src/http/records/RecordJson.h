#pragma once

#include <boost/json/value.hpp>

#include <memory>

namespace corvane {

/// The JSON form of a nested record; an absent record is written as null.
template <class Record>
boost::json::value recordJson(const std::shared_ptr<Record>& record) {
  return record ? record->toJson() : boost::json::value(nullptr);
}

}  // namespace corvane
