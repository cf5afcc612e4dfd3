#pragma once

#include <boost/json/value.hpp>

#include "http/HttpExchange.h"

namespace corvane {

/// Writes `status`, then `data` as indented JSON (null when there is no value).
/// The status is set first, so a value that cannot be encoded still leaves it.
void HttpReply(ResponseWriter& w, int status, const boost::json::value& data);

}  // namespace corvane
