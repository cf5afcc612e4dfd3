#include "relay/GroupRegistry.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "relay/OneToOne.h"
#include "relay/RelayErrors.h"

namespace corvane {

GroupRegistry::GroupRegistry(Config& cfg)
    : cfg_(cfg), sentStats_(static_cast<std::size_t>(std::max<std::int64_t>(cfg.SamplesCount, 1)), 0) {}

Error GroupRegistry::AddGroup(GroupClass groupClass, const std::shared_ptr<Group>& group) {
  std::unique_lock lock(mtx_);
  if (groups_.contains(group->ID())) {
    return ErrGroupExists;
  }
  if (auto* oneToOne = dynamic_cast<OneToOne*>(group.get())) {
    oneToOne->markRegistered();  // an atomic: no group lock is taken under the registry lock
  }
  if (groupClass == GroupClass::Free) {
    if (totalDeclaredBandwidth_ + GroupBandwidth > cfg_.SoftBandwidthLimit) {
      RELAY_LOG("ERROR: Free group \"{}\" cannot be created, soft bandwidth limit ({}) reached.", escapeForLog(group->ID()),
                cfg_.SoftBandwidthLimit);
      return ErrFreeBandwidthLimitReached;
    }
    freeGroups_.insert(group);
  } else {
    if (!cfg_.PaidUsersAllowed) {
      return ErrPaidBandwidthLimitReached;
    }
    paidGroups_.insert(group);
  }
  groups_.emplace(group->ID(), group);
  totalDeclaredBandwidth_ += GroupBandwidth;
  debug();
  return {};
}

Result<std::shared_ptr<Group>> GroupRegistry::GetGroup(const std::string& tokenRandom) const {
  std::shared_lock lock(mtx_);
  const auto found = groups_.find(tokenRandom);
  if (found == groups_.end()) {
    return {nullptr, ErrGroupNotExists};
  }
  return {found->second, {}};
}

void GroupRegistry::RemoveGroup(const Group& group) {
  {
    std::unique_lock lock(mtx_);
    const auto found = groups_.find(group.ID());
    if (found != groups_.end() && found->second.get() == &group) {
      const std::shared_ptr<Group> registered = found->second;
      groups_.erase(found);
      freeGroups_.erase(registered);
      paidGroups_.erase(registered);
      totalDeclaredBandwidth_ =
          totalDeclaredBandwidth_ > GroupBandwidth ? totalDeclaredBandwidth_ - GroupBandwidth : 0;
      RELAY_LOG("Group \"{}\" removed.", escapeForLog(group.ID()));
    }
  }
  std::shared_lock lock(mtx_);
  debug();
}

void GroupRegistry::UpdateBytesSent(std::uint64_t count) {
  std::unique_lock lock(mtx_);
  bytesSent_ += count;
}

void GroupRegistry::samplingTick() {
  std::unique_lock lock(mtx_);
  sentStats_[static_cast<std::size_t>(counter_ - 1)] = bytesSent_;
  if (counter_ == static_cast<std::int64_t>(sentStats_.size())) {
    Control();
    counter_ = 0;
  }
  bytesSent_ = 0;
  ++counter_;
}

void GroupRegistry::Control() {
  const bool reached = std::ranges::any_of(sentStats_, [&](std::uint64_t sample) {
    return sample >= cfg_.AllowedBandwidth;
  });
  if (reached) {
    if (cfg_.PaidUsersAllowed) {
      RELAY_LOG("PaidUsersAllowed: true -> false");
    }
    cfg_.PaidUsersAllowed = false;
  } else {
    if (!cfg_.PaidUsersAllowed) {
      RELAY_LOG("PaidUsersAllowed: false -> true");
    }
    cfg_.PaidUsersAllowed = true;
  }
  RELAY_LOG("[{}] | Free: {}, Paid: {} | Declared free bandwidth: {}, soft limit: {} | Paid allowed: {}",
            fmt::join(sentStats_, " "), freeGroups_.size(), paidGroups_.size(), totalDeclaredBandwidth_,
            cfg_.SoftBandwidthLimit, cfg_.PaidUsersAllowed);
}

std::pair<std::size_t, std::size_t> GroupRegistry::counts() const {
  std::shared_lock lock(mtx_);
  return {freeGroups_.size(), paidGroups_.size()};
}

std::size_t GroupRegistry::size() const {
  std::shared_lock lock(mtx_);
  return groups_.size();
}

void GroupRegistry::debug() const {
  RELAY_LOG("Free: {}, Paid: {} | Declared free bandwidth: {}, soft limit: {} | Paid allowed: {}", freeGroups_.size(),
            paidGroups_.size(), totalDeclaredBandwidth_, cfg_.SoftBandwidthLimit, cfg_.PaidUsersAllowed);
}

}  // namespace corvane
