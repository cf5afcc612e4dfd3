#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/Error.h"

namespace corvane {

/// A picture size, by its number of lines. It travels in JSON as its integer;
/// any integer is kept, also one that has no text form.
class Resolution {
 public:
  constexpr Resolution() = default;
  constexpr explicit Resolution(std::int64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::int64_t value() const { return value_; }
  /// The text of the value's table entry; fails for a value outside the table.
  [[nodiscard]] Result<std::string> String() const;

  friend constexpr auto operator<=>(Resolution, Resolution) = default;

 private:
  std::int64_t value_ = 0;
};

}  // namespace corvane
