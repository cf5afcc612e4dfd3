#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "relay/AdmissionLimits.h"
#include "relay/GroupClass.h"
#include "relay/SamplingWindow.h"

namespace corvane {

class Pair;

/// Bytes per second that every group declares.
inline constexpr std::uint64_t GroupBandwidth = 375000;

/// The registered groups by ID. Admits free groups against the soft bandwidth
/// limit and paid groups by the paid-admission flag, which it switches after
/// each window of samples of the bytes the groups report.
/// One reader/writer lock guards it all; it is never held across a suspension.
class GroupRegistry {
 public:
  explicit GroupRegistry(AdmissionLimits limits);
  ~GroupRegistry();

  Error AddGroup(GroupClass groupClass, const std::shared_ptr<Pair>& group);
  /// Registers a group a reload handed over: it was admitted already, so it
  /// is counted without the admission checks. `ErrGroupExists` as AddGroup.
  Error AdoptGroup(GroupClass groupClass, const std::shared_ptr<Pair>& group);
  Result<std::shared_ptr<Pair>> GetGroup(const std::string& tokenRandom) const;
  /// Removes `group` if it is the very group registered under its ID: a group
  /// that was refused, or one that was already replaced, removes nothing.
  void RemoveGroup(const Pair& group);
  /// The traffic measure as it stands, for a reload to hand over.
  [[nodiscard]] SamplingWindow samplingWindow() const;
  /// Goes on with the measure a reload handed over. A window of another
  /// length (the configuration changed) starts afresh, keeping only the
  /// bytes not yet sampled.
  void restoreSamplingWindow(const SamplingWindow& window);
  /// Removes a group that a reload handed over, without a line: it lives on
  /// in the new program.
  void forgetGroup(const Pair& group);
  void UpdateBytesSent(std::uint64_t count);
  /// Stores the bytes reported since the last tick as one sample; after every
  /// full window, `Control` judges it.
  void samplingTick();
  /// From now on no group is admitted; those registered stay, and parties
  /// may still join them. Returns how many groups are registered.
  std::size_t startDraining();

  /// Sets the paid-admission flag that a reload carried over from the last judged window.
  void restorePaidUsersAllowed(bool allowed);
  [[nodiscard]] bool draining() const;

  struct Entry {
    std::shared_ptr<Pair> group;
    GroupClass groupClass;
  };
  /// Every registered group, read under one shared lock.
  [[nodiscard]] std::vector<Entry> entries() const;

  /// Which classes of group AddGroup would admit now.
  struct Admission {
    bool freeGroups = false;
    bool paidGroups = false;
    bool draining = false;
  };
  /// By the very rules AddGroup applies, read under one shared lock.
  [[nodiscard]] Admission admission() const;

  [[nodiscard]] const AdmissionLimits& limits() const { return limits_; }
  /// Whether paid groups are admitted now.
  [[nodiscard]] bool paidUsersAllowed() const;
  /// The numbers of registered free and paid groups, read under the shared lock.
  [[nodiscard]] std::pair<std::size_t, std::size_t> counts() const;
  /// The number of registered groups.
  [[nodiscard]] std::size_t size() const;

 private:
  /// True when `group` was registered and is removed now.
  bool erase(const Pair& group);
  struct Registered {
    std::shared_ptr<Pair> group;
    GroupClass groupClass;
  };

  /// Whether one more free group keeps the declared bandwidth of all groups
  /// within the soft limit; the caller holds the lock (either side).
  [[nodiscard]] bool freeGroupFits() const;
  /// The summary line; the caller holds the lock (either side).
  void debug() const;
  /// Switches paid admission off when a sample of the window reached the
  /// allowed bandwidth, on otherwise; the caller holds the exclusive lock.
  void Control();
  std::size_t& countOf(GroupClass groupClass) { return groupClass == GroupClass::Free ? freeCount_ : paidCount_; }

  const AdmissionLimits limits_;
  mutable std::shared_mutex mtx_;
  std::unordered_map<std::string, Registered> groups_;
  std::size_t freeCount_ = 0;
  std::size_t paidCount_ = 0;
  bool paidUsersAllowed_;
  bool draining_ = false;
  std::uint64_t totalDeclaredBandwidth_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::int64_t counter_ = 1;  ///< 1-based position of the next sample in the window
  std::vector<std::uint64_t> sentStats_;
};

}  // namespace corvane
