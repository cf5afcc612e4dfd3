#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstddef>
#include <memory>
#include <tuple>

namespace bench {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using IoResult = std::tuple<error_code, std::size_t>;

/// One end of a pair as this tool sees it: a TCP connection, optionally
/// wrapped in TLS after connecting. Only one coroutine uses a party at a time,
/// except for bulk, where one reads while another writes.
class Party {
 public:
  explicit Party(asio::io_context& context) : socket_(context) {}

  asio::awaitable<error_code> connect(const tcp::endpoint& endpoint);
  /// Client handshake without certificate checks; the party speaks TLS from then on.
  asio::awaitable<error_code> startTls(asio::ssl::context& tls);
  /// Takes an accepted connection.
  void attach(tcp::socket socket);

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer);
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer);
  asio::awaitable<error_code> readExactly(asio::mutable_buffer buffer);
  asio::awaitable<error_code> writeAll(asio::const_buffer buffer);

  /// Reports the connection readable only once `bytes` are queued (bulk receivers: fewer, larger reads).
  void setReceiveLowWater(int bytes);

  /// Ends the connection; pending operations finish with an error.
  void close();

 private:
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

}  // namespace bench
