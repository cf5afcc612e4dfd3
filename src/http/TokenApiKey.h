#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane {

/// The key a backend names to post tokens ("Authorization: Bearer <key>").
/// Only the key's SHA-256 digest is kept; a presented key is digested too and
/// the two digests are compared in constant time, so neither the time taken
/// nor the length compared tells anything of the key.
class TokenApiKey {
 public:
  /// An empty `key` asks for none: every post is admitted.
  explicit TokenApiKey(std::string_view key);

  enum class Check {
    Admitted,
    Missing,    ///< no Authorization header
    NotBearer,  ///< an Authorization header of another scheme, or without a key
    Wrong,
  };
  /// Checks the Authorization header of a post (empty when it has none).
  [[nodiscard]] Check check(std::string_view authorization) const;

  [[nodiscard]] bool required() const { return digest_.has_value(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  static std::optional<Digest> digestOf(std::string_view text);

  std::optional<Digest> digest_;
};

}  // namespace corvane
