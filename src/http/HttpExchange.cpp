/*
 * Collects a handler's answer in memory and lets the handler take the connection, and its pending
 * mark, from the session. Header names match in any case, path variable names exactly.
 */
#include "http/HttpExchange.h"

#include <boost/algorithm/string/predicate.hpp>

#include "relay/Connection.h"

namespace corvane {

void ResponseWriter::setHeader(std::string name, std::string value) {
  if (statusWritten_) {
    return;
  }
  // Setting "content-type" after "Content-Type" replaces the value and keeps the first spelling,
  // so a name appears once.
  for (auto& [existingName, existingValue] : headers_) {
    if (boost::algorithm::iequals(existingName, name)) {
      existingValue = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::writeHeader(int status) {
  if (statusWritten_) {
    return;
  }
  status_ = status;
  statusWritten_ = true;
}

void ResponseWriter::write(std::string_view bytes) {
  // Has no effect once a status is set: after writeHeader(404) the bytes join the 404's body.
  writeHeader(200);
  body_.append(bytes);
}

bool ResponseWriter::hasHeader(std::string_view name) const {
  for (const auto& header : headers_) {
    if (boost::algorithm::iequals(header.first, name)) {
      return true;
    }
  }
  return false;
}

std::string HttpExchange::pathVariable(std::string_view name) const {
  const auto found = pathVariables_.find(name);
  return found == pathVariables_.end() ? std::string() : found->second;
}

}  // namespace corvane

namespace corvane {

std::unique_ptr<Connection> HttpExchange::takeOverConnection(const boost::asio::any_io_executor& loop) {
  if (!takeOver_ || takenOver_) {
    return nullptr;
  }
  // Set before the call, so a later takeover gets null even if this one fails.
  takenOver_ = true;
  return takeOver_(loop);
}

PendingConnections::Mark HttpExchange::takePendingMark() {
  return pending_ != nullptr ? std::move(*pending_) : PendingConnections::Mark();
}

}  // namespace corvane
