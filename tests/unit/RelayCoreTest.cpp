// The relay core without sockets: the sync packet, the registry's admission
// and removal rules, and the group's slots, timers and races.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "common/EventLoopPool.h"
#include "common/Logger.h"
#include "http/CreateToken.h"
#include "http/records/Json.h"
#include "http/records/TokenMeta.h"
#include "relay/Connection.h"
#include "relay/CopyDirection.h"
#include "relay/GroupRegistry.h"
#include "relay/LoopCounters.h"
#include "relay/Pair.h"
#include "relay/RelayErrors.h"
#include "relay/SyncPacket.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Collects log messages (without their header) while alive.
class CapturedLog {
 public:
  CapturedLog() {
    Logger::instance().setSink([this](std::string_view text) {
      std::lock_guard lock(mutex_);
      while (!text.empty()) {  // one call may bring several lines
        const auto length = std::min(text.find('\n') + 1, text.size());  // npos + 1 wraps to 0
        const std::string_view line = text.substr(0, length);
        const auto start = line.find(": ");
        lines_.emplace_back(line.substr(start + 2, line.size() - start - 3));
        text.remove_prefix(length);
      }
    });
  }
  ~CapturedLog() { Logger::instance().setSink({}); }
  /// The messages logged so far, including those still queued in the logger.
  std::vector<std::string> lines() {
    Logger::instance().flush();
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& line : lines()) {
      if (line == text) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// A party over loopback: the relay's side as a connection, and the peer's socket.
struct LoopbackParty {
  std::unique_ptr<Connection> connection;
  asio::ip::tcp::socket peer;
};

LoopbackParty loopbackParty(asio::io_context& context) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(context);
  peer.connect(acceptor.local_endpoint());
  return {std::make_unique<Connection>(acceptor.accept()), std::move(peer)};
}

/// Reads what the peer has been sent until `count` bytes or the end of the
/// stream, at most two seconds; runs the loop meanwhile.
template <class RunUntil>
std::string readFromRelay(asio::ip::tcp::socket& peer, std::size_t count, RunUntil runUntil, bool* ended = nullptr) {
  std::string received;
  peer.non_blocking(true);
  bool eof = false;
  runUntil([&] {
    char chunk[4096];
    boost::system::error_code error;
    const std::size_t n = peer.read_some(asio::buffer(chunk), error);
    received.append(chunk, n);
    eof = eof || error == asio::error::eof || error == asio::error::connection_reset;
    return received.size() >= count || eof;
  });
  if (ended != nullptr) *ended = eof;
  return received;
}

std::shared_ptr<TokenMeta> tokenMeta(const std::string& random, int callerType = 2, int hostType = 2) {
  std::shared_ptr<TokenMeta> meta;
  const std::string json = R"({"token": {"random": ")" + random + R"("}, "caller_subscription": {"type": )" +
                           std::to_string(callerType) + R"(}, "host_subscription": {"type": )" +
                           std::to_string(hostType) + "}}";
  EXPECT_FALSE(UnmarshalJSON(json, meta));
  return meta;
}

class RelayCore : public ::testing::Test {
 protected:
  static AdmissionLimits testLimits(std::chrono::nanoseconds joinTimeout = 0s) {
    return {.softBandwidthLimit = 3 * GroupBandwidth,
            .allowedBandwidth = 100,
            .samplesCount = 1,
            .paidUsersAllowedAtStart = true,
            .joinTimeout = joinTimeout};
  }

  std::shared_ptr<Pair> group(const std::string& random) { return Pair::create(registry, context.get_executor(), random); }

  /// Runs the loop until `line` was logged, at most five seconds.
  bool runUntilLogged(const std::string& line) {
    return runUntil([&] { return log.contains(line); });
  }

  /// Runs the io_context until `done()` holds, at most `timeout`; returns `done()`.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds timeout = 5s) {
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (context.run_one_for(50ms) == 0 && context.stopped()) {
        // Out of work: the state `done` looks for comes from another thread, if at all.
        std::this_thread::sleep_for(1ms);
        context.restart();
      }
    }
    return done();
  }

  /// Runs `body` on the io_context until it finishes. A task still unfinished
  /// after five seconds fails the test (by an exception: the caller's next steps
  /// would need its result) instead of hanging it.
  template <class Body>
  auto run(Body body) {
    auto future = asio::co_spawn(context, body(), asio::use_future);
    if (!runUntil([&] { return future.wait_for(0s) == std::future_status::ready; })) {
      throw std::runtime_error("the task did not finish within five seconds");
    }
    return future.get();  // ready: returns at once
  }

  CapturedLog log;
  asio::io_context context;  // outlives the groups the registry holds
  GroupRegistry registry{testLimits()};
};

