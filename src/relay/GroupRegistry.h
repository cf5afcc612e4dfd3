#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Error.h"
#include "process/Config.h"
#include "relay/Group.h"

namespace corvane {

/// Bytes per second that every group declares.
inline constexpr std::uint64_t GroupBandwidth = 375000;

/// How a group is admitted: a free group against the soft bandwidth limit, a
/// paid one by the paid-admission flag that the sampled traffic sets.
enum class GroupClass { Free, Paid };

/// The registered groups: by ID, and as free or paid. Admits free groups against the soft bandwidth limit and paid
/// groups by the paid-admission flag, and collects the bytes groups report.
/// One reader/writer lock guards it all; it is never held across a suspension.
class GroupRegistry {
 public:
  explicit GroupRegistry(Config& cfg);

  Error AddGroup(GroupClass groupClass, const std::shared_ptr<Group>& group);
  Result<std::shared_ptr<Group>> GetGroup(const std::string& tokenRandom) const;
  /// Removes `group` if it is the very group registered under its ID: a group
  /// that was refused, or one that was already replaced, removes nothing.
  void RemoveGroup(const Group& group);
  void UpdateBytesSent(std::uint64_t count);
  /// Stores the bytes reported since the last tick as one sample; after every
  /// full window, `Control` judges it.
  void samplingTick();

  [[nodiscard]] const Config& config() const { return cfg_; }
  /// The numbers of registered free and paid groups, read under the shared lock.
  [[nodiscard]] std::pair<std::size_t, std::size_t> counts() const;
  /// The number of registered groups.
  [[nodiscard]] std::size_t size() const;

 private:
  struct ByLess {
    bool operator()(const std::shared_ptr<Group>& a, const std::shared_ptr<Group>& b) const { return a->Less(*b); }
  };

  /// The summary line; the caller holds the lock (either side).
  void debug() const;
  /// Switches paid admission off when a sample of the window reached the
  /// allowed bandwidth, on otherwise; the caller holds the exclusive lock.
  void Control();

  Config& cfg_;
  mutable std::shared_mutex mtx_;
  std::unordered_map<std::string, std::shared_ptr<Group>> groups_;
  std::set<std::shared_ptr<Group>, ByLess> freeGroups_;
  std::set<std::shared_ptr<Group>, ByLess> paidGroups_;
  std::uint64_t totalDeclaredBandwidth_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::int64_t counter_ = 1;  ///< 1-based position of the next sample in the window
  std::vector<std::uint64_t> sentStats_;
};

}  // namespace corvane
