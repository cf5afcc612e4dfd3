// The accept gate with a listening socket accepted on by several loops, each
// through its own copy of the descriptor: every loop accepts, a pause parks
// every loop's accept loop (connections wait in the backlog), and a resume
// wakes each of them on its own loop.
#include "http/AcceptGate.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "http/ListeningSocket.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t loopCount = 3;

/// Which loop accepted each connection, in the order they were accepted.
class Accepted {
 public:
  void add(std::size_t loop) {
    std::lock_guard lock(mutex_);
    loops_.push_back(loop);
  }
  std::vector<std::size_t> loops() const {
    std::lock_guard lock(mutex_);
    return loops_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> loops_;
};

/// An accept loop as the listener runs one, except that it holds each
/// connection until the peer closes it before it accepts again: while each
/// loop holds one, the next connection can only go to another loop.
asio::awaitable<void> acceptOneAtATime(AcceptGate& gate, tcp::acceptor& acceptor, std::size_t loop,
                                       Accepted& accepted) {
  for (;;) {
    if (gate.paused()) {
      co_await gate.waitWhilePaused(acceptor);
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && gate.paused()) {
      continue;
    }
    if (ec) {
      co_return;
    }
    accepted.add(loop);
    co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  }
}

/// Connections in the listening socket's backlog, not accepted yet.
unsigned backlogOf(tcp::acceptor& acceptor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_unacked;
}

/// A loop whose pending work can be destroyed while what it refers to still exists.
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

class AcceptGateOnSeveralLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < loopCount; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      keepRunning_.push_back(asio::make_work_guard(*loops_.back()));
      acceptors_.push_back(std::make_unique<tcp::acceptor>(*loops_.back()));
    }
    ASSERT_FALSE(ListeningSocket::open(*acceptors_[0], asio::ip::make_address("127.0.0.1"), 0));
    for (std::size_t i = 1; i < loopCount; ++i) {
      ASSERT_FALSE(ListeningSocket::duplicate(*acceptors_[0], *acceptors_[i]));
    }
    for (std::size_t i = 0; i < loopCount; ++i) {
      gate_->attach(*acceptors_[i], acceptors_[i]->get_executor(), ListenerRole::Relay, i == 0);
    }
    for (std::size_t i = 0; i < loopCount; ++i) {
      asio::co_spawn(*loops_[i], acceptOneAtATime(*gate_, *acceptors_[i], i, accepted_), asio::detached);
      threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
  }

  void TearDown() override {
    clients_.clear();
    for (auto& loop : loops_) {
      loop->stop();
    }
    threads_.clear();  // joined
    // The accept loops' frames go while the gate and the acceptors they use are still there.
    for (auto& loop : loops_) {
      loop->shutdown();
    }
  }

  /// Connects `count` clients; each completes its handshake in the backlog.
  void connect(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<tcp::socket>(clientContext_));
      clients_.back()->connect(acceptors_[0]->local_endpoint());
    }
  }

  /// Runs `task` on the primary loop and waits for it, within a bound.
  template <class Task>
  bool onPrimary(Task task) {
    std::future<void> done = asio::co_spawn(*loops_[0], std::move(task), asio::use_future);
    return done.wait_for(10s) == std::future_status::ready;
  }

  bool acceptedCountIs(std::size_t count) {
    return test::eventually([&] { return accepted_.loops().size() >= count; }, 10s) &&
           accepted_.loops().size() == count;
  }

  std::set<std::size_t> loopsOf(std::size_t from, std::size_t to) const {
    const std::vector<std::size_t> loops = accepted_.loops();
    return {loops.begin() + static_cast<std::ptrdiff_t>(from), loops.begin() + static_cast<std::ptrdiff_t>(to)};
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::shared_ptr<AcceptGate> gate_ = std::make_shared<AcceptGate>();
  Accepted accepted_;
  std::vector<std::jthread> threads_;
  asio::io_context clientContext_;
  std::vector<std::unique_ptr<tcp::socket>> clients_;
  const std::set<std::size_t> everyLoop_{0, 1, 2};
};

TEST_F(AcceptGateOnSeveralLoops, EveryLoopAcceptsAPauseParksThemAllAndAResumeWakesEachOne) {
  // Only the listening socket itself is named for a reload, not the loops' copies.
  std::vector<int> listed;
  ASSERT_TRUE(onPrimary([&]() -> asio::awaitable<void> {
    listed = gate_->listening().relay;
    co_return;
  }));
  EXPECT_EQ(listed, std::vector<int>{static_cast<int>(acceptors_[0]->native_handle())});

  connect(loopCount);
  ASSERT_TRUE(acceptedCountIs(loopCount));
  EXPECT_EQ(loopsOf(0, loopCount), everyLoop_);

  clients_.clear();  // each loop lets its connection go and accepts again
  ASSERT_TRUE(onPrimary(gate_->pause()));
  connect(loopCount);
  // Nobody takes them: they stay in the backlog, where a reload's new program would find them.
  EXPECT_TRUE(test::eventually([&] { return backlogOf(*acceptors_[0]) == loopCount; }, 10s))
      << backlogOf(*acceptors_[0]);
  EXPECT_EQ(accepted_.loops().size(), loopCount);

  ASSERT_TRUE(onPrimary([&]() -> asio::awaitable<void> {
    gate_->resume();
    co_return;
  }));
  ASSERT_TRUE(acceptedCountIs(2 * loopCount));
  EXPECT_EQ(loopsOf(loopCount, 2 * loopCount), everyLoop_);
}

TEST_F(AcceptGateOnSeveralLoops, ClosedListenersAcceptNothingMore) {
  ASSERT_TRUE(onPrimary([&]() -> asio::awaitable<void> {
    gate_->closeListeners();
    co_return;
  }));
  for (std::size_t i = 0; i < loopCount; ++i) {
    std::promise<bool> open;
    asio::post(*loops_[i], [&] { open.set_value(acceptors_[i]->is_open()); });
    std::future<bool> result = open.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get()) << "loop " << i;
  }
  EXPECT_TRUE(gate_->paused());
}

}  // namespace
}  // namespace corvane
