#include "http/ProxyHeaderReader.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "process/Duration.h"
#include "relay/Connection.h"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;
using Header = ProxyHeaderParser::Header;

namespace {

Result<Header> failure(std::string message) { return {{}, Error::withMessage(std::move(message))}; }

Result<Header> timedOut(std::size_t taken, std::chrono::nanoseconds limit) {
  if (taken == 0) {
    return failure(fmt::format("no PROXY header within {}", formatDuration(limit)));
  }
  return failure(fmt::format("PROXY header incomplete after {}", formatDuration(limit)));
}

Result<Header> ended(std::size_t taken) {
  if (taken == 0) {
    return {{}, ErrEndedBeforeProxyHeader};
  }
  return failure("PROXY header truncated");
}

}  // namespace

// The bytes are looked at with a peek first, and only the header's are then
// read: TLS runs on the socket itself, so a byte past the header read here
// could not be given back. While the header is incomplete every byte peeked
// is the header's, so those are read at once; the socket is then empty and
// the wait for more does not return at once on bytes already seen.
asio::awaitable<Result<Header>> ProxyHeaderReader::read(tcp::socket& socket, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, ProxyHeaderParser::maxHeaderBytes> bytes{};
  std::size_t taken = 0;
  boost::system::error_code ec;
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
  }
  while (!ec) {
    const std::size_t peeked =
        socket.receive(asio::buffer(bytes.data() + taken, bytes.size() - taken), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      if (!co_await Connection::readyBy(socket, Connection::Readiness::Readable, deadline)) {
        co_return timedOut(taken, limit);
      }
      continue;
    }
    if (ec || peeked == 0) {
      break;
    }
    auto [header, error] = ProxyHeaderParser::parse(std::string_view(bytes.data(), taken + peeked));
    if (error) {
      co_return Result<Header>{{}, error};
    }
    const std::size_t wanted = header ? header->length - taken : peeked;
    taken += socket.receive(asio::buffer(bytes.data() + taken, wanted), 0, ec);
    if (header && taken == header->length) {
      co_return Result<Header>{*header, {}};
    }
  }
  co_return ended(taken);
}

}  // namespace corvane
