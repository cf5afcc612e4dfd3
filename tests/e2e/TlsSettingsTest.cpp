// The TLS versions and ciphers the relay accepts, and the certificate chain
// it serves, as real clients (openssl s_client) see them.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Loopback.h"
#include "RelayProcess.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

/// A root CA, an intermediate it signed and a leaf for localhost the
/// intermediate signed, made by the openssl command: `chain.pem` holds the
/// leaf then the intermediate, `leaf.pem` the leaf alone.
class CertificateChain {
 public:
  CertificateChain() {
    const std::string script =
        "set -e; cd '" + dir_.path() + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=TestRoot -keyout root.key -out root.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=TestIntermediate -keyout inter.key -out inter.csr; "
        "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n' > inter.ext; "
        "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 1 -extfile inter.ext "
        "-out inter.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > leaf.ext; "
        "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 1 -extfile leaf.ext "
        "-out leaf.pem; "
        "cat leaf.pem inter.pem > chain.pem";
    int status = 0;
    runCommand("(" + script + ") >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
  }
  [[nodiscard]] std::string file(const std::string& name) const { return dir_.path() + "/" + name; }

 private:
  TempDir dir_;
};

const CertificateChain& chain() {
  static const CertificateChain made;
  return made;
}

/// The configuration of a TLS relay on `port` serving `certificate`, with `more` YAML lines.
std::string tlsConfig(const std::string& certificate, int port, const std::string& more) {
  return "max_bandwidth: 800000000\nallowed_bandwidth: 80%\nport: " + std::to_string(port) +
         "\ntlsEnabled: true\ncert: " + chain().file(certificate) + "\nkey: " + chain().file("leaf.key") + "\n" + more;
}

class ChainServingRelay {
 public:
  explicit ChainServingRelay(const std::string& more, const std::string& certificate = "chain.pem") {
    StartedRelay started = startOnFreePort([&](int port) {
      return std::vector<std::string>{"-c", dir_.write("relay.yaml", tlsConfig(certificate, port, more))};
    });
    port_ = started.port;
    relay_ = std::move(started.process);
    EXPECT_TRUE(Connection::open(port_).has_value()) << relay_->output();
  }
  ~ChainServingRelay() {
    relay_->interrupt();
    EXPECT_EQ(relay_->waitForExit(), 0) << relay_->output();
  }
  ChainServingRelay(const ChainServingRelay&) = delete;
  ChainServingRelay& operator=(const ChainServingRelay&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<RelayProcess> relay_;
};

/// The protocol a handshake with `clientOptions` settled on ("TLSv1.2"), the
/// chain checked against the test root; empty when the handshake or the check failed.
std::string handshake(int port, const std::string& clientOptions) {
  int status = 0;
  const std::string output =
      runCommand("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " " + clientOptions +
                     " -CAfile " + chain().file("root.pem") + " -verify_return_error 2>&1",
                 &status, 20s);
  std::smatch negotiated;
  if (status != 0 || !std::regex_search(output, negotiated, std::regex("\nProtocol version: (TLSv1\\.[0-3])\n"))) {
    return "";
  }
  return negotiated[1];
}

TEST(TlsSettings, OnlyTheConfiguredVersionsAndCiphersAreAccepted) {
  // Debian's OpenSSL refuses TLS 1.0 and 1.1 at its default security level,
  // on both sides: the clients that try them lower it, and so do the relays
  // that must show it is their minimum version that refuses.
  const std::string oldClient = "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'";
  struct Probe {
    std::string clientOptions;
    std::string protocol;  ///< empty: refused
  };
  struct Case {
    std::string config;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"", {{oldClient, ""}, {"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}}},
      {"tls_ciphers: 'DEFAULT:@SECLEVEL=0'\n", {{oldClient, ""}}},
      {"tls_min_version: '1.1'\ntls_ciphers: 'DEFAULT:@SECLEVEL=0'\n", {{oldClient, "TLSv1.1"}}},
      {"tls_min_version: '1.3'\n", {{"-tls1_2", ""}, {"-tls1_3", "TLSv1.3"}}},
      {"tls_ciphers: ECDHE-RSA-AES128-GCM-SHA256\ntls_ciphersuites: TLS_CHACHA20_POLY1305_SHA256\n",
       {{"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", ""},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2"},
        {"-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256", ""},
        {"-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256", "TLSv1.3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.empty() ? "the defaults" : c.config);
    ChainServingRelay relay(c.config);
    for (const Probe& probe : c.probes) {
      EXPECT_EQ(handshake(relay.port(), probe.clientOptions), probe.protocol) << probe.clientOptions;
    }
  }
}

TEST(TlsSettings, TheCertificateFileServesTheIntermediatesItHolds) {
  {
    ChainServingRelay relay("", "chain.pem");
    EXPECT_EQ(handshake(relay.port(), "-tls1_3"), "TLSv1.3");
  }
  {
    // The control: without the intermediate the client cannot reach its root.
    ChainServingRelay relay("", "leaf.pem");
    EXPECT_EQ(handshake(relay.port(), "-tls1_3"), "");
  }
}

TEST(TlsSettings, ACipherListOpenSslRefusesStopsTheStartAndTheCheck) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"tls_ciphers: NO-SUCH-CIPHER\n", "Invalid tls_ciphers: OpenSSL refuses \"NO-SUCH-CIPHER\": no cipher match."},
      {"tls_ciphersuites: NO-SUCH-SUITE\n",
       "Invalid tls_ciphersuites: OpenSSL refuses \"NO-SUCH-SUITE\": no cipher match."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const std::string config = dir.write("relay.yaml", tlsConfig("chain.pem", freePort(), c.line));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-c", config}, std::vector<std::string>{"--check-config", "-c", config}}) {
      const Finished run = runRelay(arguments);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(messages(run.output), std::vector<std::string>{"Can't read configuration: " + c.error}) << run.output;
    }
  }
}

}  // namespace
}  // namespace e2e
