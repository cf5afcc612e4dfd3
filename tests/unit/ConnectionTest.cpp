// A relayed party's connection over loopback: TLS against a blocking OpenSSL
// client, and plain against a blocking socket.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay/Connection.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

/// A server context with a self-signed certificate made in memory.
Context serverContext() {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Deleter<X509_free>> certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  Context context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(context.get(), certificate.get());
  SSL_CTX_use_PrivateKey(context.get(), key.get());
  return context;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(generator());
  }
  return bytes;
}

/// Waits through `Connection::wait`, as every user of a connection does.
asio::awaitable<boost::system::error_code> ready(Connection& connection, Connection::Readiness readiness) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) { connection.wait(readiness, std::move(handler)); }, token);
  co_return ec;
}

asio::awaitable<boost::system::error_code> handshake(Connection& connection) {
  for (;;) {
    const Connection::Step step = connection.handshake();
    if (step.error != asio::error::would_block) {
      co_return step.error;
    }
    if (auto ec = co_await ready(connection, step.wait)) {
      co_return ec;
    }
  }
}

/// What arrives until the end of the stream, and the error that ended it.
asio::awaitable<std::pair<std::string, boost::system::error_code>> readToEnd(Connection& connection) {
  std::string received;
  std::vector<char> buffer(16 * 1024);  // off the coroutine's frame
  for (;;) {
    const Connection::Step step = connection.readSome(buffer);
    if (step.error == asio::error::would_block) {
      if (auto ec = co_await ready(connection, step.wait)) {
        co_return std::pair{received, ec};
      }
    } else if (step.error) {
      co_return std::pair{received, step.error};
    } else {
      received.append(buffer.data(), step.bytes);
    }
  }
}

/// `onFirstWait` runs when the socket first takes no more.
asio::awaitable<boost::system::error_code> writeAll(Connection& connection, std::string_view bytes,
                                                   std::function<void()> onFirstWait = {}) {
  while (!bytes.empty()) {
    const Connection::Step step = connection.writeSome(bytes);
    if (step.error == asio::error::would_block) {
      if (onFirstWait) {
        std::exchange(onFirstWait, {})();
      }
      if (auto ec = co_await ready(connection, step.wait)) {
        co_return ec;
      }
    } else if (step.error) {
      co_return step.error;
    } else {
      bytes.remove_prefix(step.bytes);
    }
  }
  co_return boost::system::error_code{};
}

/// Writes `outgoing` while reading to the end of the stream.
asio::awaitable<std::pair<boost::system::error_code, std::pair<std::string, boost::system::error_code>>> writeWhileReading(
    Connection& connection, std::string_view outgoing) {
  using namespace asio::experimental::awaitable_operators;
  auto [written, read] = co_await (writeAll(connection, outgoing) && readToEnd(connection));
  co_return std::pair{written, read};
}

/// Runs `task` on `context` to its end, at most 20 seconds.
template <class T>
T runToEnd(asio::io_context& context, asio::awaitable<T> task) {
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.restart();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    context.run_one_for(50ms);
  }
  if (result.wait_for(0s) != std::future_status::ready) {
    throw std::runtime_error("the task did not end in time");
  }
  return result.get();
}

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() { std::signal(SIGPIPE, SIG_IGN); }

  /// The accepted end of a new loopback connection whose other end is `peer`.
  tcp::socket accept(tcp::socket& peer) {
    peer.connect(acceptor.local_endpoint());
    return acceptor.accept();
  }

  asio::io_context context;
  asio::io_context peerContext;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

/// The blocking TLS client: sends `outgoing`, reads what the server sends
/// until its closing alert, then checks the stream ends after it.
struct TlsPeer {
  std::string received;
  int lastReadError = 0;
  long tcpEndAfterAlert = -1;
  /// When valid, reading waits for it (at most 20 seconds).
  std::shared_future<void> readGate;

