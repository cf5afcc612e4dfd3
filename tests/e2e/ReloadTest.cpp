// The reload on SIGHUP: a configuration, key pair or program that is wrong is
// refused and the relay serves on; otherwise the relay becomes the program now
// on disk in the same process, keeps its listening socket (no connection is
// refused meanwhile) and its registered groups with their time-outs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Eventually.h"
#include "Loopback.h"
#include "Pairing.h"
#include "RunningRelay.h"
#include "ShellCommand.h"

namespace e2e {
namespace {

// Only sends the signal and returns before the reload has begun, so callers wait for a log line
// afterwards. The pid stays valid over several reloads because the new program runs in the same
// process. A failed ASSERT leaves this helper only, not the calling test.
void hangUp(RunningRelay& relay) { ASSERT_EQ(::kill(relay.process().pid(), SIGHUP), 0); }

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t countOf(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

/// True once `text` shows `count` times in the relay's output.
bool waitForCount(RunningRelay& relay, const std::string& text, std::size_t count) {
  // The output grows over the relay's whole life, so the count is cumulative: to see the third
  // reload, a caller asks for three. More matches than asked for also pass, which is why tests
  // that need an exact number call countOf themselves.
  return relay.process().waitUntil([&](const std::string& output) { return countOf(output, text) >= count; });
}

// The group must already be registered and have both seats free. Waiting for the first join before
// the second connects fixes which party is which, and the sync packets are taken off before the
// payload is compared.
void expectPairs(RunningRelay& relay, const std::string& random) {
  Connection first = joinParty(relay.port(), random);
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"" + random + "\""));
  Connection second = joinParty(relay.port(), random);
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);
  const std::string bytes = randomBytes(50000, 7);
  ASSERT_TRUE(first.send(bytes));
  EXPECT_EQ(second.receiveExactly(bytes.size()), bytes);
}

/// One connection test, connecting once: a refused connection is a failure,
/// not a reason to try again. Bounded by `timeout` for the whole exchange.
bool connectionTestAnswered(int port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // With "Connection: close" the server ends the stream after its reply, so the read loop below
    // finishes on the end of the stream and need not parse a length.
    const std::string request = "GET /connectionTest HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
    std::string reply;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test program. A partial send counts as not answered.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      pollfd readable{fd, POLLIN, 0};
      char chunk[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions of a millisecond: with 0.4 ms left it gives 0, and poll would
        // return at once as if timed out. Adding one lets it wait out the rest.
        if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) {
          break;
        }
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is the normal end of the reply and a negative count is an error. Both only leave
        // the loop, and the text gathered so far decides the result.
        if (count <= 0) {
          break;
        }
        reply.append(chunk, static_cast<std::size_t>(count));
      }
    }
    answered = reply.starts_with("HTTP/1.1 200 OK");
  }
  ::close(fd);
  return answered;
}

