// The decisions of a pair by tables of events: each event and the actions,
// lines included, that the pair must take for it, in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "relay/PairMachine.h"
#include "relay/RelayErrors.h"

namespace corvane {
namespace {

using ActionKind = PairMachine::Action::Kind;
using Lines = std::vector<std::string>;

std::string slotText(Slot slot) { return slot == Slot::First ? "First" : "Second"; }

/// One action as a line of text, so a table reads as what the pair does.
std::string describe(const PairMachine::Action& action) {
  switch (action.kind) {
    case ActionKind::Log: return "log " + action.line;
    case ActionKind::ArmCreationTimer: return "arm creation timer";
    case ActionKind::ArmJoinTimer: return "arm join timer " + slotText(action.slot);
    case ActionKind::CancelTimer: return "cancel timer";
    case ActionKind::StartReading: return "start reading " + slotText(action.slot);
    case ActionKind::SendSyncPackets: return "send sync packets";
    case ActionKind::StartRelaying: return "start relaying";
    case ActionKind::StartSampling: return "start sampling";
    case ActionKind::StopSampling: return "stop sampling";
    case ActionKind::StopParty: return "stop " + slotText(action.slot);
    case ActionKind::RemoveGroup: return "remove group";
    case ActionKind::EndPair: return "end pair " + std::string(endReasonName(action.reason));
  }
  return "?";
}

Lines describe(const PairMachine::Actions& actions) {
  Lines lines;
  for (const auto& action : actions) lines.push_back(describe(action));
  return lines;
}

/// An event, applied to the machine, and the actions it must answer with.
struct Step {
  std::string event;
  std::function<PairMachine::Actions(PairMachine&)> apply;
  Lines expected;
};

Step join(const std::string& address, Lines expected) {
  return {"join " + address, [address](PairMachine& m) {
            auto result = m.joined(address);
            EXPECT_FALSE(result.error) << address;
            return result.actions;
          },
          std::move(expected)};
}

Step refusedJoin(const std::string& address) {
  return {"refused join " + address, [address](PairMachine& m) {
            auto result = m.joined(address);
            EXPECT_TRUE(result.error.is(ErrMaxCap)) << address;
            return result.actions;
          },
          {}};
}

/// The end of a party's reading, with what it shows (ignored for a party told to stop).
Step ended(Slot slot, Lines expected, EndReason cause, Error forwardError = {}) {
  return {"end " + slotText(slot),
          [slot, cause, forwardError](PairMachine& m) { return m.partyEnded(slot, cause, forwardError); },
          std::move(expected)};
}

EndReason closedBy(Slot slot) { return endReasonOf(slot, PartyFate::Closed); }

Step created(Lines expected) { return {"created", [](PairMachine& m) { return m.created(); }, std::move(expected)}; }
Step closed(Lines expected) { return {"closed", [](PairMachine& m) { return m.closed(); }, std::move(expected)}; }
Step synced(Lines expected) {
  return {"sync sent", [](PairMachine& m) { return m.syncPacketsSent(); }, std::move(expected)};
}
Step expired(Lines expected) {
  return {"timer expired", [](PairMachine& m) { return m.timerExpired(); }, std::move(expected)};
}
Step stalled(Slot slot, Lines expected) {
  return {"stalled " + slotText(slot),
          [slot](PairMachine& m) { return m.sendStalled(slot, "ERROR: stalled " + slotText(slot)); },
          std::move(expected)};
}

void play(bool joinTimeout, const std::vector<Step>& steps) {
  PairMachine machine("g", joinTimeout);
  for (const Step& step : steps) {
    EXPECT_EQ(describe(step.apply(machine)), step.expected) << "after: " << step.event;
  }
}

const Lines firstJoinedWithTimer{"log First client joined to \"g\"", "cancel timer", "arm join timer First",
                                 "log a: TCP read started.", "start reading First"};
const Lines secondJoined{"log Second client joined to \"g\"", "cancel timer", "send sync packets"};
const Lines syncSent{"log Sampling for \"g\" started.", "start sampling", "start relaying",
                     "log b: TCP read started.", "start reading Second"};

/// created, a joins, b joins, the sync packets are out: a relaying pair.
std::vector<Step> paired() {
  return {created({"arm creation timer"}), join("a", firstJoinedWithTimer), join("b", secondJoined),
          synced(syncSent)};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PairMachine, PairsTwoPartiesAndTurnsAwayTheThird) {
  play(true, paired() + std::vector<Step>{refusedJoin("c")});
}

TEST(PairMachine, WithoutJoinTimeoutNoTimerRuns) {
  play(false, {created({}),
               join("a", {"log First client joined to \"g\"", "log a: TCP read started.", "start reading First"}),
               join("b", {"log Second client joined to \"g\"", "send sync packets"}), synced(syncSent)});
}

TEST(PairMachine, APartyEndingStopsItsPartnerAndTheLastOneRemovesTheGroup) {
  play(true, paired() + std::vector<Step>{
                            ended(Slot::First, {"log First client left.", "stop Second", "log a: TCP read stopped."},
                                  EndReason::FirstReset),
                            // Its own end shows a close, but the pair ended because the first party's connection failed.
                            ended(Slot::Second,
                                  {"log Second client left.", "stop sampling", "remove group",
                                   "log b: TCP read stopped.", "end pair first_reset"},
                                  EndReason::SecondClosed),
                        });
}

TEST(PairMachine, TimeOuts) {
  // No party came: the group goes.
  play(true, {created({"arm creation timer"}),
              expired({"log ERROR: No client joined \"g\", removing group.", "remove group", "end pair no_party"})});
  // No partner came: the waiting party is stopped, and its end removes the group.
  play(true, {created({"arm creation timer"}), join("a", firstJoinedWithTimer),
              expired({"log ERROR: Second client for \"g\" didn't arrive, closing group.", "stop First"}),
              ended(Slot::First,
                    {"log First client left.", "remove group", "log a: TCP read stopped.", "end pair no_partner"},
                    closedBy(Slot::First))});
  // The waiting party left before its time-out: only the line, nobody else is stopped.
  play(true, {created({"arm creation timer"}), join("a", firstJoinedWithTimer),
              ended(Slot::First,
                    {"log First client left.", "remove group", "log a: TCP read stopped.", "end pair first_closed"},
                    closedBy(Slot::First)),
              expired({"log ERROR: Second client for \"g\" didn't arrive, closing group."})});
}

TEST(PairMachine, RefusedGroupArmsNoTimerEvenWhenItsCreationComesAfter) {
  play(true, {closed({}), created({})});
  play(true, {created({"arm creation timer"}), closed({"cancel timer"})});
}

TEST(PairMachine, StalledPartyEndsThePairQuietly) {
  play(true, paired() + std::vector<Step>{
                            stalled(Slot::Second, {"log ERROR: stalled Second", "stop Second"}),
                            stalled(Slot::Second, {}),  // once is enough
                            // Told to stop, its failed write is not told.
                            ended(Slot::Second, {"log Second client left.", "stop First", "log b: TCP read stopped."},
                                  EndReason::SecondReset, Error::withMessage("Broken pipe")),
                            ended(Slot::First,
                                  {"log First client left.", "stop sampling", "remove group",
                                   "log a: TCP read stopped.", "end pair second_stalled"},
                                  closedBy(Slot::First)),
                        });
}

TEST(PairMachine, ForwardErrorOfAPartyThatWasNotStoppedIsTold) {
  play(false, {created({}),
               join("a", {"log First client joined to \"g\"", "log a: TCP read started.", "start reading First"}),
               ended(Slot::First,
                     {"log a: Can't forward: No other party to forward data.", "log First client left.",
                      "remove group", "log a: TCP read stopped.", "end pair first_unpaired"},
                     EndReason::FirstUnpaired, ErrNoOtherParty)});
}

// A party whose partner ended is told to stop and may need a moment to go.
// A joiner meanwhile takes the empty seat, whichever it is, unpaired: no sync
// packet, no relaying, a join time-out of its own; its bytes have nowhere to
// go, and the leaving party's end stops it.
TEST(PairMachine, JoinerBesideALeavingPartyIsNeverPairedWithIt) {
  for (const Slot leaver : {Slot::First, Slot::Second}) {
    const Slot stayer = otherSlot(leaver);
    const std::string seat = slotText(leaver);
    const std::string leaverAddress = leaver == Slot::First ? "a" : "b";
    const std::string stayerAddress = leaver == Slot::First ? "b" : "a";
    PairMachine machine("g", true);
    for (const Step& step : paired()) step.apply(machine);
    EXPECT_EQ(describe(machine.partyEnded(leaver, closedBy(leaver))),
              (Lines{"log " + seat + " client left.", "stop " + slotText(stayer),
                     "log " + leaverAddress + ": TCP read stopped."}));
    auto joined = machine.joined("c");
    ASSERT_FALSE(joined.error);
    EXPECT_EQ(joined.slot, leaver);
    EXPECT_EQ(describe(joined.actions), (Lines{"log " + seat + " client joined to \"g\"", "arm join timer " + seat,
                                               "log c: TCP read started.", "start reading " + seat}));
    EXPECT_FALSE(machine.hasPartner(leaver));
    EXPECT_FALSE(machine.hasPartner(stayer));
    EXPECT_TRUE(machine.joined("d").error.is(ErrMaxCap));
    // The stayer's end stops the joiner; the joiner's end empties the group.
    EXPECT_EQ(describe(machine.partyEnded(stayer, closedBy(stayer))),
              (Lines{"log " + slotText(stayer) + " client left.", "stop " + seat,
                     "log " + stayerAddress + ": TCP read stopped."}));
    // The pair's summary names its own parties and why it ended, not the joiner.
    EXPECT_EQ(describe(machine.partyEnded(leaver, closedBy(leaver))),
              (Lines{"log " + seat + " client left.", "stop sampling", "remove group", "log c: TCP read stopped.",
                     "end pair " + std::string(endReasonName(closedBy(leaver)))}));
    EXPECT_EQ(machine.pairAddress(Slot::First), "a");
    EXPECT_EQ(machine.pairAddress(Slot::Second), "b");
    EXPECT_FALSE(machine.open());
  }
}

TEST(PairMachine, GroupThatEmptiedFillsAgainAsANewPair) {
  PairMachine machine("g", false);
  const std::vector<Step> steps{
      created({}), join("x", {"log First client joined to \"g\"", "log x: TCP read started.", "start reading First"}),
      ended(Slot::First,
            {"log First client left.", "remove group", "log x: TCP read stopped.", "end pair first_closed"},
            closedBy(Slot::First)),
      join("a", {"log First client joined to \"g\"", "log a: TCP read started.", "start reading First"}),
      join("b", {"log Second client joined to \"g\"", "send sync packets"}), synced(syncSent)};
  for (const Step& step : steps) {
    EXPECT_EQ(describe(step.apply(machine)), step.expected) << "after: " << step.event;
  }
  EXPECT_TRUE(machine.open());
  EXPECT_EQ(machine.pairAddress(Slot::First), "a");
  EXPECT_EQ(machine.pairAddress(Slot::Second), "b");
}

TEST(PairMachine, RefusedGroupHasNoPairToEnd) {
  PairMachine machine("g", true);
  machine.closed();
  machine.created();
  EXPECT_FALSE(machine.open());
}

}  // namespace
}  // namespace corvane
