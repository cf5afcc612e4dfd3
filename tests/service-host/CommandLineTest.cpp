/*
 * Runs one table of argument lists through CommandLine::Parse and compares each result with the
 * command expected for it.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace service_host {
namespace {

using Command = CommandLine::Command;

TEST(CommandLineTest, FirstArgumentChoosesTheCommand) {
  struct Case {
    std::vector<std::wstring> arguments;
    Command expected;
  };
  // A first argument that is absent, empty or has no - or / before it runs the service. After a -
  // or / the rest must match whole, so "-installer" and "-install " both give None. Later
  // arguments change nothing: "-bogus" before "-install" is still None.
  const Case cases[] = {
      {{}, Command::RunService},
      {{L""}, Command::RunService},
      {{L"install"}, Command::RunService},
      {{L"\\install"}, Command::RunService},
      {{L"-install"}, Command::Install},
      {{L"/INSTALL"}, Command::Install},
      {{L"-InStAlL", L"-remove"}, Command::Install},
      {{L"/remove"}, Command::Remove},
      {{L"-REMOVE", L"-install"}, Command::Remove},
      {{L"-installer"}, Command::None},
      {{L"-remov"}, Command::None},
      {{L"--install"}, Command::None},
      {{L"-install "}, Command::None},
      {{L"-"}, Command::None},
      {{L"/"}, Command::None},
      {{L"-bogus", L"-install"}, Command::None},
      // Only ASCII letters compare without regard to case.
      {{L"-\u0130nstall"}, Command::None},
      {{L"/remov\u212A"}, Command::None},
  };
  for (const Case& c : cases) {
    const std::wstring first = c.arguments.empty() ? L"(none)" : c.arguments.front();
    EXPECT_EQ(CommandLine::Parse(c.arguments), c.expected) << std::string(first.begin(), first.end());
  }
}

}  // namespace
}  // namespace service_host