TEST(Reload, WhatIsWrongIsRefusedAndTheRelayServesOn) {
  RunningRelay relay;
  // The base keeps the settings valid and the port the relay already has, so the one value a case
  // adds is the sole reason for its refusal.
  const std::string base = R"("max_bandwidth": 800000000, "allowed_bandwidth": "80%", "port": )" +
                           std::to_string(relay.port());
  struct Case {
    const char* what;
    std::string file;
    // An expected text without a line break at its end is a beginning only; the details after it
    // come from a parser or the system.
    std::string line;
  };
  const Case cases[] = {
      {"syntax", "{ \"port\": ", "Reload refused: "},
      {"invalid value", "{" + base + R"(, "samples_count": 0})", "Reload refused: Invalid samples count.\n"},
      {"allowed bandwidth that is no number (a start would exit)",
       R"({"max_bandwidth": 800000000, "allowed_bandwidth": "lots", "port": )" + std::to_string(relay.port()) + "}",
       "Reload refused: Can't parse allowed bandwidth \"lots\", error: "},
      {"another port", R"({"max_bandwidth": 800000000, "allowed_bandwidth": "80%", "port": 1})",
       "Reload refused: the port cannot change on a reload (" + std::to_string(relay.port()) + " -> 1); restart the relay.\n"},
      {"addresses to listen on", "{" + base + R"(, "bind": ["127.0.0.1"]})",
       "Reload refused: bind cannot change on a reload ([] -> [127.0.0.1]); restart the relay.\n"},
      {"a metrics port", "{" + base + R"(, "metrics_bind": "127.0.0.1:9100"})",
       "Reload refused: metrics_bind cannot change on a reload (\"\" -> \"127.0.0.1:9100\"); restart the relay.\n"},
      {"a cipher list OpenSSL refuses", "{" + base + R"(, "tls_ciphers": "NO-SUCH-CIPHER"})",
       "Reload refused: Invalid tls_ciphers: OpenSSL refuses \"NO-SUCH-CIPHER\": no cipher match.\n"},
      {"key pair that cannot be read", "{" + base + R"(, "tlsEnabled": true, "cert": "/nonexistent/cert.pem", "key": "/nonexistent/key.pem"})",
       "Reload refused: open /nonexistent/cert.pem: "},
  };
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The signal therefore finds the new content complete.
    std::ofstream(relay.configPath(), std::ios::trunc) << c.file;
    hangUp(relay);
    // The log keeps the lines of earlier cases, so the nth case has to wait for the nth signal
    // line and the nth refusal, or it would be satisfied by an old one.
    ++refusals;
    ASSERT_TRUE(waitForCount(relay, "Signal received: hangup\n", refusals)) << relay.process().output();
    ASSERT_TRUE(waitForCount(relay, "Reload refused: ", refusals)) << relay.process().output();
    EXPECT_NE(relay.process().output().find(c.line), std::string::npos) << relay.process().output();
    EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");
  }
  EXPECT_EQ(postToken(relay, "after").statusLine, "HTTP/1.1 200 OK");
  // Each program prints its configuration once when it starts, so a single "Config:" after all the
  // cases proves that no new program took over.
  EXPECT_EQ(countOf(relay.process().output(), "Config:"), 1U);
}

TEST(Reload, TheListenerAndTheGroupsAreHandedOverInTheSameProcess) {
  // The long join_timeout keeps both groups registered for the whole test, even if the reload is
  // slow.
  RunningRelay relay(R"(, "join_timeout": "60s")");
  ASSERT_EQ(postToken(relay, "paid").statusLine, "HTTP/1.1 200 OK");
  ASSERT_EQ(postToken(relay, "free", 1, 1).statusLine, "HTTP/1.1 200 OK");

  // A client connecting over and over, once per attempt, through the reload.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::thread client([&] {
    // The client has a time limit of its own besides the flag, so the thread ends even when nobody
    // sets done.
    const auto giveUpAt = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < giveUpAt) {
      (connectionTestAnswered(relay.port(), 15s) ? answered : failed)++;
    }
  });
  hangUp(relay);
  // The process named here is the relay's own pid, because exec replaces the program and keeps the
  // process.
  const std::string tookOver =
      "Took over: 2 groups, 0 waiting parties, 0 pairs from process " + std::to_string(relay.process().pid()) + ".\n";
  // The result is stored and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, and destroying a joinable std::thread terminates the test program.
  const bool reloaded = relay.process().waitForOutput(tookOver);
  // This is the mark for answers that come after the takeover. With 40 answers here, the loop
  // below goes on until it has seen 43, unless a request fails or 10 seconds pass.
  const int answeredBefore = answered;
  // A few answers from the new program, then the client stops.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       answered <= answeredBefore + 2 && failed == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  client.join();
  ASSERT_TRUE(reloaded) << relay.process().output();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, answeredBefore);

  const std::string output = relay.process().output();
  // One configuration comes from the old program and one from the new, so exactly one reload has
  // happened.
  EXPECT_EQ(countOf(output, "Config:"), 2U);
  EXPECT_LT(output.find("Signal received: hangup"), output.find(tookOver));
  // Registered as before the reload: a second post of the same token is a duplicate.
  EXPECT_EQ(postToken(relay, "free", 1, 1).statusLine, "HTTP/1.1 400 Bad Request");
  // Pairing needs a registered group with free seats, so this shows that both groups came across
  // in working order and not just as a number in the log.
  expectPairs(relay, "paid");
  expectPairs(relay, "free");
}

