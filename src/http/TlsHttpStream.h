#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <span>

#include "relay/Connection.h"

namespace corvane {

/// The HTTP exchange of a TLS party, as the async stream Beast reads requests
/// from and writes replies to: every read and write is a non-blocking step of
/// the connection, repeated after the socket's readiness. Like
/// `beast::tcp_stream`, it has a deadline: once it passes, the pending wait
/// ends and the operation fails with `beast::error::timeout`.
///
/// At the takeover the connection leaves the stream whole: nothing sits in a
/// buffer of the stream's own.
class TlsHttpStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  explicit TlsHttpStream(std::unique_ptr<Connection> connection)
      : executor_(connection->socket().get_executor()),
        state_(std::make_shared<State>(std::move(connection), executor_)) {}

  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] Connection& connection() { return *state_->connection; }

  /// Hands the connection over, its deadline cleared.
  std::unique_ptr<Connection> release() {
    expires_never();
    return std::move(state_->connection);
  }

  void expires_at(clock::time_point deadline) {
    const unsigned generation = restartDeadline();
    state_->timer.expires_at(deadline);
    // The handler may run after the stream is gone, or after a newer
    // deadline replaced this one: it holds the state weakly and checks.
    state_->timer.async_wait([weak = std::weak_ptr<State>(state_), generation](const boost::system::error_code& ec) {
      const auto state = weak.lock();
      if (ec || !state || state->generation != generation) {
        return;
      }
      state->expired = true;
      if (state->connection) {
        state->connection->cancel();
      }
    });
  }
  void expires_after(clock::duration timeout) { expires_at(clock::now() + timeout); }
  void expires_never() { restartDeadline(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto buffer = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
    return transfer(
        [buffer](Connection& connection) {
          return connection.readSome(std::span<char>(static_cast<char*>(buffer.data()), buffer.size()));
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // One buffer per step; Beast's write loop offers the rest again.
    const auto buffer = firstNonEmpty<boost::asio::const_buffer>(buffers);
    return transfer(
        [buffer](Connection& connection) {
          return connection.writeSome(std::span<const char>(static_cast<const char*>(buffer.data()), buffer.size()));
        },
        std::forward<Token>(token));
  }

 private:
  struct State {
    State(std::unique_ptr<Connection> owned, const executor_type& executor)
        : connection(std::move(owned)), timer(executor) {}
    std::unique_ptr<Connection> connection;
    boost::asio::steady_timer timer;
    bool expired = false;
    unsigned generation = 0;  ///< which deadline the timer's pending handler belongs to
  };

  unsigned restartDeadline() {
    state_->expired = false;
    state_->timer.cancel();
    return ++state_->generation;
  }

  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer buffer(*it);
      if (buffer.size() > 0) {
        return buffer;
      }
    }
    return Buffer();
  }

  /// Runs `step` until it makes progress or fails, waiting for the readiness
  /// it asks for in between. The first try is posted: a step that succeeds
  /// at once must not complete inside the call that started it.
  template <class Step, class Token>
  auto transfer(Step step, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [state = state_, executor = executor_, step, started = false](
            auto& self, const boost::system::error_code& waitError = {}) mutable {
          if (!std::exchange(started, true)) {
            boost::asio::post(executor, std::move(self));
            return;
          }
          if (state->expired) {
            self.complete(boost::beast::error::timeout, 0);
            return;
          }
          if (waitError || !state->connection) {
            self.complete(waitError ? waitError : boost::system::error_code(boost::asio::error::bad_descriptor), 0);
            return;
          }
          const Connection::Step result = step(*state->connection);
          if (result.error == boost::asio::error::would_block) {
            state->connection->wait(result.wait, std::move(self));
            return;
          }
          self.complete(result.error, result.bytes);
        },
        token, executor_);
  }

  executor_type executor_;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
