#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

/// A fresh directory under the system's temporary directory, removed with its
/// content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns the file's path.
  std::string write(std::string_view name, std::string_view content) const;
  [[nodiscard]] std::string read(std::string_view name) const;
  /// The names of the files in the directory, sorted.
  [[nodiscard]] std::vector<std::string> fileNames() const;

 private:
  std::string path_;
};

}  // namespace corvane::test
