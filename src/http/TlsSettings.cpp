#include "http/TlsSettings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <memory>

namespace corvane {

namespace {

int protocolVersionOf(const std::string& text) {
  if (text == "1.0") {
    return TLS1_VERSION;
  }
  if (text == "1.1") {
    return TLS1_1_VERSION;
  }
  if (text == "1.3") {
    return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;  // the default, and the loader admits nothing else
}

/// OpenSSL's reason for the last failure, taken off its error queue.
std::string lastOpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "refused";
}

Error refusedList(std::string_view key, const std::string& list) {
  return Error::withMessage(fmt::format("Invalid {}: OpenSSL refuses \"{}\": {}.", key, list, lastOpenSslReason()));
}

}  // namespace

Error TlsSettings::apply(SSL_CTX* context, const Config& config) {
  if (SSL_CTX_set_min_proto_version(context, protocolVersionOf(config.TlsMinVersion)) != 1) {
    return Error::withMessage(
        fmt::format("Invalid tls_min_version: \"{}\": {}.", config.TlsMinVersion, lastOpenSslReason()));
  }
  // OpenSSL passes over names it does not know and refuses a list only when
  // nothing in it is left.
  if (!config.TlsCiphers.empty() && SSL_CTX_set_cipher_list(context, config.TlsCiphers.c_str()) != 1) {
    return refusedList("tls_ciphers", config.TlsCiphers);
  }
  if (!config.TlsCiphersuites.empty() && SSL_CTX_set_ciphersuites(context, config.TlsCiphersuites.c_str()) != 1) {
    return refusedList("tls_ciphersuites", config.TlsCiphersuites);
  }
  return {};
}

Error TlsSettings::check(const Config& config) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (context == nullptr) {
    return Error::withMessage(fmt::format("tls: no server context: {}.", lastOpenSslReason()));
  }
  return apply(context.get(), config);
}

}  // namespace corvane
