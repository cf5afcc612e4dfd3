#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "common/Error.h"

namespace corvane {

/// The kind of a client identity. No field of the token records has this type;
/// like the other enumerations it holds any integer, also one without text.
class ClientType {
 public:
  constexpr ClientType() = default;
  constexpr explicit ClientType(std::int64_t value) : value_(value) {}

  [[nodiscard]] constexpr std::int64_t value() const { return value_; }
  /// The text of the value's table entry; fails for a value outside the table.
  [[nodiscard]] Result<std::string> String() const;

  friend constexpr auto operator<=>(ClientType, ClientType) = default;

 private:
  std::int64_t value_ = 0;
};

}  // namespace corvane