TEST(Reload, EveryListeningSocketIsHandedOver) {
  const int metricsPort = freePort();
  RunningRelay relay(R"(, "bind": ["127.0.0.1", "::1"], "metrics_bind": "127.0.0.1:)" + std::to_string(metricsPort) +
                     "\"");
  // The same text is expected from both programs, so the old and the new one must report the same
  // addresses in the same order.
  const std::string listening = "Listening on 127.0.0.1:" + std::to_string(relay.port()) + ", [::1]:" +
                                std::to_string(relay.port()) + "; /relayMetrics on 127.0.0.1:" +
                                std::to_string(metricsPort) + ".\n";
  ASSERT_TRUE(relay.process().waitForOutput(listening)) << relay.process().output();
  // An inode identifies the socket itself, not its address. A socket closed and bound again to the
  // same port would show another inode, which is what the comparison after the reload detects.
  const std::set<std::string> relaySockets = listeningInodes(relay.port());
  const std::set<std::string> metricsSockets = listeningInodes(metricsPort);
  ASSERT_EQ(relaySockets.size(), 2U);
  ASSERT_EQ(metricsSockets.size(), 1U);
  hangUp(relay);
  ASSERT_TRUE(relay.process().waitForOutput("Took over: ")) << relay.process().output();
  ASSERT_TRUE(waitForCount(relay, listening, 2)) << relay.process().output();
  // The very sockets that listened before, none bound anew.
  EXPECT_EQ(listeningInodes(relay.port()), relaySockets);
  EXPECT_EQ(listeningInodes(metricsPort), metricsSockets);
  EXPECT_EQ(httpStatusAt("127.0.0.1", relay.port(), "/connectionTest"), "200");
  EXPECT_EQ(httpStatusAt("[::1]", relay.port(), "/connectionTest"), "200");
  EXPECT_EQ(httpStatusAt("127.0.0.1", metricsPort, "/relayMetrics"), "200");
  // With metrics_bind set, the metrics are served on their own port only, and this must hold in
  // the new program too.
  EXPECT_EQ(httpStatusAt("127.0.0.1", relay.port(), "/relayMetrics"), "404");
}

TEST(Reload, AGroupsCreationTimeOutRunsOnInTheNewProgram) {
  RunningRelay relay(R"(, "join_timeout": "2s")");
  ASSERT_EQ(postToken(relay, "nobody").statusLine, "HTTP/1.1 200 OK");
  hangUp(relay);
  // The count of one group shows that the time-out had not yet run out at the hand-over, so the
  // removal awaited next is the new program's work. If the timer were lost on the way, that line
  // would not come.
  ASSERT_TRUE(relay.process().waitForOutput("Took over: 1 groups,"));
  EXPECT_TRUE(relay.process().waitForOutput("ERROR: No client joined \"nobody\", removing group.", 10s));
}

