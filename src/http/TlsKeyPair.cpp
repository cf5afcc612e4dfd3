#include "http/TlsKeyPair.h"

#include <boost/asio/ssl/context.hpp>

#include <fmt/format.h>

#include <cerrno>

#include "common/FileDescriptorIo.h"
#include "common/SystemError.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

/// OpenSSL's own report of a file it cannot open is a library error code; an
/// open of our own first names the path and the system's reason.
Error readable(const std::string& path) {
  const int descriptor = FileDescriptorIo::openForReading(path);
  if (descriptor < 0) {
    return Error::withMessage(describeSystemError("open", path, errno));
  }
  FileDescriptorIo::close(descriptor);
  return {};
}

}  // namespace

Error TlsKeyPair::load(asio::ssl::context& tls, const Config& config) {
  for (const std::string* path : {&config.Cert, &config.Key}) {
    if (Error error = readable(*path)) {
      return error;
    }
  }
  boost::system::error_code ec;
  tls.use_certificate_chain_file(config.Cert, ec);
  if (!ec) {
    tls.use_private_key_file(config.Key, asio::ssl::context::pem, ec);
  }
  if (ec) {
    return Error::withMessage(fmt::format("tls: failed to load key pair: {}", ec.message()));
  }
  // A key of the certificate's type was compared with it while loading; a key
  // of another type was stored beside it unchecked, and fails here.
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    return Error::withMessage("tls: private key does not match public key");
  }
  return {};
}

Error TlsKeyPair::check(const Config& config) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  return load(tls, config);
}

}  // namespace corvane
