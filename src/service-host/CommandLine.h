#pragma once

#include <span>
#include <string>

namespace service_host {

// What the first command-line argument asks for.
class CommandLine {
public:
  enum class Command {
    RunService,  // no argument, or one without a "-" or "/" prefix
    Install,     // "-install" or "/install", any case
    Remove,      // "-remove" or "/remove", any case
    None,        // a prefix followed by any other word
  };

  // arguments excludes the program name; only the first one is examined.
  static Command Parse(std::span<const std::wstring> arguments);
};

}  // namespace service_host
