#include "relay/BufferPool.h"

namespace corvane {

BufferPool::Lease::~Lease() {
  if (bytes_) {
    local().giveBack(std::move(bytes_));
  }
}

BufferPool& BufferPool::local() {
  thread_local BufferPool pool;
  return pool;
}

BufferPool::Lease BufferPool::take() {
  if (spare_.empty()) {
    // Not zeroed: every byte handed on was read into it first.
    return Lease(std::make_unique_for_overwrite<char[]>(bufferSize));
  }
  Lease lease(std::move(spare_.back()));
  spare_.pop_back();
  return lease;
}

void BufferPool::giveBack(std::unique_ptr<char[]> bytes) {
  if (spare_.size() < maxCached) {
    spare_.push_back(std::move(bytes));
  }
}

}  // namespace corvane
