#pragma once

#include <string>
#include <vector>

namespace corvane {

/// The program file a reload runs and the command line it runs it with.
/// Resolved once at start: the path then names the file this process was
/// started from, and on a reload it names whatever an upgrade put there.
class ProgramImage {
 public:
  /// `argv[0]` serves when the system cannot tell the running program's path.
  ProgramImage(int argc, char** argv);

  /// An absolute path, never the "(deleted)" name the system gives a running
  /// program whose file was replaced.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// The command line, argv[0] first, as it was given.
  [[nodiscard]] const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::string path_;
  std::vector<std::string> arguments_;
};

}  // namespace corvane
