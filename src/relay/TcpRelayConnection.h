#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "relay/RelayConnection.h"

namespace corvane {

/// A plain TCP party. Its socket is non-blocking and lives on its group's
/// loop; the relay waits for readability and then splices (or reads) what is
/// there, so an idle party holds no buffer.
///
/// On Windows a socket completes reads instead of reporting readiness, and
/// there is no splice: the relay reads such a party like a TLS one, through a
/// buffer in a read that waits for the bytes.
class TcpRelayConnection final : public RelayConnection {
 public:
  explicit TcpRelayConnection(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(std::span<char> buffer) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(std::span<const char> bytes) override;
  void close() override;
  void cancel() override;
  boost::asio::awaitable<void> finish(bool inputEnded) override;
  [[nodiscard]] const std::string& remoteAddress() const override { return remoteAddress_; }
#ifdef _WIN32
  boost::asio::ip::tcp::socket* plainSocket() override { return nullptr; }
#else
  boost::asio::ip::tcp::socket* plainSocket() override { return &socket_; }
#endif

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string remoteAddress_;
};

}  // namespace corvane
