/*
 * Turns the exception that ended a task into one message, logs it, then gives the callback the
 * same text.
 */
#include "common/TaskFailureHandler.h"

#include <fmt/format.h>

#include <utility>

#include "common/Logger.h"

namespace corvane {
namespace {

std::string describe(const std::exception_ptr& failure) {
  try {
    // An exception pointer cannot be inspected directly, so it is rethrown and caught; it must not
    // be null, which the caller checks first.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

TaskFailureHandler::TaskFailureHandler(std::string task, OnFailure onFailure)
    : task_(std::move(task)), onFailure_(std::move(onFailure)) {}

void TaskFailureHandler::operator()(const std::exception_ptr& failure) const {
  if (!failure) {
    return;
  }
  const std::string message = fmt::format("{} failed: {}", task_, describe(failure));
  RELAY_LOG("ERROR: {}", message);
  onFailure_(Error::withMessage(message));
}

}  // namespace corvane