  void run(tcp::socket& socket, std::string_view outgoing, std::size_t expected) {
    Context context(SSL_CTX_new(TLS_client_method()));
    Ssl ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), static_cast<int>(socket.native_handle()));
    if (SSL_connect(ssl.get()) != 1) {
      return;
    }
    for (std::size_t at = 0; at < outgoing.size();) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl.get(), outgoing.data() + at, outgoing.size() - at, &written) != 1) {
        return;
      }
      at += written;
    }
    if (readGate.valid() && readGate.wait_for(20s) != std::future_status::ready) {
      return;
    }
    char buffer[16 * 1024];
    while (received.size() < expected) {
      std::size_t count = 0;
      if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &count) != 1) {
        return;
      }
      received.append(buffer, count);
    }
    SSL_shutdown(ssl.get());  // our closing alert: the server reads its end of stream
    std::size_t count = 0;
    SSL_read_ex(ssl.get(), buffer, sizeof buffer, &count);
    lastReadError = SSL_get_error(ssl.get(), 0);
    boost::system::error_code ec;
    tcpEndAfterAlert = static_cast<long>(socket.read_some(asio::buffer(buffer), ec));
    if (ec == asio::error::eof) {
      tcpEndAfterAlert = 0;
    }
  }
};

// Handshake on the accepting loop, then the connection moves to another one
// and carries megabytes both ways at once: the server writes while the client
// is still sending, so reads and writes of one TLS state interleave. The
// client's closing alert reads as the end of the stream; finishing answers
// with the server's alert, then the end of the TCP stream.
TEST_F(ConnectionTest, TlsCarriesBytesBothWaysAcrossAMoveAndEndsWithClosingAlerts) {
  const Context server = serverContext();
  tcp::socket peerSocket(peerContext);
  Connection connection(accept(peerSocket), server.get());
  ASSERT_TRUE(connection.tls());
  EXPECT_EQ(connection.remoteAddress(), "127.0.0.1:" + std::to_string(peerSocket.local_endpoint().port()));

  const std::string fromClient = randomBytes(3 * 1024 * 1024);
  const std::string fromServer = fromClient.substr(1) + "x";
  TlsPeer peer;
  std::jthread client([&] { peer.run(peerSocket, fromClient, fromServer.size()); });

  ASSERT_FALSE(runToEnd(context, handshake(connection)));
  asio::io_context groupLoop;
  ASSERT_TRUE(connection.moveTo(groupLoop.get_executor()));
  EXPECT_TRUE(connection.socket().get_executor() == groupLoop.get_executor());

  const auto [written, read] = runToEnd(groupLoop, writeWhileReading(connection, fromServer));
  const auto& [received, readEnd] = read;
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(readEnd, asio::error::eof);
  EXPECT_TRUE(received == fromClient) << received.size();

  runToEnd(groupLoop, connection.finish(true, 5s));
  client.join();
  EXPECT_TRUE(peer.received == fromServer) << peer.received.size();
  EXPECT_EQ(peer.lastReadError, SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(peer.tcpEndAfterAlert, 0);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the server left errors in its thread's queue";
}

// Finishing after a write stopped half-way (its writer ended while the
// socket was full): only that writer could send the rest of the record, so
// no closing alert can follow it, and the end of the stream comes at once
// instead of after the drain limit.
TEST_F(ConnectionTest, TlsFinishAfterACutWriteEndsTheStreamAtOnce) {
  const Context server = serverContext();
  tcp::socket peerSocket(peerContext);
  Connection connection(accept(peerSocket), server.get());
  const std::string fromServer = randomBytes(24 * 1024 * 1024);  // more than the sockets hold
  std::promise<void> socketFull;
  TlsPeer peer;
  peer.readGate = socketFull.get_future().share();
  std::jthread client([&] { peer.run(peerSocket, {}, fromServer.size()); });
  ASSERT_FALSE(runToEnd(context, handshake(connection)));
  std::size_t written = 0;
  for (;;) {
    const Connection::Step step = connection.writeSome(std::string_view(fromServer).substr(written));
    if (step.error) {
      ASSERT_EQ(step.error, asio::error::would_block);
      break;
    }
    written += step.bytes;
  }
  const auto started = std::chrono::steady_clock::now();
  runToEnd(context, connection.finish(true, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  socketFull.set_value();
  client.join();
  EXPECT_LE(peer.received.size(), written);
  EXPECT_TRUE(std::string_view(fromServer).starts_with(peer.received));
  EXPECT_NE(peer.lastReadError, SSL_ERROR_ZERO_RETURN);
}

// A client that is no TLS client: the handshake fails, the failure leaves no
// error queued, and finishing sends no alert after it.
TEST_F(ConnectionTest, FailedHandshakeLeavesNoQueuedErrorAndFinishesQuietly) {
  const Context server = serverContext();
  tcp::socket peerSocket(peerContext);
  Connection connection(accept(peerSocket), server.get());
  asio::write(peerSocket, asio::buffer(std::string("\x16\x03\x01\x00\x05hello", 10)));
  const boost::system::error_code failure = runToEnd(context, handshake(connection));
  EXPECT_TRUE(failure && failure != asio::error::eof) << failure.message();
  EXPECT_EQ(ERR_peek_error(), 0u);
  peerSocket.shutdown(tcp::socket::shutdown_send);
  runToEnd(context, connection.finish(false, 5s));
  EXPECT_FALSE(connection.socket().is_open());
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Plain: nothing there is `would_block` on readability; a full peer is
// `would_block` on writability; bytes, then the peer's end of stream as eof.
TEST_F(ConnectionTest, PlainStepsSayWhatToWaitFor) {
  tcp::socket peer(peerContext);
  Connection connection(accept(peer));
  EXPECT_FALSE(connection.tls());
  char buffer[64];
  Connection::Step step = connection.readSome(buffer);
  EXPECT_EQ(step.error, asio::error::would_block);
  EXPECT_EQ(step.wait, Connection::Readiness::Readable);

  const std::string chunk(256 * 1024, 'w');
  do {
    step = connection.writeSome(chunk);
  } while (!step.error);
  EXPECT_EQ(step.error, asio::error::would_block);
  EXPECT_EQ(step.wait, Connection::Readiness::Writable);

  asio::write(peer, asio::buffer("abc", 3));
  peer.shutdown(tcp::socket::shutdown_send);
  const auto [received, end] = runToEnd(context, readToEnd(connection));
  EXPECT_EQ(received, "abc");
  EXPECT_EQ(end, asio::error::eof);
}

// Finishing while the peer still sends: what the connection wrote arrives
// whole, then the end of the stream, never a reset; the peer's input is
// drained until it closes, or until the limit with a peer that never does.
TEST_F(ConnectionTest, PlainFinishDeliversEverythingThenDrainsWithinItsLimit) {
  for (const bool peerCloses : {true, false}) {
    tcp::socket peer(peerContext);
    Connection connection(accept(peer));
    asio::write(peer, asio::buffer(std::string(32 * 1024, 'u')));  // never read by the connection
    const std::string reply = randomBytes(64 * 1024);
    ASSERT_FALSE(runToEnd(context, writeAll(connection, reply)));

    std::string atPeer;
    boost::system::error_code peerEnd;
    std::jthread reader([&] {
      char buffer[16 * 1024];
      for (;;) {
        const std::size_t count = peer.read_some(asio::buffer(buffer), peerEnd);
        if (peerEnd) break;
        atPeer.append(buffer, count);
      }
      if (peerCloses) peer.close();
    });
    const auto started = std::chrono::steady_clock::now();
    runToEnd(context, connection.finish(false, 1s));
    const auto took = std::chrono::steady_clock::now() - started;
    reader.join();
    EXPECT_TRUE(atPeer == reply) << atPeer.size();
    EXPECT_EQ(peerEnd, asio::error::eof) << peerEnd.message();
    EXPECT_FALSE(connection.socket().is_open());
    if (peerCloses) {
      EXPECT_LT(took, 900ms);
    } else {
      EXPECT_GE(took, 900ms);
    }
  }
}

}  // namespace
}  // namespace corvane
