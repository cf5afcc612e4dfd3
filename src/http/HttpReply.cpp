/*
 * Turns a JSON value into the body of a handler's reply; when encoding fails, it logs the error
 * and writes no body.
 */
#include "http/HttpReply.h"

#include "common/Logger.h"
#include "http/records/Json.h"

namespace corvane {

void HttpReply(ResponseWriter& w, int status, const boost::json::value& data) {
  w.writeHeader(status);
  auto [text, err] = MarshalJSON(data);
  if (err) {
    RELAY_LOG("Could not marshal version string error into JSON: {}", err.message());
    return;
  }
  w.write(text);
}

}  // namespace corvane
