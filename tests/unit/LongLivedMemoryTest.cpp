// The memory kept apart for objects that live as long as the event loops.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/LongLivedMemory.h"

namespace corvane {
namespace {

namespace asio = boost::asio;

TEST(LongLivedMemory, HandsOutAlignedBlocksAndCountsThemUntilGivenBack) {
  struct Request {
    std::size_t bytes;
    std::size_t alignment;
  };
  const std::vector<Request> requests = {{1, 1}, {24, 8}, {160, 8}, {176, 16}, {512, 64}, {4096, 16}, {100000, 8}};
  auto& memory = LongLivedMemory::instance();
  const std::size_t before = memory.bytesInUse();
  std::vector<void*> blocks;
  for (const auto& request : requests) {
    void* block = memory.allocate(request.bytes, request.alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % request.alignment, 0U) << request.bytes;
    std::memset(block, 0xA5, request.bytes);
    blocks.push_back(block);
  }
  std::size_t total = 0;
  for (const auto& request : requests) total += request.bytes;
  EXPECT_EQ(memory.bytesInUse(), before + total);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    memory.deallocate(blocks[i], requests[i].bytes, requests[i].alignment);
  }
  EXPECT_EQ(memory.bytesInUse(), before);
}

#if defined(BOOST_ASIO_HAS_EPOLL)
// The reactor's state of every socket a loop registers comes from here, is
// reused for the next socket once closed, and goes back with the loop; if an
// Asio upgrade stopped taking them from here, they would lie on the heap among
// a burst's pairs again.
TEST(LongLivedMemory, HoldsTheReactorStatesOfALoopsSocketsUntilTheLoopEnds) {
  constexpr std::size_t sockets = 200;
  auto& memory = LongLivedMemory::instance();
  const std::size_t before = memory.bytesInUse();
  std::optional<asio::io_context> loop(std::in_place);

  auto openAll = [&] {
    std::vector<asio::ip::tcp::socket> open;
    for (std::size_t i = 0; i < sockets; ++i) {
      open.emplace_back(*loop).open(asio::ip::tcp::v4());
    }
    return open;
  };
  openAll();
  const std::size_t held = memory.bytesInUse();
  EXPECT_GE(held - before, sockets * 64);

  openAll();  // the closed sockets' states are reused
  EXPECT_EQ(memory.bytesInUse(), held);

  loop.reset();
  EXPECT_EQ(memory.bytesInUse(), before);
}

// Each event loop registers its sockets on its own thread, all from the one memory.
TEST(LongLivedMemory, LoopsOnThreadsOfTheirOwnShareIt) {
  constexpr std::size_t loops = 4;
  constexpr std::size_t socketsEach = 100;
  auto& memory = LongLivedMemory::instance();
  const std::size_t before = memory.bytesInUse();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops; ++i) {
    threads.emplace_back([] {
      asio::io_context loop;
      std::vector<asio::ip::tcp::socket> open;
      for (std::size_t s = 0; s < socketsEach; ++s) {
        open.emplace_back(loop).open(asio::ip::tcp::v4());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(memory.bytesInUse(), before);
}
#endif

}  // namespace
}  // namespace corvane