TEST(SyncPacket, Layout) {
  EXPECT_EQ(makeSyncPacket(), std::string("\xC0\xFF\xEE\x17\x00\x00\x00", 7));
  EXPECT_EQ(makeSyncPacket("ab"), std::string("\xC0\xFF\xEE\x17\x00\x00\x02" "ab", 9));
  const std::string big(70000, 'x');  // only the low 16 bits of the length are kept
  EXPECT_EQ(makeSyncPacket(big).substr(5, 2), std::string("\x11\x70", 2));
  EXPECT_EQ(makeSyncPacket(big).size(), 70007u);
}

TEST(GroupClass, TheHigherSubscriptionDecidesAndTheHostWinsATie) {
  struct Case {
    int caller;
    int host;
    GroupClass expected;
  };
  const std::vector<Case> cases{{1, 2, GroupClass::Paid}, {1, 1, GroupClass::Free}, {1, 0, GroupClass::Free},
                                {0, 0, GroupClass::Paid}, {3, 1, GroupClass::Paid}};
  for (const Case& c : cases) {
    EXPECT_EQ(groupClassOf(*tokenMeta("t", c.caller, c.host)), c.expected) << c.caller << " " << c.host;
  }
}

/// What admission() tells, for comparing in one expectation.
std::pair<bool, bool> admits(const GroupRegistry& registry) {
  const GroupRegistry::Admission admission = registry.admission();
  return {admission.freeGroups, admission.paidGroups};
}

TEST_F(RelayCore, SoftLimitCountsEveryGroupAndPaidFollowsTheFlag) {
  const std::vector<GroupClass> admitted{GroupClass::Paid, GroupClass::Free, GroupClass::Free};
  int index = 0;
  for (const GroupClass groupClass : admitted) {
    // Each of these fits, and admission() says so before AddGroup does.
    EXPECT_EQ(admits(registry), std::make_pair(true, true)) << index;
    auto g = group("g" + std::to_string(index++));
    ASSERT_FALSE(registry.AddGroup(groupClass, g));
  }
  EXPECT_EQ(admits(registry), std::make_pair(false, true));
  EXPECT_EQ(registry.counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
  // Three groups are declared, the soft limit is three: a free group is refused, a paid one is not.
  auto refused = group("free-over");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Free, refused).is(ErrFreeBandwidthLimitReached));
  EXPECT_TRUE(registry.GetGroup("free-over").error.is(ErrGroupNotExists));
  auto paid = group("paid-on");
  EXPECT_FALSE(registry.AddGroup(GroupClass::Paid, paid));
  // A window whose sample reached the allowed bandwidth switches paid admission off.
  registry.UpdateBytesSent(100);
  registry.samplingTick();
  EXPECT_FALSE(registry.paidUsersAllowed());
  EXPECT_EQ(admits(registry), std::make_pair(false, false));
  auto paidOff = group("paid-off");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Paid, paidOff).is(ErrPaidBandwidthLimitReached));
  EXPECT_EQ(registry.counts(), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_TRUE(log.contains("ERROR: Free group \"free-over\" cannot be created, soft bandwidth limit (1125000) reached."));
}

TEST_F(RelayCore, RemovalIsByIdentityAndDuplicatesChangeNothing) {
  auto registered = group("same");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, registered));
  auto duplicate = group("same");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Paid, duplicate).is(ErrGroupExists));
  registry.RemoveGroup(*duplicate);  // not the registered one: nothing happens
  EXPECT_EQ(registry.GetGroup("same").value, registered);
  EXPECT_FALSE(log.contains("Group \"same\" removed."));
  registry.RemoveGroup(*registered);
  EXPECT_TRUE(registry.GetGroup("same").error.is(ErrGroupNotExists));
  EXPECT_TRUE(log.contains("Group \"same\" removed."));
  EXPECT_TRUE(log.contains("Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: true"));
  registry.RemoveGroup(*registered);  // again: only the summary line, and no wrap below zero
  EXPECT_TRUE(log.lines().back() ==
              "Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: true");
}

