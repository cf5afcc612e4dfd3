#pragma once

#include "common/Error.h"
#include "process/Config.h"

struct ssl_ctx_st;

namespace corvane {

/// The configured lowest TLS version and cipher lists of the relay's server
/// context. The version is always set, never left to the system's OpenSSL
/// configuration: the Linux and the Windows builds (whose OpenSSL reads a
/// configuration of its own) then accept the same versions.
class TlsSettings {
 public:
  /// Applies `config`'s TLS settings to `context`. The error names the key
  /// whose list OpenSSL refused ("Invalid tls_ciphers: ...").
  static Error apply(ssl_ctx_st* context, const Config& config);
  /// Applies them to a server context of its own, which is then dropped: a
  /// configuration is refused for a list the listener could not use.
  static Error check(const Config& config);
};

}  // namespace corvane
