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

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "http/CreateToken.h"
#include "http/records/Json.h"
#include "http/records/TokenMeta.h"
#include "relay/Client.h"
#include "relay/GroupRegistry.h"
#include "relay/OneToOne.h"
#include "relay/RelayErrors.h"
#include "relay/SyncPacket.h"
#include "relay/TcpRelayConnection.h"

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

/// An in-memory connection: records what is written, and reads end when it is closed.
class FakeConnection final : public RelayConnection {
 public:
  explicit FakeConnection(asio::any_io_executor executor, std::string name)
      : closed_(std::move(executor), asio::steady_timer::time_point::max()), name_(std::move(name)) {}

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(std::span<char>) override {
    co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::pair{asio::error::make_error_code(asio::error::operation_aborted), std::size_t{0}};
  }
  asio::awaitable<boost::system::error_code> writeAll(std::span<const char> bytes) override {
    if (isClosed) co_return asio::error::make_error_code(asio::error::bad_descriptor);
    written->append(bytes.data(), bytes.size());
    co_return boost::system::error_code{};
  }
  void close() override {
    isClosed = true;
    closed_.cancel();
  }
  void cancel() override { closed_.cancel(); }
  asio::awaitable<void> finish(bool) override {
    close();
    co_return;
  }
  [[nodiscard]] const std::string& remoteAddress() const override { return name_; }

  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  bool isClosed = false;

 private:
  asio::steady_timer closed_;
  std::string name_;
};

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
  RelayCore() {
    config.SoftBandwidthLimit = 3 * GroupBandwidth;
    config.PaidUsersAllowed = true;
    config.JoinTimeout = 0s;
    config.SamplesCount = 1;
  }

  std::shared_ptr<OneToOne> group(const std::string& random) {
    return OneToOne::NewOneToOne(registry, context, random);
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
  Config config;
  asio::io_context context;  // outlives the groups the registry holds
  GroupRegistry registry{config};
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

TEST_F(RelayCore, SoftLimitCountsEveryGroupAndPaidFollowsTheFlag) {
  const std::vector<GroupClass> admitted{GroupClass::Paid, GroupClass::Free, GroupClass::Free};
  int index = 0;
  for (const GroupClass groupClass : admitted) {
    auto g = group("g" + std::to_string(index++));
    ASSERT_FALSE(registry.AddGroup(groupClass, g));
  }
  EXPECT_EQ(registry.counts(), (std::pair<std::size_t, std::size_t>{2, 1}));
  // Three groups are declared, the soft limit is three: a free group is refused, a paid one is not.
  auto refused = group("free-over");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Free, refused).is(ErrFreeBandwidthLimitReached));
  EXPECT_EQ(refused->state(), OneToOneState::OneToOneRegistered);
  auto paid = group("paid-on");
  EXPECT_FALSE(registry.AddGroup(GroupClass::Paid, paid));
  config.PaidUsersAllowed = false;
  auto paidOff = group("paid-off");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Paid, paidOff).is(ErrPaidBandwidthLimitReached));
  EXPECT_TRUE(log.contains("ERROR: Free group \"free-over\" cannot be created, soft bandwidth limit (1125000) reached."));
}

TEST_F(RelayCore, RemovalIsByIdentityAndDuplicatesChangeNothing) {
  auto registered = group("same");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, registered));
  auto duplicate = group("same");
  EXPECT_TRUE(registry.AddGroup(GroupClass::Paid, duplicate).is(ErrGroupExists));
  EXPECT_EQ(duplicate->state(), OneToOneState::OneToOneCreated);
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
// group's own loop (where the refusal used to come before the timer was armed).
TEST_F(RelayCore, RefusedGroupsTimerNeverActs) {
  config.JoinTimeout = 10min;  // the registered group's own timer stays far off
  auto registered = group("timed");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, registered));
  config.JoinTimeout = 50ms;
  for (const bool onTheGroupsLoop : {false, true}) {
    std::weak_ptr<OneToOne> refusedGroup;
    const auto createAndRefuse = [&] {
      auto refused = group("timed");
      EXPECT_TRUE(registry.AddGroup(GroupClass::Paid, refused).is(ErrGroupExists));
      refused->Close();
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
    // fires, the group's timer would have fired before it, had Close left it armed.
    run([&]() -> asio::awaitable<void> {
      asio::steady_timer later(context, 100ms);
      co_await later.async_wait(asio::use_awaitable);
    });
    context.poll();  // anything that came due along with our timer
    EXPECT_FALSE(log.contains("ERROR: No client joined \"timed\", removing group.")) << onTheGroupsLoop;
    EXPECT_TRUE(refusedGroup.expired()) << onTheGroupsLoop;
    EXPECT_EQ(registry.GetGroup("timed").value, registered);
  }
}

