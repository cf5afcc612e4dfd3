/*
 * Decides whether an Authorization header carries the configured key. The constructor digests the
 * key once; check() cuts the credentials out of the header, digests them the same way and compares
 * the two digests. An empty digest_ means that no key is required.
 */
#include "http/TokenApiKey.h"

#include <boost/algorithm/string/predicate.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/Logger.h"

namespace corvane {

namespace {

/// The credentials after an auth scheme, or nothing when `authorization` is
/// not of the Bearer scheme. Schemes are case-insensitive in HTTP, and one or
/// more spaces part the scheme from the credentials.
std::optional<std::string_view> bearerCredentials(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer";
  // The size test comes first: it keeps index 6 in range.
  if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ' ||
      !boost::algorithm::iequals(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string_view credentials = authorization.substr(scheme.size());
  // For "Bearer" followed only by spaces the search gives npos; the minimum turns that into the
  // whole length, so the view ends up empty instead of being cut past its end.
  credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
  if (credentials.empty()) {
    return std::nullopt;
  }
  return credentials;
}

}  // namespace

TokenApiKey::TokenApiKey(std::string_view key) {
  if (key.empty()) {
    return;
  }
  digest_ = digestOf(key);
  if (!digest_) {
    RELAY_FATAL("Can't compute the token API key digest.");
  }
}

TokenApiKey::Check TokenApiKey::check(std::string_view authorization) const {
  if (!digest_) {
    return Check::Admitted;
  }
  if (authorization.empty()) {
    return Check::Missing;
  }
  const std::optional<std::string_view> credentials = bearerCredentials(authorization);
  if (!credentials) {
    return Check::NotBearer;
  }
  const std::optional<Digest> presented = digestOf(*credentials);
  if (!presented || CRYPTO_memcmp(presented->data(), digest_->data(), digest_->size()) != 0) {
    return Check::Wrong;
  }
  return Check::Admitted;
}

std::optional<TokenApiKey::Digest> TokenApiKey::digestOf(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  // EVP_Digest is told no buffer size, so Digest must be as long as the hash's output: 32 bytes
  // for SHA-256.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace corvane
