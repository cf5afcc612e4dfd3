#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/Error.h"

namespace corvane {

/// The unbuffered queue on which the listener reports the error that ends
/// serving: `put` waits until the process entry has taken the error.
class ServerErrorQueue {
 public:
  explicit ServerErrorQueue(const boost::asio::any_io_executor& executor);
  ~ServerErrorQueue();

  boost::asio::awaitable<void> put(Error error);
  /// `put` in a task of its own, for a caller that cannot wait for the entry
  /// to take the error (a completion handler).
  void report(Error error);
  boost::asio::awaitable<Error> take();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

}  // namespace corvane
