#include "relay/Client.h"

#include "common/Logger.h"
#include "relay/Group.h"

namespace corvane {

namespace asio = boost::asio;

std::shared_ptr<Client> Client::NewClient(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group) {
  return std::shared_ptr<Client>(new Client(std::move(conn), std::move(group)));
}

Client::Client(std::unique_ptr<RelayConnection> conn, std::shared_ptr<Group> group)
    : group_(std::move(group)), conn_(std::move(conn)), id_(conn_->remoteAddress()) {}

asio::awaitable<Error> Client::Send(std::span<const char> bytes) {
  if (const auto ec = co_await conn_->writeAll(bytes)) {
    co_return Error::withMessage(ec.message());
  }
  co_return Error{};
}

void Client::Stop() { conn_->close(); }

asio::awaitable<void> Client::Start() {
  RELAY_LOG("{}: TCP read started.", id_);
  for (;;) {
    auto [ec, count] = co_await conn_->readSome(buf_);
    if (ec) {
      break;  // end of stream, a reset, or a close from the group: leave quietly
    }
    if (Error err = co_await group_->Forward(*this, std::span<const char>(buf_.data(), count))) {
      RELAY_LOG("{}: Can't forward: {}", id_, err.message());
      Stop();
      break;
    }
  }
  group_->Leave(*this);
  RELAY_LOG("{}: TCP read stopped.", id_);
}

}  // namespace corvane
