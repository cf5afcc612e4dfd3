/*
 * Lends fixed-size buffers from a cache tied to one event loop. take reuses a spare or allocates,
 * and the lease's destructor returns the buffer through giveBack, both under the same mutex.
 */
#include "relay/BufferPool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace corvane {

namespace asio = boost::asio;

asio::execution_context::id BufferPool::id;

BufferPool::BufferPool(asio::execution_context& context) : asio::execution_context::service(context) {}

BufferPool& BufferPool::of(const asio::any_io_executor& executor) {
  return asio::use_service<BufferPool>(asio::query(executor, asio::execution::context));
}

BufferPool::Lease::~Lease() {
  // A moved-from lease holds null and returns nothing, so each buffer goes back once.
  if (bytes_) {
    pool_->giveBack(std::move(bytes_));
  }
}

BufferPool::Lease BufferPool::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      Lease lease(*this, std::move(spare_.back()));
      spare_.pop_back();
      return lease;
    }
  }
  // Not zeroed: every byte handed on was read into it first.
  return Lease(*this, std::make_unique_for_overwrite<char[]>(bufferSize));
}

std::size_t BufferPool::spare() const {
  const std::lock_guard lock(mutex_);
  return spare_.size();
}

void BufferPool::giveBack(std::unique_ptr<char[]> bytes) {
  const std::lock_guard lock(mutex_);
  // With 16 spares cached, a further buffer is freed when the parameter goes out of scope.
  if (spare_.size() < maxCached) {
    spare_.push_back(std::move(bytes));
  }
}

}  // namespace corvane
