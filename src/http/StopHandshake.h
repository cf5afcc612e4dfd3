#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvane {

/// An unbuffered queue of empty tokens: the stop request goes one way and its
/// answer the other, so the requester resumes only after the run loop answered.
class StopHandshake {
 public:
  explicit StopHandshake(const boost::asio::any_io_executor& executor);
  ~StopHandshake();

  boost::asio::awaitable<void> send();
  boost::asio::awaitable<void> receive();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace corvane
