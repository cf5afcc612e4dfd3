/*
 * Decides what happens to a pair of parties on each event, and does no I/O itself: each event
 * method updates the state and returns an ordered list of actions for the caller to carry out. A
 * seat goes from Empty to Taken on a join, to Leaving when its party is told to stop, and back to
 * Empty once that party's end is reported. Several actions lead to a later call back: sending the
 * sync packets to `syncPacketsSent`, an armed timer to `timerExpired`, a stopped party to
 * `partyEnded`. The first reason noted on the way is the one the closing `EndPair` action carries.
 */
#include "relay/PairMachine.h"

#include <fmt/format.h>

#include "common/EscapeForLog.h"
#include "relay/RelayErrors.h"

namespace corvane {

namespace {

using Kind = PairMachine::Action::Kind;

PairMachine::Action act(Kind kind, Slot slot = Slot::First) { return {kind, slot, {}}; }

const char* slotName(Slot slot) { return slot == Slot::First ? "First" : "Second"; }

/// A join, the start of relaying or a party's end comes with a handful of
/// actions: room for them at once, rather than growing the list one doubling
/// at a time.
constexpr std::size_t actionsOfAStep = 8;

}  // namespace

PairMachine::PairMachine(std::string groupId, bool joinTimeoutEnabled)
    : id_(escapeForLog(groupId)), joinTimeoutEnabled_(joinTimeoutEnabled) {}

PairMachine::Actions PairMachine::created() {
  Actions actions;
  // A group closed before this call stays shut and arms no timer.
  open_ = !closed_;
  if (joinTimeoutEnabled_ && !closed_) {
    timer_ = Timer::Creation;
    actions.push_back(act(Kind::ArmCreationTimer));
  }
  return actions;
}

PairMachine::Actions PairMachine::closed() {
  closed_ = true;
  open_ = false;
  Actions actions;
  cancelTimer(actions);
  return actions;
}

PairMachine::JoinResult PairMachine::joined(std::string partyAddress) {
  JoinResult result;
  Actions& actions = result.actions;
  // Both seats are read before `takeSeat` changes one, so the pairing decision below rests on who
  // was there before the joiner.
  const Seat first = seat(Slot::First);
  const Seat second = seat(Slot::Second);
  if (first != Seat::Empty && second != Seat::Empty) {
    result.error = ErrMaxCap;
    return result;
  }
  actions.reserve(actionsOfAStep);
  // A seat may still hold a party whose pair has ended and that is on its
  // way out: the joiner takes the empty seat beside it unpaired, and that
  // party's end then stops the joiner.
  const bool pairs = first == Seat::Taken && second == Seat::Empty;
  // With First Leaving and Second Empty, the joiner gets Second but `pairs` is false, so it waits
  // like a first party and `phase_` is left alone.
  const Slot slot = first == Seat::Empty ? Slot::First : Slot::Second;
  result.slot = slot;
  takeSeat(slot, std::move(partyAddress));
  actions.push_back(log(fmt::format("{} client joined to \"{}\"", slotName(slot), id_)));
  if (!pairs) {
    if (slot == Slot::First) {
      phase_ = Phase::Waiting;
    }
    waitForPartner(slot, actions);
    actions.push_back(log(fmt::format("{}: TCP read started.", address(slot))));
    actions.push_back(act(Kind::StartReading, slot));
    return result;
  }
  phase_ = Phase::Paired;
  cancelTimer(actions);
  pairing_ = true;
  actions.push_back(act(Kind::SendSyncPackets));
  return result;
}

PairMachine::Actions PairMachine::syncPacketsSent() {
  pairing_ = false;
  Actions actions;
  // A party can end while the sync packets are being written; relaying then must not start, and
  // the remaining party's end finishes the pair.
  if (seat(Slot::First) != Seat::Taken || seat(Slot::Second) != Seat::Taken) {
    return actions;
  }
  relaying_ = true;
  sampling_ = true;
  actions.reserve(actionsOfAStep);
  actions.push_back(log(fmt::format("Sampling for \"{}\" started.", id_)));
  actions.push_back(act(Kind::StartSampling));
  actions.push_back(act(Kind::StartRelaying));
  actions.push_back(log(fmt::format("{}: TCP read started.", address(Slot::Second))));
  // Only Second is told to start reading here, because First was told when it joined and began to
  // wait.
  actions.push_back(act(Kind::StartReading, Slot::Second));
  return actions;
}

PairMachine::Actions PairMachine::timerExpired() {
  Actions actions;
  // Clearing the timer first keeps a later `cancelTimer` from asking to cancel one that has
  // already run out.
  const Timer expired = std::exchange(timer_, Timer::None);
  if (expired == Timer::Creation) {
    actions.push_back(log(fmt::format("ERROR: No client joined \"{}\", removing group.", id_)));
    actions.push_back(act(Kind::RemoveGroup));
    noteReason(EndReason::NoParty);
    endPair(Slot::First, actions);
  } else if (expired == Timer::Join) {
    actions.push_back(log(fmt::format("ERROR: Second client for \"{}\" didn't arrive, closing group.", id_)));
    noteReason(EndReason::NoPartner);
    // Always the party that was waiting, whatever the seats hold now.
    const Party& waiting = seats_[index(timerSlot_)];
    // The serial tells apart two parties that used the same seat: a timer armed for serial 1 does
    // not stop a joiner with serial 2.
    if (waiting.seat == Seat::Taken && waiting.serial == timerParty_) {
      stop(timerSlot_, actions);
    }
  }
  return actions;
}

PairMachine::Actions PairMachine::sendStalled(Slot slot, std::string line) {
  Actions actions;
  // A party already Leaving gets no second stop, and its stall is not logged.
  if (seat(slot) == Seat::Taken) {
    actions.push_back(log(std::move(line)));
    noteReason(endReasonOf(slot, PartyFate::Stalled));
    stop(slot, actions);
  }
  return actions;
}

PairMachine::Actions PairMachine::partyEnded(Slot slot, std::optional<EndReason> cause, const Error& forwardError) {
  Actions actions;
  Party& leaving = party(slot);
  if (leaving.seat == Seat::Empty) {
    return actions;
  }
  actions.reserve(actionsOfAStep);
  // A party that was told to stop did not cause the end. If First resets, its reason is noted and
  // Second is stopped; Second's own end then adds no reason.
  if (!leaving.toldToStop) {
    noteReason(cause.value_or(endReasonOf(slot, PartyFate::Reset)));
    if (forwardError) {
      actions.push_back(log(fmt::format("{}: Can't forward: {}", leaving.address, forwardError.message())));
    }
  }
  // Taken out before the seat is reset, since the last log line still needs it.
  const std::string address = std::move(leaving.address);
  leaving = Party{};
  relaying_ = false;
  actions.push_back(log(fmt::format("{} client left.", slotName(slot))));
  const Slot other = otherSlot(slot);
  if (seat(other) == Seat::Taken) {
    stop(other, actions);
  }
  // Read again after `stop`: a partner just told to stop is Leaving, so the group ends only when
  // that partner's end is reported too.
  const bool groupEnds = seat(other) == Seat::Empty;
  if (groupEnds) {
    if (std::exchange(sampling_, false)) {
      actions.push_back(act(Kind::StopSampling));
    }
    actions.push_back(act(Kind::RemoveGroup));
  }
  actions.push_back(log(fmt::format("{}: TCP read stopped.", address)));
  if (groupEnds) {
    endPair(slot, actions);
  }
  return actions;
}

// Returns no actions, so arming the actual timer is up to the caller; the slot and serial are set
// so that `timerExpired` finds the right party.
void PairMachine::restoreWaiting(std::string address, bool joinTimerRunning) {
  phase_ = Phase::Waiting;
  takeSeat(Slot::First, std::move(address));
  if (joinTimerRunning) {
    timer_ = Timer::Join;
    timerSlot_ = Slot::First;
    timerParty_ = party(Slot::First).serial;
  }
}

void PairMachine::restoreRelaying(std::string first, std::string second) {
  phase_ = Phase::Paired;
  takeSeat(Slot::First, std::move(first));
  takeSeat(Slot::Second, std::move(second));
  relaying_ = true;
  // Set so that the last party's end still yields `StopSampling`.
  sampling_ = true;
}

void PairMachine::takeSeat(Slot slot, std::string address) {
  if (!open_) {
    pairAddresses_ = {};  // a new pair after the group's last one ended
  }
  open_ = true;
  // The first address seen in a seat stands for the whole pair; a later joiner in that seat does
  // not replace it.
  if (pairAddresses_[index(slot)].empty()) {
    pairAddresses_[index(slot)] = address;
  }
  Party& joiner = party(slot);
  joiner.seat = Seat::Taken;
  joiner.address = std::move(address);
  joiner.toldToStop = false;
  joiner.serial = ++joins_;
}

void PairMachine::waitForPartner(Slot slot, Actions& actions) {
  if (!joinTimeoutEnabled_) {
    return;
  }
  // One timer runs at a time, so the creation timer's cancel has to come before the join timer's
  // arming.
  cancelTimer(actions);
  timer_ = Timer::Join;
  timerSlot_ = slot;
  timerParty_ = party(slot).serial;
  actions.push_back(act(Kind::ArmJoinTimer, slot));
}

void PairMachine::cancelTimer(Actions& actions) {
  if (std::exchange(timer_, Timer::None) != Timer::None) {
    actions.push_back(act(Kind::CancelTimer));
  }
}

void PairMachine::stop(Slot slot, Actions& actions) {
  Party& stopped = party(slot);
  stopped.seat = Seat::Leaving;
  stopped.toldToStop = true;
  relaying_ = false;
  actions.push_back(act(Kind::StopParty, slot));
}

void PairMachine::noteReason(EndReason reason) {
  if (!reason_) {
    reason_ = reason;
  }
}

/// Tells of the pair's end once, and starts afresh: a party that found the
/// group just before it was removed may still join it, and begins a pair of
/// its own.
void PairMachine::endPair(Slot lastParty, Actions& actions) {
  if (!open_) {
    return;
  }
  Action end = act(Kind::EndPair, lastParty);
  end.reason = reason_.value_or(endReasonOf(lastParty, PartyFate::Reset));
  actions.push_back(std::move(end));
  open_ = false;
  reason_.reset();
}

}  // namespace corvane
