/*
 * Gives tests real files to work on: the constructor fixes path_, and the other methods build on
 * it.
 */
#include "TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string file = path_ + "/" + std::string(name);
  // The temporary stream closes at the end of this statement, flushing the content before the path
  // is returned.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string TempDir::read(std::string_view name) const {
  // A missing file yields an empty string, not an error.
  std::ifstream in(path_ + "/" + std::string(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> TempDir::fileNames() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvane::test
