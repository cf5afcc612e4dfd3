/*
 * Keeps a locked tally per address: `enter` raises it and hands back a mark, and the mark's
 * release, whether by destructor, move assignment or direct call, lowers it through `leave`.
 * Nothing is refused here: a caller enters first and then asks the mark whether it is over the
 * limit.
 */
#include "relay/PendingConnections.h"

#include "common/Logger.h"

namespace corvane {

PendingConnections::PendingConnections(std::int64_t maxPerAddress) : maxPerAddress_(maxPerAddress) {}

PendingConnections::Mark::Mark(Mark&& other) noexcept
    : table_(std::move(other.table_)), address_(other.address_) {}

PendingConnections::Mark& PendingConnections::Mark::operator=(Mark&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    address_ = other.address_;
  }
  return *this;
}

bool PendingConnections::Mark::overLimit() const {
  // With a limit of 2, the mark that brings the count to 3 is over; an empty mark has no table and
  // never is.
  return table_ && table_->count(address_) > table_->maxPerAddress_;
}

void PendingConnections::Mark::release() {
  // Moving the pointer out empties the mark first, so a second release, such as the destructor's
  // after a direct call, takes nothing more off the count.
  if (const std::shared_ptr<PendingConnections> table = std::move(table_)) {
    table->leave(address_);
  }
}

PendingConnections::Mark PendingConnections::enter(const boost::asio::ip::address& address) {
  if (maxPerAddress_ <= 0) {
    return {};
  }
  {
    const std::scoped_lock lock(mutex_);
    ++counts_[address];
  }
  // The table itself must be owned by a `shared_ptr`, or `shared_from_this` throws.
  return {shared_from_this(), address};
}

std::int64_t PendingConnections::count(const boost::asio::ip::address& address) const {
  const std::scoped_lock lock(mutex_);
  const auto found = counts_.find(address);
  return found == counts_.end() ? 0 : found->second;
}

std::size_t PendingConnections::addresses() const {
  const std::scoped_lock lock(mutex_);
  return counts_.size();
}

void PendingConnections::leave(const boost::asio::ip::address& address) {
  const std::scoped_lock lock(mutex_);
  const auto found = counts_.find(address);
  if (found == counts_.end() || found->second <= 0) {
    RELAY_FATAL("pending connections: a connection left that was not counted");
  }
  if (--found->second == 0) {
    counts_.erase(found);  // only addresses with a pending connection take room
  }
}

}  // namespace corvane