TEST(Reload, AWaitingPartyPairsWithAPartnerThatJoinsAfter) {
  RunningRelay relay(R"(, "join_timeout": "60s")");
  ASSERT_EQ(postToken(relay, "seated").statusLine, "HTTP/1.1 200 OK");
  Connection first = joinParty(relay.port(), "seated");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"seated\""));
  hangUp(relay);
  ASSERT_TRUE(relay.process().waitForOutput("Took over: 1 groups, 1 waiting parties, 0 pairs from process " +
                                            std::to_string(relay.process().pid()) + ".\n"))
      << relay.process().output();
  Connection second = joinParty(relay.port(), "seated");
  // The first party connected to the old program and gets its sync packet from the new one, over a
  // connection that was not closed in between.
  ASSERT_EQ(first.receiveExactly(7), syncPacket);
  ASSERT_EQ(second.receiveExactly(7), syncPacket);
  const std::string bytes = randomBytes(100000, 3);
  ASSERT_TRUE(second.send(bytes));
  EXPECT_EQ(first.receiveExactly(bytes.size()), bytes);
  ASSERT_TRUE(first.send(bytes));
  EXPECT_EQ(second.receiveExactly(bytes.size()), bytes);
}

/// Numbered chunks from one party to the other, sent without pause until
/// `finish`; the receiving side checks that every byte arrives once and in
/// order. A chunk is read only once it was fully sent, so the check never
/// waits for bytes that will not come.
class ChunkStream {
 public:
  static constexpr std::size_t chunkSize = 64 * 1024;

  // Both connections are used by reference from the threads, so they have to outlive the stream.
  // The tests declare the pair outside the block that holds the streams.
  ChunkStream(Connection& from, Connection& to, unsigned seed)
      : seed_(seed), sender_([this, &from] { send(from); }), receiver_([this, &to] { receive(to); }) {}

  /// Stops sending; true once every chunk sent has arrived intact.
  bool finish(std::chrono::milliseconds timeout = 60s) {
    // The flag is read between chunks only, so the sender completes the chunk it is on and the
    // stream ends on a chunk border. Call this once: joining a second time would throw.
    stop_ = true;
    sender_.join();
    std::unique_lock lock(mutex_);
    // After the join no more chunks are added, so the wait is for the receiver to catch up. A
    // failure on either side also ends the wait, which then returns false without using up the
    // time-out.
    return changed_.wait_for(lock, timeout, [&] { return (received_ == sent_ && !sending_) || broken_; }) &&
           !broken_;
  }
  [[nodiscard]] std::uint64_t bytesSent() const {
    std::lock_guard lock(mutex_);
    // Counts chunks that were handed over whole, not those that arrived: a sent_ of 3 gives 196608
    // bytes.
    return sent_ * chunkSize;
  }
  [[nodiscard]] std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  std::string chunk(std::uint64_t index) const {
    std::string bytes(chunkSize, '\0');
    // Both sides compute a chunk from its index and the seed, so nothing has to be stored for the
    // comparison. With index 1 and seed 1, position 300 gives 7 + 3900 + 1 + 1 = 3909, whose low
    // byte is 69.
    for (std::size_t at = 0; at < chunkSize; ++at) {
      bytes[at] = static_cast<char>((index * 7 + at * 13 + seed_ + at / 251) & 0xff);
    }
    // The pattern alone repeats every 256 chunks, as index * 7 is cut to one byte. Writing the
    // whole index over the first eight bytes keeps chunk 0 and chunk 256 apart.
    std::memcpy(bytes.data(), &index, sizeof index);
    return bytes;
  }
  void send(Connection& from) {
    for (std::uint64_t index = 0; !stop_; ++index) {
      if (!from.send(chunk(index), 30s)) {
        fail("send failed at chunk " + std::to_string(index));
        break;
      }
      // The count rises after the send, not before, since the receiver takes it as leave to read a
      // whole chunk.
      std::lock_guard lock(mutex_);
      ++sent_;
      changed_.notify_all();
    }
    // Reached after a stop as well as after a failed send. Clearing sending_ wakes a receiver that
    // has caught up and would otherwise wait for a chunk that never comes.
    std::lock_guard lock(mutex_);
    sending_ = false;
    changed_.notify_all();
  }
  void receive(Connection& to) {
    for (std::uint64_t index = 0;; ++index) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sent_ > index || !sending_ || broken_; });
        // Chunks that are already sent are still read after the sender has ended; the loop returns
        // only when none is left or the stream is broken.
        if (sent_ <= index || broken_) {
          return;
        }
      }
      // A time-out or a closed connection gives fewer bytes than a chunk, so this one comparison
      // covers loss, damage and wrong order.
      if (to.receiveExactly(chunkSize, 30s) != chunk(index)) {
        fail("chunk " + std::to_string(index) + " arrived damaged, short or out of order");
        return;
      }
      std::lock_guard lock(mutex_);
      ++received_;
      changed_.notify_all();
    }
  }
  // Takes the mutex itself, so it must be called without holding it. The first message is kept
  // because a failure on one side can cause another on the other side.
  void fail(std::string what) {
    std::lock_guard lock(mutex_);
    if (!broken_) {
      failure_ = std::move(what);
    }
    broken_ = true;
    changed_.notify_all();
  }

  const unsigned seed_;
  std::atomic<bool> stop_{false};
  // Guards the two counts, both flags and the message below. stop_ is atomic instead, as the
  // sender reads it without the lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool sending_ = true;
  bool broken_ = false;
  std::string failure_;
  // The threads are declared last because members are initialised in this order: they start
  // running at once and use everything above them.
  std::jthread sender_;
  std::jthread receiver_;
};

