#pragma once

#include <exception>
#include <functional>
#include <string>

#include "common/Error.h"

namespace corvane {

/// The completion handler of a task spawned on its own (`co_spawn`): no one
/// awaits such a task, so an exception that ends it would pass in silence and
/// leave the process without it. The exception is logged as
/// "ERROR: <task> failed: <what>" and handed, as an error with the same text,
/// to `onFailure`, which makes the process act on it. A task that ends
/// normally calls nothing.
class TaskFailureHandler {
 public:
  using OnFailure = std::function<void(Error)>;

  TaskFailureHandler(std::string task, OnFailure onFailure);

  void operator()(const std::exception_ptr& failure) const;

 private:
  std::string task_;
  OnFailure onFailure_;
};

}  // namespace corvane