// A refused group's creation timer never acts and does not keep the group
// alive, whether the request that made it ran on another thread or on the
// group's own loop (where the refusal comes before the timer is armed).
TEST_F(RelayCore, RefusedGroupsTimerNeverActs) {
  GroupRegistry hurried(testLimits(50ms));  // the refused groups' time-outs
  GroupRegistry patient(testLimits(10min));
  auto registered = Pair::create(patient, context.get_executor(), "timed");
  ASSERT_FALSE(patient.AddGroup(GroupClass::Paid, registered));
  for (const bool onTheGroupsLoop : {false, true}) {
    std::weak_ptr<Pair> refusedGroup;
    const auto createAndRefuse = [&] {
      auto refused = Pair::create(hurried, context.get_executor(), "timed");
      EXPECT_TRUE(patient.AddGroup(GroupClass::Paid, refused).is(ErrGroupExists));
      refused->close();
      refusedGroup = refused;
    };
    if (onTheGroupsLoop) {
      run([&]() -> asio::awaitable<void> {
        createAndRefuse();
        co_return;
      });
    } else {
      createAndRefuse();
    }
    // A timer of our own, armed after the refused group's and due later: once it
    // fires, the group's timer would have fired before it, had close left it armed.
    run([&]() -> asio::awaitable<void> {
      asio::steady_timer later(context, 100ms);
      co_await later.async_wait(asio::use_awaitable);
    });
    context.poll();  // anything that came due along with our timer
    EXPECT_FALSE(log.contains("ERROR: No client joined \"timed\", removing group.")) << onTheGroupsLoop;
    EXPECT_TRUE(refusedGroup.expired()) << onTheGroupsLoop;
    EXPECT_EQ(patient.GetGroup("timed").value, registered);
  }
}

TEST_F(RelayCore, JoinLeaveAndTheThirdParty) {
  auto g = group("trio");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, g));
  LoopbackParty a = loopbackParty(context);
  LoopbackParty b = loopbackParty(context);
  LoopbackParty c = loopbackParty(context);
  const Error joinedErrors = run([&]() -> asio::awaitable<Error> {
    Error e1 = co_await g->join(std::move(a.connection));
    Error e2 = co_await g->join(std::move(b.connection));
    Error e3 = co_await g->join(std::move(c.connection));
    co_return e1 ? e1 : e2 ? e2 : e3;
  });
  EXPECT_TRUE(joinedErrors.is(ErrMaxCap));
  const auto runFor = [&](auto done) { return runUntil(done); };
  EXPECT_EQ(readFromRelay(a.peer, 7, runFor), makeSyncPacket());
  EXPECT_EQ(readFromRelay(b.peer, 7, runFor), makeSyncPacket());
  bool thirdClosed = false;
  EXPECT_EQ(readFromRelay(c.peer, 1, runFor, &thirdClosed), "");
  EXPECT_TRUE(thirdClosed);

  // The pair relays, then the first party leaves: its partner is finished
  // (end of stream after every byte) and the group goes.
  asio::write(a.peer, asio::buffer("hello", 5));
  EXPECT_EQ(readFromRelay(b.peer, 5, runFor), "hello");
  a.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  bool secondEnded = false;
  EXPECT_EQ(readFromRelay(b.peer, 1, runFor, &secondEnded), "");
  EXPECT_TRUE(secondEnded);
  EXPECT_TRUE(runUntilLogged("Group \"trio\" removed."));
  EXPECT_TRUE(registry.GetGroup("trio").error.is(ErrGroupNotExists));
  const auto lines = log.lines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("First client left."), at("Second client left."));
  EXPECT_LT(at("Second client left."), at("Group \"trio\" removed."));
}

// A party that found the group just before it emptied can still join: the
// group fills and empties a second time without harm.
TEST_F(RelayCore, JoinAfterTheGroupEmptiedFillsAndEmptiesAgain) {
  auto g = group("again");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, g));
  const auto stoppedCount = [&] {
    std::size_t stopped = 0;
    for (const auto& line : log.lines()) stopped += line == "Sampling for \"again\" stopped." ? 1 : 0;
    return stopped;
  };
  for (std::size_t round = 1; round <= 2; ++round) {
    LoopbackParty first = loopbackParty(context);
    LoopbackParty second = loopbackParty(context);
    run([&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await g->join(std::move(first.connection)));
      EXPECT_FALSE(co_await g->join(std::move(second.connection)));
    });
    first.peer.close();
    second.peer.close();
    // The sampling task sees the group emptied and ends.
    EXPECT_TRUE(runUntil([&] { return stoppedCount() >= round; })) << round;
  }
  EXPECT_EQ(stoppedCount(), 2u);
}