TEST(Reload, APairRelaysBothWaysThroughThreeReloadsWithoutALostByte) {
  RunningRelay relay(R"(, "join_timeout": "60s", "samples_count": 1, "sampling_interval": "200ms")");
  Pair pair = makePair(relay, "streaming");
  std::uint64_t sentByFirst = 0;
  std::uint64_t sentBySecond = 0;
  {
    ChunkStream forth(pair.first, pair.second, 1);
    ChunkStream back(pair.second, pair.first, 2);
    // The pid does not change, so all three reloads print this same line and only its count tells
    // them apart.
    const std::string tookOver = "Took over: 1 groups, 0 waiting parties, 1 pairs from process " +
                                 std::to_string(relay.process().pid()) + ".\n";
    for (std::size_t reload = 1; reload <= 3; ++reload) {
      SCOPED_TRACE(reload);
      // Bytes flow before each reload: some are in the relay when it freezes.
      const std::uint64_t before = forth.bytesSent() + back.bytesSent();
      // Four MiB are 64 chunks, counted over both directions together. Each round measures from a
      // fresh starting value, so traffic must have resumed after the reload before.
      ASSERT_TRUE(corvane::test::eventually([&] { return forth.bytesSent() + back.bytesSent() > before + (4 << 20); },
                                            30s));
      hangUp(relay);
      ASSERT_TRUE(waitForCount(relay, tookOver, reload)) << relay.process().output();
    }
    ASSERT_TRUE(forth.finish()) << forth.failure();
    ASSERT_TRUE(back.finish()) << back.failure();
    sentByFirst = forth.bytesSent();
    sentBySecond = back.bytesSent();
  }
  const std::string output = relay.process().output();
  EXPECT_EQ(countOf(output, "Config:"), 4U);
  // The pair is carried over and not started again, so its sampling is announced once although
  // four programs ran.
  EXPECT_EQ(countOf(output, "Sampling for \"streaming\" started."), 1U);
  // Every byte was sampled once, across the four programs.
  EXPECT_TRUE(relay.process().waitUntil(
      [&](const std::string& log) { return sampledBytes(log) >= sentByFirst + sentBySecond; }, 15s));
  // The wait above accepts any total that is large enough; this equality also rules out bytes that
  // were sampled twice around a reload.
  EXPECT_EQ(sampledBytes(relay.process().output()), sentByFirst + sentBySecond);
  // The summary counts from the pair's start in the first program.
  const std::string parties = " first=" + relayName(pair.first) + " first_sent=" + std::to_string(sentByFirst) +
                              " second=" + relayName(pair.second) + " second_sent=" + std::to_string(sentBySecond);
  // By now all chunks have arrived and are sampled, so the totals in the summary are final. The
  // reset, in place of an orderly close, is what gives the reason first_reset.
  pair.first.reset();
  EXPECT_TRUE(relay.process().waitForOutput("Pair \"streaming\" ended: reason=first_reset duration="));
  EXPECT_TRUE(relay.process().waitForOutput(parties + "\n")) << parties << "\n" << relay.process().output();
}

