#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/Error.h"

namespace corvane {

/// Runs the program a reload would turn into with the relay's own command line
/// and "--check-config", before anything is handed over: a program that does
/// not start, or refuses the configuration, is found out while the running
/// relay can still serve on. What it prints is kept from the log; its last
/// line names the fault. Linux only.
class NewProgramCheck {
 public:
  static constexpr std::chrono::seconds timeLimit{10};

  /// `arguments` as the relay was started, argv[0] first.
  static boost::asio::awaitable<Error> run(const std::string& program, const std::vector<std::string>& arguments);
};

}  // namespace corvane