TEST_F(RelayCore, JoinLeaveAndTheThirdParty) {
  auto g = group("trio");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, g));
  auto first = std::make_unique<FakeConnection>(g->executor(), "first");
  auto second = std::make_unique<FakeConnection>(g->executor(), "second");
  auto third = std::make_unique<FakeConnection>(g->executor(), "third");
  auto firstWritten = first->written;
  auto secondWritten = second->written;
  auto* secondConnection = second.get();
  auto a = Client::NewClient(std::move(first), g);
  auto b = Client::NewClient(std::move(second), g);
  auto c = Client::NewClient(std::move(third), g);
  const Error joinedErrors = run([&]() -> asio::awaitable<Error> {
    Error e1 = co_await g->Join(a);
    Error e2 = co_await g->Join(b);
    Error e3 = co_await g->Join(c);
    co_return e1 ? e1 : e2 ? e2 : e3;
  });
  EXPECT_TRUE(joinedErrors.is(ErrMaxCap));
  EXPECT_EQ(g->state(), OneToOneState::OneToOnePaired);
  EXPECT_EQ(*firstWritten, makeSyncPacket());
  EXPECT_EQ(*secondWritten, makeSyncPacket());

  run([&]() -> asio::awaitable<void> {
    co_await asio::post(g->executor(), asio::use_awaitable);
    g->Leave(*a);
  });
  EXPECT_TRUE(secondConnection->isClosed);
  EXPECT_TRUE(registry.GetGroup("trio").value == g);
  run([&]() -> asio::awaitable<void> {
    co_await asio::post(g->executor(), asio::use_awaitable);
    g->Leave(*b);
  });
  EXPECT_TRUE(registry.GetGroup("trio").error.is(ErrGroupNotExists));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "First client left."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Second client left."), lines.end());
}

// A party whose partner left is told to stop, but its loop may still be
// stuck in a write to that partner. A party that joins meanwhile takes the
// empty slot, whichever it is, and is never paired with the stopped party nor
// sent to: that session has ended.
TEST_F(RelayCore, JoinerIsNeverPairedWithOrRelayedToAStoppedParty) {
  for (const bool leaverWasFirst : {true, false}) {
    const std::string id = leaverWasFirst ? "left-first" : "left-second";
    auto g = group(id);
    ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, g));
    auto leaverConnection = std::make_unique<FakeConnection>(g->executor(), "leaver");
    auto stayerConnection = std::make_unique<FakeConnection>(g->executor(), "stayer");
    auto joinerConnection = std::make_unique<FakeConnection>(g->executor(), "joiner");
    const auto stayerWritten = stayerConnection->written;
    const auto joinerWritten = joinerConnection->written;
    auto leaver = Client::NewClient(std::move(leaverConnection), g);
    auto stayer = Client::NewClient(std::move(stayerConnection), g);
    auto joiner = Client::NewClient(std::move(joinerConnection), g);
    const Error joinError = run([&]() -> asio::awaitable<Error> {
      Error first = co_await g->Join(leaverWasFirst ? leaver : stayer);
      Error second = co_await g->Join(leaverWasFirst ? stayer : leaver);
      co_await asio::post(g->executor(), asio::use_awaitable);
      g->Leave(*leaver);  // stops the stayer, whose loop has not left yet
      Error third = co_await g->Join(joiner);
      co_return first ? first : second ? second : third;
    });
    EXPECT_FALSE(joinError) << id;
    EXPECT_TRUE(stayer->stopped());
    EXPECT_EQ(*stayerWritten, makeSyncPacket()) << id << ": one sync packet, from its own pairing";
    EXPECT_EQ(*joinerWritten, "") << id;
    const Error forwardError = run([&]() -> asio::awaitable<Error> {
      co_await asio::post(g->executor(), asio::use_awaitable);
      co_return co_await g->Forward(*joiner, std::string_view("from the joiner"));
    });
    EXPECT_TRUE(forwardError.is(ErrNoOtherParty)) << id;
    EXPECT_EQ(*stayerWritten, makeSyncPacket()) << id;
    EXPECT_TRUE(log.contains(std::string(leaverWasFirst ? "First" : "Second") + " client joined to \"" + id + "\""));
  }
}

