#pragma once

#include <boost/json/fwd.hpp>

#include "common/Error.h"
#include "relay/RelayCounters.h"

namespace corvane {

/// The counters as the hand-over state holds them: each count under the label
/// its metric shows. A reader takes the labels it knows and skips others,
/// and a count it does not find is 0: two versions of the relay may count
/// different reasons, and neither refuses a reload for that.
class CountersJson {
 public:
  static boost::json::object write(const RelayCounters& counters);
  /// Refuses what is no object of counts, naming the first wrong member.
  static Result<RelayCounters> read(const boost::json::value& value);
};

}  // namespace corvane