TEST_F(RelayCore, SamplingWindowsSwitchPaidAdmission) {
  AdmissionLimits limits = testLimits();
  limits.samplesCount = 2;
  GroupRegistry sampled(limits);
  sampled.UpdateBytesSent(100);  // a sample equal to the allowed bandwidth counts as reached
  sampled.samplingTick();
  sampled.samplingTick();
  EXPECT_FALSE(sampled.paidUsersAllowed());
  sampled.samplingTick();
  sampled.samplingTick();
  EXPECT_TRUE(sampled.paidUsersAllowed());
  const auto lines = log.lines();
  const std::vector<std::string> expected{
      "PaidUsersAllowed: true -> false",
      "[100 0] | Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: false",
      "PaidUsersAllowed: false -> true",
      "[0 0] | Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: true",
  };
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);
}

/// A pair whose bookkeeping throws, as a failed allocation would: the
/// direction must still end, once, with a line.
class ThrowingOwner final : public Direction::Owner {
 public:
  std::shared_ptr<void> keepAlive() override { return nullptr; }
  void forwarded(Slot, std::size_t) override { throw std::runtime_error("boom"); }
  void receiverFull(Slot) override {}
  void directionEnded(Slot, const Direction::End&) override { ++ends; }

  int ends = 0;
};

TEST_F(RelayCore, AnExceptionInADirectionStillEndsIt) {
  LoopbackParty from = loopbackParty(context);
  LoopbackParty to = loopbackParty(context);
  ThrowingOwner owner;
  auto direction =
      std::make_shared<CopyDirection>(owner, Slot::First, *from.connection, *to.connection, context.get_executor());
  asio::write(from.peer, asio::buffer("x", 1));
  direction->start();
  EXPECT_TRUE(runUntil([&] { return owner.ends > 0; }));
  context.poll();
  EXPECT_EQ(owner.ends, 1);
  EXPECT_TRUE(log.contains("ERROR: " + from.connection->remoteAddress() + ": Read loop failed: boom"));
}

/// The relay's own loops, each run by a thread of its own; stopped and
/// joined at the end.
class RunningLoops {
 public:
  explicit RunningLoops(std::size_t count) : pool_(count), runner_([this] { pool_.run(); }) {}
  ~RunningLoops() {
    pool_.stop();
    runner_.join();
  }
  asio::io_context& at(std::size_t index) { return pool_.at(index); }

 private:
  EventLoopPool pool_;
  std::thread runner_;
};

/// Reads exactly `count` bytes from a peer of a pair on other threads, at
/// most two seconds; less when the stream ended or the time ran out.
std::string readFromPeer(asio::ip::tcp::socket& peer, std::size_t count) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  peer.non_blocking(true);
  while (received.size() < count) {
    char chunk[256];
    boost::system::error_code error;
    const std::size_t n = peer.read_some(asio::buffer(chunk, std::min(sizeof chunk, count - received.size())), error);
    received.append(chunk, n);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((error && error != asio::error::would_block) || left.count() <= 0) break;
    if (error) {
      pollfd readable{peer.native_handle(), POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
    }
  }
  return received;
}

/// Joins `connection`'s party from the loop its connection lives on, as a
/// session there does.
std::future<Error> joinFromItsLoop(asio::io_context& loop, const std::shared_ptr<Pair>& group,
                                   std::unique_ptr<Connection> connection) {
  return asio::co_spawn(loop, group->join(std::move(connection)), asio::use_future);
}

