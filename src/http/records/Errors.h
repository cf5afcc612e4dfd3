#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/records/ReplyError.h"

namespace corvane {

/// The findings about a request's parameters, at most one per parameter.
class Errors {
 public:
  /// Stores `error` under its `Parameter`, replacing an earlier finding.
  void Add(const ReplyError& error);
  [[nodiscard]] std::size_t Count() const { return entries_.size(); }
  void Reset();

  /// The finding stored for `parameter`, or null.
  [[nodiscard]] const ReplyError* find(std::string_view parameter) const;
  [[nodiscard]] const std::map<std::string, ReplyError, std::less<>>& entries() const { return entries_; }

  /// An object of the findings' JSON forms under their parameter names, the
  /// names in ascending byte order.
  [[nodiscard]] boost::json::value toJson() const;

 private:
  std::map<std::string, ReplyError, std::less<>> entries_;
};

/// An empty collection.
Errors NewErrors();

}  // namespace corvane
