#pragma once

#include "common/Error.h"
#include "process/Config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace corvane {

/// The configured certificate chain and private key (PEM files). The TLS
/// listener loads them at start, and the configuration check loads them the
/// same way, so the two cannot disagree about a pair.
class TlsKeyPair {
 public:
  /// Loads `config.Cert` and `config.Key` into `tls`. The error names an
  /// unreadable file ("open <path>: <reason>") or says why OpenSSL refused
  /// the pair ("tls: ...").
  static Error load(boost::asio::ssl::context& tls, const Config& config);
  /// Loads the pair into a server context of its own, which is then dropped.
  static Error check(const Config& config);
};

}  // namespace corvane
