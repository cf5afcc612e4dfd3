#include "process/ProgramImage.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace corvane {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

/// The running program's path as the system keeps it. A file replaced since
/// the start shows with " (deleted)" appended; the path itself is still where
/// the replacement lies, which is what a reload wants to run.
std::string runningProgram() {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) {
    return {};
  }
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  if (path.ends_with(deletedSuffix)) {
    path.resize(path.size() - deletedSuffix.size());
  }
  return path;
}

/// argv[0] against the working directory of the start. A bare name found
/// through PATH cannot be told here; it is taken as it is.
std::string absoluteFromArgument(const std::string& argument) {
  if (argument.empty() || argument.front() == '/' || argument.find('/') == std::string::npos) {
    return argument;
  }
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(argument.c_str(), resolved.data()) == nullptr) {
    return argument;
  }
  return resolved.data();
}

}  // namespace

ProgramImage::ProgramImage(int argc, char** argv) : arguments_(argv, argv + argc) {
  path_ = runningProgram();
  if (path_.empty() && !arguments_.empty()) {
    path_ = absoluteFromArgument(arguments_.front());
  }
}

}  // namespace corvane
