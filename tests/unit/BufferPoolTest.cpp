// The relay buffers belong to their event loop: a buffer goes back to the
// pool of the loop it came from, whichever thread drops it, and stays there
// after that thread has ended.
#include "relay/BufferPool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>
#include <utility>
#include <vector>

namespace corvane {
namespace {

namespace asio = boost::asio;

TEST(BufferPool, ABufferGoesBackToItsLoopWhicheverThreadDropsIt) {
  asio::io_context loop;
  asio::io_context other;
  BufferPool& pool = BufferPool::of(loop.get_executor());
  ASSERT_EQ(&pool, &BufferPool::of(loop.get_executor()));
  ASSERT_NE(&pool, &BufferPool::of(other.get_executor()));

  BufferPool::Lease lease = pool.take();
  const char* const bytes = lease.bytes().data();
  std::thread([dropped = std::move(lease)] {}).join();
  EXPECT_EQ(pool.spare(), 1U);
  EXPECT_EQ(BufferPool::of(other.get_executor()).spare(), 0U);
  // Taken again, on this thread: the very buffer the ended thread gave back.
  EXPECT_EQ(pool.take().bytes().data(), bytes);
}

TEST(BufferPool, KeepsAtMostItsCacheOfSpareBuffers) {
  asio::io_context loop;
  BufferPool& pool = BufferPool::of(loop.get_executor());
  {
    std::vector<BufferPool::Lease> burst;
    for (std::size_t i = 0; i < BufferPool::maxCached + 3; ++i) {
      burst.push_back(pool.take());
    }
  }
  EXPECT_EQ(pool.spare(), BufferPool::maxCached);
}

}  // namespace
}  // namespace corvane
