// The relay's data path under load: bytes relayed in the kernel are counted
// exactly, many pairs spread over the event loops stay intact, and pairs that
// break in the middle of a transfer give back every descriptor.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"

namespace e2e {
namespace {

TEST(DataPath, EveryRelayedByteReachesTheSamples) {
  RunningRelay relay(R"(, "samples_count": 1, "sampling_interval": "1s")");
  Pair pair = makePair(relay, "counted");
  const std::string fromFirst = randomBytes(3 * 1024 * 1024 + 17, 3);
  const std::string fromSecond = randomBytes(1024 * 1024 + 5, 4);
  std::string atSecond;
  std::string atFirst;
  {
    std::jthread sendFirst([&] { pair.first.send(fromFirst); });
    std::jthread sendSecond([&] { pair.second.send(fromSecond); });
    std::jthread receiveSecond([&] { atSecond = pair.second.receiveExactly(fromFirst.size(), 60s); });
    atFirst = pair.first.receiveExactly(fromSecond.size(), 60s);
  }
  ASSERT_TRUE(atSecond == fromFirst);
  ASSERT_TRUE(atFirst == fromSecond);
  // The group reports once a second and the registry samples once a second:
  // while the pair stays up, every byte shows in some sample.
  const std::uint64_t relayed = fromFirst.size() + fromSecond.size();
  relay.process().waitUntil([&](const std::string& output) { return sampledBytes(output) >= relayed; }, 15s);
  EXPECT_EQ(sampledBytes(relay.process().output()), relayed);
}

TEST(DataPath, ManyPairsAtOnceStayIntactAndApart) {
  // One thread per core, one thread for everything, and more threads than cores.
  for (const std::string threads : {"", R"(, "threads": 1)", R"(, "threads": 3)"}) {
    RunningRelay relay(threads);
    constexpr int pairCount = 8;
    std::vector<Pair> pairs;
    for (int i = 0; i < pairCount; ++i) {
      pairs.push_back(makePair(relay, "many" + std::to_string(i)));
    }
    std::vector<std::string> received(2 * pairCount);
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < pairCount; ++i) {
        workers.emplace_back([&, i] { pairs[i].first.send(randomBytes(512 * 1024, 100 + i)); });
        workers.emplace_back([&, i] { pairs[i].second.send(randomBytes(512 * 1024, 200 + i)); });
        workers.emplace_back([&, i] { received[2 * i] = pairs[i].second.receiveExactly(512 * 1024, 60s); });
        workers.emplace_back([&, i] { received[2 * i + 1] = pairs[i].first.receiveExactly(512 * 1024, 60s); });
      }
    }
    for (int i = 0; i < pairCount; ++i) {
      EXPECT_TRUE(received[2 * i] == randomBytes(512 * 1024, 100 + i)) << "pair " << i << threads;
      EXPECT_TRUE(received[2 * i + 1] == randomBytes(512 * 1024, 200 + i)) << "pair " << i << threads;
    }
  }
}

TEST(DataPath, PairsBrokenMidTransferGiveBackEveryDescriptor) {
  RunningRelay relay;
  const int pid = relay.process().pid();
  const auto breakOne = [&](const std::string& random, bool resetReceiver) {
    Pair pair = makePair(relay, random);
    if (resetReceiver) {
      // The receiver reads nothing, so bytes pile up in the relay's pipe and
      // the sender's writes stall; then the receiver vanishes.
      std::jthread sender([&] { pair.first.send(randomBytes(16 * 1024 * 1024, 9)); });
      pair.second.reset();
      EXPECT_TRUE(pair.first.closedByPeerWithin(10s));
    } else {
      // The sender vanishes with bytes still on their way; the receiver then
      // reads what was relayed until the relay closes it.
      pair.first.send(randomBytes(256 * 1024, 9));
      pair.first.reset();
      pair.second.receiveAll(30s);
    }
    EXPECT_TRUE(relay.process().waitForOutput("Group \"" + random + "\" removed."));
  };
  breakOne("warm-up", true);
  const std::size_t baseline = openDescriptors(pid);
  for (int i = 0; i < 10; ++i) {
    breakOne("broken" + std::to_string(i), i % 2 == 0);
  }
  // Each pair held two sockets and up to two pipes; a leak of any of them
  // would add up over ten pairs. Empty pipes kept for reuse may differ by a few.
  EXPECT_LE(openDescriptors(pid), baseline + 4);
}

}  // namespace
}  // namespace e2e
