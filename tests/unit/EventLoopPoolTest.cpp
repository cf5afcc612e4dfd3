// The pool's threads: as many as asked (one per core by default), each loop
// run by a thread of its own, new work handed to the loops in turn.
#include "common/EventLoopPool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// The threads that ran one handler posted to each of `work` executors, run
/// by `pool` until the last has run (or 10 s have passed).
template <class Executor>
std::set<std::thread::id> threadsRunning(EventLoopPool& pool, const std::vector<Executor>& work) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::size_t ran = 0;
  for (const Executor& executor : work) {
    asio::post(executor, [&] {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
      if (++ran == work.size()) {
        pool.stop();
      }
    });
  }
  asio::steady_timer watchdog(pool.primary(), 10s);
  watchdog.async_wait([&pool](const boost::system::error_code& error) {
    if (!error) {
      pool.stop();
    }
  });
  pool.run();
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, work.size()) << "the watchdog stopped the pool";
  return seen;
}

TEST(EventLoopPool, RunsEveryLoopOnAThreadOfItsOwn) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    EventLoopPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    EXPECT_EQ(pool.size(), threads);
    // New work reaches every loop, if not in turn: one piece per loop it reached.
    std::vector<SerialExecutor> work;
    for (int pick = 0; pick < 1000 && work.size() < threads; ++pick) {
      const SerialExecutor next = pool.next();
      if (std::find(work.begin(), work.end(), next) == work.end()) {
        work.push_back(next);
      }
    }
    ASSERT_EQ(work.size(), threads);
    EXPECT_TRUE(pool.serverExecutor() == pool.primary().get_executor());
    EXPECT_EQ(threadsRunning(pool, work).size(), threads) << threads << " threads";
  }
}

TEST(EventLoopPool, ServesWithOneThreadPerCoreByDefault) {
  EventLoopPool pool;
  EXPECT_EQ(pool.threads(), std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace corvane
