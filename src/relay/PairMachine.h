#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "relay/EndReason.h"
#include "relay/Slot.h"

namespace corvane {

/// The decisions of one pair, without sockets, timers or threads: who sits
/// where, which time-out runs, when the sync packets go out and sampling
/// starts, who is told to stop, and every line that tells of it. Each event
/// answers with the actions its pair takes, in order; the pair reports back
/// what the world did (a time-out expired, a party's reading ended).
///
/// A party passes through one seat: it joins (`joined`), relays, may be told
/// to stop (`StopParty`, after which it is never paired nor relayed to again),
/// and ends when its reading ends (`partyEnded`), which empties its seat and
/// tells its partner to stop. When both seats are empty the group is removed
/// and sampling stops; a party that found the group just before may still
/// join it afterwards.
class PairMachine {
 public:
  enum class Phase { Created, Waiting, Paired };
  /// A seat: empty, taken by a party in the pair, or held by a party told to
  /// stop that is on its way out.
  enum class Seat { Empty, Taken, Leaving };

  struct Action {
    enum class Kind {
      Log,              ///< `line`
      ArmCreationTimer,
      ArmJoinTimer,     ///< for the party in `slot`
      CancelTimer,
      StartReading,     ///< the party in `slot` starts to be read
      SendSyncPackets,  ///< to both parties; answer with `syncPacketsSent`
      StartRelaying,    ///< both directions between the parties
      StartSampling,
      StopSampling,
      StopParty,        ///< the party in `slot`; answer with `partyEnded` once its reading ended
      RemoveGroup,
      EndPair,          ///< the group's pair (or what it had of one) ended for `reason`: its summary
    };
    Kind kind;
    Slot slot = Slot::First;
    std::string line;
    EndReason reason = EndReason::RelayStopped;

    bool operator==(const Action&) const = default;
  };
  using Actions = std::vector<Action>;

  /// How a join went: the seat taken, or `ErrMaxCap` when both are held.
  struct JoinResult {
    Actions actions;
    Slot slot = Slot::First;
    Error error;
  };

  PairMachine(std::string groupId, bool joinTimeoutEnabled);

  /// The group was made; its creation time-out starts.
  Actions created();
  /// The group was refused admission: no time-out runs, now or later.
  Actions closed();
  JoinResult joined(std::string partyAddress);
  /// Both sync packets are out (or failed: a failed write shows as the end of
  /// that party's reading soon after).
  Actions syncPacketsSent();
  /// The armed time-out expired (a cancelled one is never reported).
  Actions timerExpired();
  /// The party in `slot` was found to take nothing for too long; `line` says so.
  Actions sendStalled(Slot slot, std::string line);
  /// The reading of the party in `slot` has ended: its input ended or
  /// failed, it was told to stop, or its bytes could not be relayed
  /// (`forwardError`, told unless the party was told to stop). `cause` is
  /// what the end shows of either party; it ends the pair for that reason
  /// unless the party was told to stop, which is a consequence, not a cause.
  Actions partyEnded(Slot slot, std::optional<EndReason> cause, const Error& forwardError = {});

  /// A group that a reload handed over, as it was there: its first party
  /// waiting for a partner (with its join time-out running when
  /// `joinTimerRunning`), or two parties relaying. No actions: the pair
  /// restarts its clocks and reading from what was handed over.
  void restoreWaiting(std::string address, bool joinTimerRunning);
  void restoreRelaying(std::string first, std::string second);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] Seat seat(Slot slot) const { return seats_[index(slot)].seat; }
  [[nodiscard]] bool pairing() const { return pairing_; }
  /// True when the party in `slot` has a partner that bytes may go to.
  [[nodiscard]] bool hasPartner(Slot slot) const { return relaying_ && seat(slot) == Seat::Taken; }
  [[nodiscard]] const std::string& address(Slot slot) const { return seats_[index(slot)].address; }
  /// True when both seats hold parties in one pair (pairing or relaying).
  [[nodiscard]] bool paired() const {
    return (pairing_ || relaying_) && seat(Slot::First) == Seat::Taken && seat(Slot::Second) == Seat::Taken;
  }
  /// True from the group's admission (or a join) until its pair's end was told.
  [[nodiscard]] bool open() const { return open_; }
  /// The address of the first party that sat in `slot` since the pair's
  /// last end, empty when none did: the pair's summary names them.
  [[nodiscard]] const std::string& pairAddress(Slot slot) const { return pairAddresses_[index(slot)]; }

 private:
  enum class Timer { None, Creation, Join };
  struct Party {
    Seat seat = Seat::Empty;
    std::string address;
    /// Set when something other than its own input ended it: its end is quiet.
    bool toldToStop = false;
    /// Which party this is, of all that joined the group.
    std::uint64_t serial = 0;
  };

  static std::size_t index(Slot slot) { return static_cast<std::size_t>(slot); }
  Party& party(Slot slot) { return seats_[index(slot)]; }
  void takeSeat(Slot slot, std::string address);
  void waitForPartner(Slot slot, Actions& actions);
  void cancelTimer(Actions& actions);
  void stop(Slot slot, Actions& actions);
  /// Keeps the first reason the pair is given: later ones are its consequences.
  void noteReason(EndReason reason);
  void endPair(Slot lastParty, Actions& actions);
  static Action log(std::string line) { return {Action::Kind::Log, Slot::First, std::move(line)}; }

  std::string id_;  ///< escaped for log lines
  bool joinTimeoutEnabled_;
  bool closed_ = false;
  Phase phase_ = Phase::Created;
  bool pairing_ = false;
  bool sampling_ = false;
  bool relaying_ = false;
  Timer timer_ = Timer::None;
  /// The party a join time-out was armed for: it alone is stopped when it expires.
  Slot timerSlot_ = Slot::First;
  std::uint64_t timerParty_ = 0;
  std::uint64_t joins_ = 0;
  std::array<Party, 2> seats_;
  bool open_ = false;
  std::optional<EndReason> reason_;
  std::array<std::string, 2> pairAddresses_;
};

}  // namespace corvane