/// Made on one loop, its first party on a second and its partner on a third:
/// the group goes to its first party's loop, the pair relays both ways and
/// logs its lines in order, and the creation time-out left on the loop that
/// made it lets go of the group.
TEST(PairAcrossLoops, RelaysAndLogsInOrderOnItsFirstPartysLoop) {
  CapturedLog log;
  // Before the loops: their threads are joined before the registry goes.
  GroupRegistry registry({.softBandwidthLimit = 3 * GroupBandwidth, .allowedBandwidth = 100, .samplesCount = 1,
                          .paidUsersAllowedAtStart = true, .joinTimeout = 10min});
  RunningLoops loops(3);
  asio::io_context& home = loops.at(0);
  asio::io_context& firstLoop = loops.at(1);
  asio::io_context& secondLoop = loops.at(2);
  std::weak_ptr<Pair> made;
  {
    auto group = Pair::create(registry, home.get_executor(), "spread");
    made = group;
    ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, group));
  }
  LoopbackParty first = loopbackParty(firstLoop);
  LoopbackParty second = loopbackParty(secondLoop);
  const std::string firstAddress = first.connection->remoteAddress();
  const std::string secondAddress = second.connection->remoteAddress();
  auto group = registry.GetGroup("spread").value;
  ASSERT_TRUE(group);
  ASSERT_FALSE(joinFromItsLoop(firstLoop, group, std::move(first.connection)).get());
  ASSERT_FALSE(joinFromItsLoop(secondLoop, group, std::move(second.connection)).get());
  group.reset();
  EXPECT_EQ(readFromPeer(first.peer, 7), makeSyncPacket());
  EXPECT_EQ(readFromPeer(second.peer, 7), makeSyncPacket());

  const std::string there(3000, 'a');
  const std::string back = "from the second party";
  asio::write(first.peer, asio::buffer(there));
  asio::write(second.peer, asio::buffer(back));
  EXPECT_EQ(readFromPeer(second.peer, there.size()), there);
  EXPECT_EQ(readFromPeer(first.peer, back.size()), back);
  // Relaying, the pair counts on its first party's loop.
  EXPECT_EQ(LoopCounters::of(firstLoop).totals().pairsActive, 1);
  EXPECT_EQ(LoopCounters::of(home).totals().pairsActive + LoopCounters::of(secondLoop).totals().pairsActive, 0);
  first.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(readFromPeer(second.peer, 1), "");  // ended after every byte
  second.peer.close();

  // With the group removed only the creation time-out could still hold it:
  // the loop that made it dropped it at the first join.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!made.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(made.expired());
  const std::vector<std::string> lines = log.lines();
  std::vector<std::string> pairLines;
  const std::vector<std::string> expected{
      "First client joined to \"spread\"",
      firstAddress + ": TCP read started.",
      "Second client joined to \"spread\"",
      "Sampling for \"spread\" started.",
      secondAddress + ": TCP read started.",
      "First client left.",
      "Second client left.",
      "Group \"spread\" removed.",
  };
  for (const auto& line : lines) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) pairLines.push_back(line);
  }
  // The first party's reading stops as its input ends; which "TCP read
  // stopped." comes first depends on the two ends' timing, so only these count.
  EXPECT_EQ(pairLines, expected);
}

/// Both parties of many groups arrive at once, each from a loop of its own:
/// whichever binds its group, every pair relays its own bytes intact.
TEST(PairAcrossLoops, PartiesArrivingAtOnceFromTwoLoopsPairIntact) {
  CapturedLog log;
  // Before the loops: their threads are joined before the registry goes.
  GroupRegistry registry({.softBandwidthLimit = 100 * GroupBandwidth, .allowedBandwidth = 100, .samplesCount = 1,
                          .paidUsersAllowedAtStart = true, .joinTimeout = 10min});
  RunningLoops loops(3);
  constexpr std::size_t groups = 24;
  std::vector<LoopbackParty> callers;
  std::vector<LoopbackParty> hosts;
  std::vector<std::future<Error>> joins;
  callers.reserve(groups);
  hosts.reserve(groups);
  for (std::size_t index = 0; index < groups; ++index) {
    const std::string id = "at-once-" + std::to_string(index);
    auto group = Pair::create(registry, loops.at(0).get_executor(), id);
    ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, group));
    callers.push_back(loopbackParty(loops.at(1)));
    hosts.push_back(loopbackParty(loops.at(2)));
    joins.push_back(joinFromItsLoop(loops.at(1), group, std::move(callers.back().connection)));
    joins.push_back(joinFromItsLoop(loops.at(2), group, std::move(hosts.back().connection)));
  }
  for (auto& join : joins) {
    ASSERT_EQ(join.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(join.get());
  }
  for (std::size_t index = 0; index < groups; ++index) {
    EXPECT_EQ(readFromPeer(callers[index].peer, 7), makeSyncPacket()) << index;
    EXPECT_EQ(readFromPeer(hosts[index].peer, 7), makeSyncPacket()) << index;
    const std::string mine = "caller " + std::to_string(index);
    const std::string theirs = "host " + std::to_string(index);
    asio::write(callers[index].peer, asio::buffer(mine));
    asio::write(hosts[index].peer, asio::buffer(theirs));
    EXPECT_EQ(readFromPeer(hosts[index].peer, mine.size()), mine) << index;
    EXPECT_EQ(readFromPeer(callers[index].peer, theirs.size()), theirs) << index;
  }
  std::int64_t active = 0;
  for (std::size_t index = 0; index < 3; ++index) active += LoopCounters::of(loops.at(index)).totals().pairsActive;
  EXPECT_EQ(active, static_cast<std::int64_t>(groups));
  for (std::size_t index = 0; index < groups; ++index) {
    callers[index].peer.close();
    hosts[index].peer.close();
  }
  // Every pair ends with its peers, on its own loop, before the loops go.
  EXPECT_TRUE(test::eventually([&] { return registry.size() == 0; }, 10s)) << registry.size();
}

}  // namespace
}  // namespace corvane
