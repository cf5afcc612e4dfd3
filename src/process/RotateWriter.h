#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/Error.h"

namespace corvane {

#ifdef _WIN32
// Windows file names cannot hold "|".
inline constexpr std::string_view logTimestampSeparator = "@";
#else
inline constexpr std::string_view logTimestampSeparator = "|";
#endif
inline constexpr FixedError ErrInvalidFilename{"Invalid filename."};

/// The log file writer. The file is chosen once: the given name when nothing
/// exists there yet, otherwise a new name stamped with the local start time, so
/// an existing log is never touched. Nothing rotates during the run.
class RotateWriter {
 public:
  static Result<std::unique_ptr<RotateWriter>> NewRotateWriter(const std::string& filename);
  /// Writes on to a log file the relay had open before a reload (the
  /// descriptor outlived the exec): the same file, appended to, nothing
  /// chosen again or renamed. `filename` is the name it was opened by.
  static std::unique_ptr<RotateWriter> adopt(int fd, std::string filename);

  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;
  ~RotateWriter();

  /// Writes one or more whole log lines; returns the count written and the error.
  Result<std::size_t> Write(std::string_view output);
  Error Close();

  [[nodiscard]] const std::string& filename() const { return filename_; }
  [[nodiscard]] int descriptor() const { return fp_; }

 private:
  RotateWriter(std::string filename, int fd);

  std::mutex lock_;
  std::string origFilename_;
  std::string filename_;
  int fp_ = -1;
};

/// The name with "|<date>|<time>|<zone>" inserted before the extension, the
/// extension being what follows the last "." of the whole path.
std::string timestampFilename(const std::string& filename, std::time_t t);

}  // namespace corvane