/// A program that passes its check and then cannot be executed: the exec
/// itself fails, after everything was held still for the hand-over.
TEST(Reload, AnExecThatFailsResumesEverythingTheRelayHeld) {
  TempDir bin;
  const std::string program = bin.path() + "/corvane-relay";
  // The relay runs from a copy, so the test can replace its program file without touching the
  // binary that other tests use.
  std::filesystem::copy_file(RELAY_BINARY, program);
  RunningRelay relay(R"(, "join_timeout": "60s")", "5s", program);
  ASSERT_EQ(postToken(relay, "waiting").statusLine, "HTTP/1.1 200 OK");
  Connection waiting = joinParty(relay.port(), "waiting");
  ASSERT_TRUE(relay.process().waitForOutput("First client joined to \"waiting\""));
  Pair pair = makePair(relay, "flowing");

  // The script runs the real program with the same arguments and passes on its exit status, so the
  // check succeeds. Before it exits it removes its own execute permission, and the execve that
  // follows fails with "Permission denied".
  const std::string selfDisabling = bin.write(
      "check-then-fail", "#!/bin/sh\n'" + std::string(RELAY_BINARY) + "' \"$@\"\nstatus=$?\nchmod a-x \"$0\"\nexit $status\n");
  std::filesystem::permissions(selfDisabling, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // Renaming swaps the directory entry in one step, and the running relay keeps the file it was
  // started from. Writing into a program file that is being executed would be refused by the
  // system.
  std::filesystem::rename(selfDisabling, program);
  {
    ChunkStream forth(pair.first, pair.second, 3);
    ChunkStream back(pair.second, pair.first, 4);
    ASSERT_TRUE(corvane::test::eventually([&] { return forth.bytesSent() > (2 << 20); }, 30s));
    hangUp(relay);
    ASSERT_TRUE(relay.process().waitForOutput("Reload failed: execve " + program + ": Permission denied\n"))
        << relay.process().output();
    ASSERT_TRUE(relay.process().waitForOutput("Reloading: handing over 2 groups, 1 waiting parties, 1 pairs to "));
    // Measured after the failure is logged, so the further 2 MiB, or 32 chunks, can only flow if
    // the relay took up the pair again.
    const std::uint64_t after = forth.bytesSent();
    ASSERT_TRUE(corvane::test::eventually([&] { return forth.bytesSent() > after + (2 << 20); }, 30s));
    EXPECT_TRUE(forth.finish()) << forth.failure();
    EXPECT_TRUE(back.finish()) << back.failure();
  }
  // The party seated before the failed reload must still hold its place, so a partner joining now
  // completes the group.
  Connection second = joinParty(relay.port(), "waiting");
  EXPECT_EQ(waiting.receiveExactly(7), syncPacket);
  EXPECT_EQ(second.receiveExactly(7), syncPacket);
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(countOf(relay.process().output(), "Config:"), 1U);
}

// A signal that reaches the new program before it can answer it (the first
// milliseconds after the exec) must wait, not end the relay.
TEST(Reload, HangupsInQuickSuccessionNeverEndTheRelay) {
  RunningRelay relay(R"(, "join_timeout": "60s")");
  ASSERT_EQ(postToken(relay, "steady").statusLine, "HTTP/1.1 200 OK");
  const auto giveUpAt = std::chrono::steady_clock::now() + 60s;
  // Signals of one kind do not queue while one is pending, so several hangups can lead to one
  // reload. The loop therefore counts takeovers and not signals sent.
  while (countOf(relay.process().output(), "Took over: 1 groups") < 3 && std::chrono::steady_clock::now() < giveUpAt) {
    // WNOWAIT looks at the child without reaping it, so its exit status can still be collected
    // later. With WNOHANG the call also returns 0 when nothing has ended; si_pid then stays 0,
    // which is why the struct starts zeroed.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(relay.process().pid()), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    ASSERT_EQ(ended.si_pid, 0) << "the relay ended\n" << relay.process().output();
    ASSERT_EQ(::kill(relay.process().pid(), SIGHUP), 0) << relay.process().output();
    // Paces the signals; each wait ends early once the relay has said more.
    relay.process().waitUntil([](const std::string&) { return false; }, 2ms);
  }
  // The loop also ends when its time is up, so the number of takeovers has to be checked once more
  // here.
  ASSERT_GE(countOf(relay.process().output(), "Took over: 1 groups"), 3U) << relay.process().output();
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");
  expectPairs(relay, "steady");
}

// The reloading relay names the format of the state it hands over to the
// check run; a program that could not read it fails the check, so the reload
// is refused instead of ending in a program that cannot take over.
TEST(Reload, TheCheckRunRefusesAStateFormatItCannotRead) {
  RunningRelay relay;
  int status = -1;
  const std::string check = std::string(RELAY_BINARY) + " --check-config --config " + relay.configPath() + " 2>&1";
  // The assignment in front of the command sets the variable for this one run only, in the way the
  // reloading relay passes its format to the check.
  const std::string refused = runCommand("CORVANE_RELAY_HANDOVER_FORMAT=99 " + check, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(refused.find("Can't take over from the reloading relay: hand-over state: format 99 is not this "
                         "program's 2\n"),
            std::string::npos)
      << refused;
  // The same command with the format the program reads must succeed, which shows that the number
  // alone caused the refusal. Both this value and the text above have to follow when the program's
  // format number changes.
  runCommand("CORVANE_RELAY_HANDOVER_FORMAT=2 " + check, &status);
  EXPECT_EQ(status, 0);
}

/// An upgrade replaces the program file while the relay runs from it: a
/// replacement that cannot even check the configuration is refused, a good
/// one is run in the same process.
TEST(Reload, TheProgramNowOnDiskIsCheckedThenRun) {
  TempDir bin;
  const std::string program = bin.path() + "/corvane-relay";
  std::filesystem::copy_file(RELAY_BINARY, program);
  RunningRelay relay(R"(, "join_timeout": "60s")", "5s", program);
  ASSERT_EQ(postToken(relay, "kept").statusLine, "HTTP/1.1 200 OK");

  // The exit status 3 and the line on stderr are both expected again in the refusal, so the log
  // tells an operator why the replacement was turned down.
  const std::string broken = bin.write("broken", "#!/bin/sh\necho 'Can not start: broken build' >&2\nexit 3\n");
  std::filesystem::permissions(broken, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::filesystem::rename(broken, program);
  hangUp(relay);
  ASSERT_TRUE(relay.process().waitForOutput("Reload refused: " + program +
                                            " --check-config ended with exit status 3: Can not start: broken build\n"));
  EXPECT_EQ(httpRequest(relay.port(), "GET", "/connectionTest").statusLine, "HTTP/1.1 200 OK");

  // The copy is made under another name and then renamed, so the program's path never leads to a
  // file that is only half written.
  std::filesystem::copy_file(RELAY_BINARY, bin.path() + "/fixed");
  std::filesystem::rename(bin.path() + "/fixed", program);
  hangUp(relay);
  ASSERT_TRUE(relay.process().waitForOutput("Took over: 1 groups,")) << relay.process().output();
  // The group was posted to the first program and has outlived a refused and a completed reload.
  expectPairs(relay, "kept");
}

}  // namespace
}  // namespace e2e
