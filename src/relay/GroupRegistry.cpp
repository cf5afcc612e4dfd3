/*
 * Keeps the groups by ID, together with per-class counts and a declared bandwidth total that
 * change with the map under one exclusive lock. `AddGroup` applies the admission rules and
 * `AdoptGroup` skips them, but both do the same bookkeeping, which `erase` undoes. Separately,
 * `UpdateBytesSent` gathers traffic, `samplingTick` turns it into samples, and `Control` judges a
 * full window to set the flag that the next paid `AddGroup` reads.
 */
#include "relay/GroupRegistry.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "common/EscapeForLog.h"
#include "common/Logger.h"
#include "relay/Pair.h"
#include "relay/RelayErrors.h"

namespace corvane {

// The window has at least one slot even for a `samplesCount` of zero or less, because
// `samplingTick` writes to a slot on every call.
GroupRegistry::GroupRegistry(AdmissionLimits limits)
    : limits_(limits),
      paidUsersAllowed_(limits.paidUsersAllowedAtStart),
      sentStats_(static_cast<std::size_t>(std::max<std::int64_t>(limits.samplesCount, 1)), 0) {}

GroupRegistry::~GroupRegistry() = default;

Error GroupRegistry::AddGroup(GroupClass groupClass, const std::shared_ptr<Pair>& group) {
  std::unique_lock lock(mtx_);
  // Checked before draining and the limits, so a taken ID is answered with `ErrGroupExists`
  // whatever the state of admission.
  if (groups_.contains(group->ID())) {
    return ErrGroupExists;
  }
  if (draining_) {
    RELAY_LOG("Group \"{}\" refused: the relay is draining.", escapeForLog(group->ID()));
    return ErrDraining;
  }
  if (groupClass == GroupClass::Free) {
    if (!freeGroupFits()) {
      RELAY_LOG("ERROR: Free group \"{}\" cannot be created, soft bandwidth limit ({}) reached.", escapeForLog(group->ID()),
                limits_.softBandwidthLimit);
      return ErrFreeBandwidthLimitReached;
    }
  } else if (!paidUsersAllowed_) {
    RELAY_LOG("ERROR: Paid group \"{}\" cannot be created, paid admission is off.", escapeForLog(group->ID()));
    return ErrPaidBandwidthLimitReached;
  }
  ++countOf(groupClass);
  groups_.emplace(group->ID(), Registered{group, groupClass});
  // Paid groups add to this total as well, though only free ones are checked against it: each paid
  // group leaves less room for free groups.
  totalDeclaredBandwidth_ += GroupBandwidth;
  debug();
  return {};
}

Error GroupRegistry::AdoptGroup(GroupClass groupClass, const std::shared_ptr<Pair>& group) {
  std::unique_lock lock(mtx_);
  if (groups_.contains(group->ID())) {
    return ErrGroupExists;
  }
  // Without the checks the total may pass the soft limit; free groups are then refused until
  // enough groups have left.
  ++countOf(groupClass);
  groups_.emplace(group->ID(), Registered{group, groupClass});
  totalDeclaredBandwidth_ += GroupBandwidth;
  return {};
}

void GroupRegistry::restorePaidUsersAllowed(bool allowed) {
  std::unique_lock lock(mtx_);
  paidUsersAllowed_ = allowed;
}

bool GroupRegistry::draining() const {
  std::shared_lock lock(mtx_);
  return draining_;
}

std::vector<GroupRegistry::Entry> GroupRegistry::entries() const {
  std::shared_lock lock(mtx_);
  std::vector<Entry> all;
  all.reserve(groups_.size());
  for (const auto& [id, registered] : groups_) {
    // Copies the shared pointers, so the caller can walk the list without the lock, and a group
    // removed meanwhile stays alive as long as the list does.
    all.push_back({registered.group, registered.groupClass});
  }
  return all;
}

Result<std::shared_ptr<Pair>> GroupRegistry::GetGroup(const std::string& tokenRandom) const {
  std::shared_lock lock(mtx_);
  const auto found = groups_.find(tokenRandom);
  if (found == groups_.end()) {
    return {nullptr, ErrGroupNotExists};
  }
  return {found->second.group, {}};
}

void GroupRegistry::RemoveGroup(const Pair& group) {
  // `erase` takes and releases the exclusive lock itself, so it must be called without the lock
  // held. It drops the registry's reference while the ID is read afterwards: the caller has to
  // keep the group alive through this call.
  if (erase(group)) {
    RELAY_LOG("Group \"{}\" removed.", escapeForLog(group.ID()));
  }
  std::shared_lock lock(mtx_);
  debug();
}

void GroupRegistry::forgetGroup(const Pair& group) { erase(group); }

bool GroupRegistry::erase(const Pair& group) {
  std::shared_ptr<Pair> removed;  // released after the lock: its end may run more code
  std::unique_lock lock(mtx_);
  const auto found = groups_.find(group.ID());
  if (found == groups_.end() || found->second.group.get() != &group) {
    return false;
  }
  removed = std::move(found->second.group);
  --countOf(found->second.groupClass);
  groups_.erase(found);
  // The total is unsigned, so it stops at zero instead of wrapping: from 750000 one removal leaves
  // 375000, and the next leaves 0.
  totalDeclaredBandwidth_ = totalDeclaredBandwidth_ > GroupBandwidth ? totalDeclaredBandwidth_ - GroupBandwidth : 0;
  return true;
}

void GroupRegistry::UpdateBytesSent(std::uint64_t count) {
  std::unique_lock lock(mtx_);
  bytesSent_ += count;
}

SamplingWindow GroupRegistry::samplingWindow() const {
  std::shared_lock lock(mtx_);
  return {sentStats_, counter_, bytesSent_};
}

void GroupRegistry::restoreSamplingWindow(const SamplingWindow& window) {
  std::unique_lock lock(mtx_);
  // Added rather than assigned, so bytes reported here before the restore still count towards the
  // next sample.
  bytesSent_ += window.unsampled;
  // The position must lie within 1 and the window's length, since the next tick uses it, less one,
  // as an index.
  if (window.samples.size() == sentStats_.size() && window.position >= 1 &&
      window.position <= static_cast<std::int64_t>(sentStats_.size())) {
    sentStats_ = window.samples;
    counter_ = window.position;
  }
}

void GroupRegistry::samplingTick() {
  std::unique_lock lock(mtx_);
  // With three slots, ticks write indexes 0, 1 and 2; the third also runs `Control` and sets the
  // counter to 0, which the increment below turns into 1. Old samples are overwritten, not
  // cleared.
  sentStats_[static_cast<std::size_t>(counter_ - 1)] = bytesSent_;
  if (counter_ == static_cast<std::int64_t>(sentStats_.size())) {
    Control();
    counter_ = 0;
  }
  bytesSent_ = 0;
  ++counter_;
}

void GroupRegistry::Control() {
  // One sample is enough, and equality counts: with 900 allowed, a window of 100, 900, 200 turns
  // paid admission off. It stays off at least until the next full window is judged.
  const bool reached = std::ranges::any_of(sentStats_, [&](std::uint64_t sample) {
    return sample >= limits_.allowedBandwidth;
  });
  if (reached) {
    if (paidUsersAllowed_) {
      RELAY_LOG("PaidUsersAllowed: true -> false");
    }
    paidUsersAllowed_ = false;
  } else {
    if (!paidUsersAllowed_) {
      RELAY_LOG("PaidUsersAllowed: false -> true");
    }
    paidUsersAllowed_ = true;
  }
  RELAY_LOG("[{}] | Free: {}, Paid: {} | Declared free bandwidth: {}, soft limit: {} | Paid allowed: {}",
            fmt::join(sentStats_, " "), freeCount_, paidCount_, totalDeclaredBandwidth_,
            limits_.softBandwidthLimit, paidUsersAllowed_);
}

std::pair<std::size_t, std::size_t> GroupRegistry::counts() const {
  std::shared_lock lock(mtx_);
  return {freeCount_, paidCount_};
}

GroupRegistry::Admission GroupRegistry::admission() const {
  std::shared_lock lock(mtx_);
  if (draining_) {
    // Both class flags keep their default of false, as `AddGroup` refuses either class while
    // draining.
    return {.draining = true};
  }
  return {.freeGroups = freeGroupFits(), .paidGroups = paidUsersAllowed_};
}

std::size_t GroupRegistry::startDraining() {
  std::unique_lock lock(mtx_);
  // Under the exclusive lock, a concurrent `AddGroup` has either finished and is in the returned
  // count, or will see the flag and refuse.
  draining_ = true;
  return groups_.size();
}

bool GroupRegistry::freeGroupFits() const {
  // Reaching the limit exactly still fits: with a soft limit of 750000, a second group brings the
  // total to 750000 and is admitted, while a third would make 1125000.
  return totalDeclaredBandwidth_ + GroupBandwidth <= limits_.softBandwidthLimit;
}

bool GroupRegistry::paidUsersAllowed() const {
  std::shared_lock lock(mtx_);
  return paidUsersAllowed_;
}

std::size_t GroupRegistry::size() const {
  std::shared_lock lock(mtx_);
  return groups_.size();
}

void GroupRegistry::debug() const {
  RELAY_LOG("Free: {}, Paid: {} | Declared free bandwidth: {}, soft limit: {} | Paid allowed: {}", freeCount_,
            paidCount_, totalDeclaredBandwidth_, limits_.softBandwidthLimit, paidUsersAllowed_);
}

}  // namespace corvane