// A party that found the group just before it emptied can still join: the
// group fills and empties a second time without harm.
TEST_F(RelayCore, JoinAfterTheGroupEmptiedFillsAndEmptiesAgain) {
  auto g = group("again");
  ASSERT_FALSE(registry.AddGroup(GroupClass::Paid, g));
  for (int round = 0; round < 2; ++round) {
    auto first = Client::NewClient(std::make_unique<FakeConnection>(g->executor(), "1"), g);
    auto second = Client::NewClient(std::make_unique<FakeConnection>(g->executor(), "2"), g);
    run([&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await g->Join(first));
      EXPECT_FALSE(co_await g->Join(second));
      co_await asio::post(g->executor(), asio::use_awaitable);
      g->Leave(*first);
      g->Leave(*second);
    });
  }
  // The sampling tasks see the group emptied and end.
  const auto stoppedCount = [&] {
    std::size_t stopped = 0;
    for (const auto& line : log.lines()) stopped += line == "Sampling for \"again\" stopped." ? 1 : 0;
    return stopped;
  };
  runUntil([&] { return stoppedCount() >= 2; });
  EXPECT_EQ(stoppedCount(), 2u);
}

TEST_F(RelayCore, SamplingWindowsSwitchPaidAdmission) {
  config.AllowedBandwidth = 100;
  config.SamplesCount = 2;
  GroupRegistry sampled(config);
  sampled.UpdateBytesSent(100);  // a sample equal to the allowed bandwidth counts as reached
  sampled.samplingTick();
  sampled.samplingTick();
  EXPECT_FALSE(config.PaidUsersAllowed);
  sampled.samplingTick();
  sampled.samplingTick();
  EXPECT_TRUE(config.PaidUsersAllowed);
  const auto lines = log.lines();
  const std::vector<std::string> expected{
      "PaidUsersAllowed: true -> false",
      "[100 0] | Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: false",
      "PaidUsersAllowed: false -> true",
      "[0 0] | Free: 0, Paid: 0 | Declared free bandwidth: 0, soft limit: 1125000 | Paid allowed: true",
  };
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected);
}

/// A group whose forwarding side throws, as a failed allocation would: the
/// read loop must still take its exit steps.
class ThrowingGroup final : public Group {
 public:
  explicit ThrowingGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void Close() override {}
  asio::awaitable<Error> Forward(Client&, std::span<const char>) override { co_return Error{}; }
  [[nodiscard]] const std::string& ID() const override { return id_; }
  asio::awaitable<Error> Join(std::shared_ptr<Client>) override { co_return Error{}; }
  void Leave(Client&) override { ++leaves; }
  [[nodiscard]] bool Less(const Group&) const override { return false; }
  [[nodiscard]] asio::any_io_executor executor() const override { return executor_; }
  [[nodiscard]] bool pairing() const override { return false; }
  asio::awaitable<void> pairingDone() override { co_return; }
  Result<std::shared_ptr<Client>> destinationOf(Client&) override { throw std::runtime_error("boom"); }
  void countForwarded(std::uint64_t) override {}

  int leaves = 0;

 private:
  asio::any_io_executor executor_;
  std::string id_ = "throwing";
};

TEST_F(RelayCore, AnExceptionInTheReadLoopStillLeavesTheGroupAndEndsTheConnection) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(context);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto g = std::make_shared<ThrowingGroup>(context.get_executor());
  auto client = Client::NewClient(std::make_unique<TcpRelayConnection>(std::move(accepted)), g);
  const std::string id = client->ID();
  asio::post(context, [client] { client->Start(); });
  asio::write(peer, asio::buffer("x", 1));
  client.reset();  // the loop alone holds it now

  // Runs until the relay ends its side of the connection (at most five seconds).
  peer.non_blocking(true);
  boost::system::error_code readError;
  char byte;
  context.restart();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (readError != asio::error::eof && std::chrono::steady_clock::now() < deadline) {
    context.run_one_for(20ms);
    readError.clear();
    peer.read_some(asio::buffer(&byte, 1), readError);
  }
  EXPECT_EQ(readError, asio::error::eof);
  EXPECT_EQ(g->leaves, 1);
  EXPECT_TRUE(log.contains("ERROR: " + id + ": Read loop failed: boom"));
  EXPECT_TRUE(log.contains(id + ": TCP read stopped."));
}

}  // namespace
}  // namespace corvane
