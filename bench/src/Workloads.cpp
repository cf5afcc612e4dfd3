/*
 * Runs one of four workloads over pairs of connections through a relay or a proxy, prints a RESULT
 * line and returns 0 for success or 1. The main thread spawns coroutines on the workers' contexts,
 * sleeps through the timed part and takes readings at its edges. Pairs are set up in batches whose
 * coroutines stride through the pair indexes without locks. Bulk and ping-pong then start
 * long-running loops on the kept pairs, idle holds them and exchanges again, and set-up closes
 * each pair as soon as it has worked. A workload that returns has gone through stopEverything(),
 * which joins the threads before the result is printed.
 */
#include "Workloads.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ProcTree.h"

namespace bench {
namespace {

constexpr std::size_t exchangeSize = 16;

/// The RESULT line: one line of key=value fields for scripts.
class Result {
 public:
  explicit Result(const Bench& bench) {
    add("target", bench.options.target == Target::Relay ? "relay" : "proxy");
    const bool callerTls = bench.options.tls;
    const bool hostTls = bench.options.hostTls;
    add("tls", callerTls && hostTls ? "both" : callerTls ? "caller" : hostTls ? "host" : "none");
    add("workload", workloadName(bench.options.workload));
    if (!bench.options.label.empty()) add("label", bench.options.label);
    add("pairs", static_cast<double>(bench.options.pairs));
  }
  void add(const char* key, const std::string& value) { line_ += std::string(" ") + key + "=" + value; }
  // Whole numbers below 1e15 are printed in full, so 1048576 stays 1048576 where "%.6g" would give
  // 1.04858e+06. Other values keep six significant digits.
  void add(const char* key, double value) {
    char text[64];
    if (value == std::floor(value) && std::fabs(value) < 1e15) std::snprintf(text, sizeof text, "%.0f", value);
    else std::snprintf(text, sizeof text, "%.6g", value);
    add(key, std::string(text));
  }
  // Reads the failure count and samples at the time of the call, so failures have to be added
  // before it. The samples go to stderr, which leaves stdout to the line that scripts parse.
  void print(const Bench& bench) {
    if (bench.options.tls || bench.options.hostTls) add("tls_tickets", static_cast<double>(sessionTicketsReceived()));
    add("errors", static_cast<double>(bench.failures.count()));
    std::printf("RESULT%s\n", line_.c_str());
    for (const std::string& failure : bench.failures.samples()) std::fprintf(stderr, "error: %s\n", failure.c_str());
    std::fflush(stdout);
  }

 private:
  std::string line_;
};

// Nearest rank on input that must already be sorted ascending: with 10 samples, 0.50 gives rank 5
// and index 4, and 0.99 gives ceil(9.9) = 10 and index 9. The clamps keep the index valid for
// fractions of 0 or above 1.
double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void sleepFor(double secondsToSleep) { std::this_thread::sleep_for(seconds(secondsToSleep)); }

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Leaves with _exit() because coroutines still hold references to the batch and the bench: a
// normal return would destroy the batch under them, and joining their threads could block for
// good.
[[noreturn]] void giveUp(const char* what) {
  std::fprintf(stderr, "corvane-bench: %s did not finish in time\n", what);
  std::fflush(stderr);
  _exit(3);
}

// ---- pair batches: set up, exchange, or set up and close many pairs, C at a time ----

enum class Job {
  Establish,          // set up bench.pairs[i] and keep it
  EstablishExchange,  // the same, plus a first exchange of a few bytes
  Exchange,           // a few more bytes through each kept pair
  Cycle,              // set up, exchange, close: the set-up rate
};

struct Batch {
  // Progress and results of one worker thread. All of that worker's runners share it, and needs no
  // lock because they run on the same thread and can interleave only at a co_await.
  struct PerWorker {
    std::size_t next = 0;  // next pair index this thread takes
    std::size_t ok = 0;
    std::size_t failed = 0;
    std::vector<double> milliseconds;
  };

  Batch(Bench& shared, Job what, std::size_t pairs, std::size_t runners)
      : bench(shared), job(what), count(pairs), perWorker(shared.runtime.size()), finished(runners) {
    // Worker i starts at index i and advances by the number of threads, so no index is taken
    // twice: with 4 threads, worker 1 handles 1, 5, 9 and so on.
    for (std::size_t i = 0; i < perWorker.size(); ++i) perWorker[i].next = i;
  }

  Bench& bench;
  Job job;
  std::size_t count;
  std::vector<PerWorker> perWorker;  // each touched only by its own thread until the batch ends
  std::atomic<bool> cutOff{false};
  Countdown finished;
};

// One of several concurrent runners on a worker: it takes the worker's next index, handles that
// pair to the end and repeats until the indexes run out or the batch is cut off. Errors are
// recorded per pair and don't stop the runner.
asio::awaitable<void> batchRunner(Batch& batch, Worker& worker) {
  Bench& bench = batch.bench;
  const std::size_t threads = bench.runtime.size();
  std::unique_ptr<TokenClient> tokens;
  // Tokens are needed only where a relay pair is being set up. The runner keeps one client for all
  // its pairs and closes it at the end.
  if (bench.options.target == Target::Relay && batch.job != Job::Exchange)
    tokens = std::make_unique<TokenClient>(worker.context, bench.front);
  Batch::PerWorker& mine = batch.perWorker[worker.index];
  while (!batch.cutOff.load(std::memory_order_relaxed) && mine.next < batch.count) {
    const std::size_t index = mine.next;
    // Has to happen before the first co_await below; otherwise another runner on this thread could
    // resume and take the same index.
    mine.next += threads;
    const auto id = static_cast<std::uint32_t>(index);
    const Clock::time_point started = Clock::now();
    std::string error;
    std::shared_ptr<Pair> pair;
    if (batch.job == Job::Exchange) {
      pair = bench.pairs[index];
      if (!pair) continue;  // never set up; already counted
      error = co_await exchange(bench, pair, exchangeSize);
    } else {
      pair = std::make_shared<Pair>(id, bench.callerWorker(id), bench.hostWorker(id));
      error = co_await establish(bench, pair, tokens.get());
      if (error.empty() && batch.job != Job::Establish) error = co_await exchange(bench, pair, exchangeSize);
    }
    if (error.empty()) {
      ++mine.ok;
      // The time covers set-up and, for jobs that include one, the exchange, but not the close
      // that follows.
      mine.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      // Threads write to different elements of a vector sized before the batch began, so no lock
      // is needed. Resizing it while runners are active would break this.
      if (batch.job == Job::Establish || batch.job == Job::EstablishExchange) bench.pairs[index] = pair;
    } else {
      ++mine.failed;
      bench.failures.add("pair " + std::to_string(index) + ": " + error);
    }
    // Pairs that succeed stay open except in Cycle, where closing them here bounds the number of
    // open pairs by the number of runners. A failed pair is closed whatever the job.
    if (batch.job == Job::Cycle || !error.empty()) pair->close();
  }
  if (tokens) tokens->close();
  // Must stay the last use of the batch: once the final runner has reported, the main thread may
  // return from runBatch() and free it.
  batch.finished.done();
}

struct BatchOutcome {
  std::size_t ok = 0;
  std::size_t failed = 0;
  double seconds = 0;
  std::vector<double> milliseconds;  // per successful pair, sorted
};

// Called on the main thread, which blocks here until the runners have finished. The runtime must
// already be started, or nothing would run them.
BatchOutcome runBatch(Bench& bench, Job job, std::size_t count) {
  const std::size_t threads = bench.runtime.size();
  // Rounded up so that the wanted concurrency is reached, which can overshoot a little: 64 over 3
  // threads gives 22 each, 66 in all.
  const std::size_t perThread = std::max<std::size_t>(1, (bench.options.concurrency + threads - 1) / threads);
  std::vector<std::size_t> runners(threads);
  std::size_t total = 0;
  for (std::size_t w = 0; w < threads; ++w) {
    // The number of indexes in worker w's stride. For 10 pairs on 4 threads this gives 3, 3, 2 and
    // 2; worker 1, for example, has (10 - 1 + 3) / 4 = 3, namely 1, 5 and 9. Capping by it avoids
    // runners that would find nothing to do.
    const std::size_t items = w < count ? (count - w + threads - 1) / threads : 0;
    runners[w] = std::min(perThread, items);
    total += runners[w];
  }
  // The total must be known before the first spawn, since the countdown starts from it. With no
  // pairs it is 0 and the wait below returns at once.
  auto batch = std::make_unique<Batch>(bench, job, count, total);
  const Clock::time_point started = Clock::now();
  for (std::size_t w = 0; w < threads; ++w) {
    for (std::size_t r = 0; r < runners[w]; ++r)
      asio::co_spawn(bench.runtime.worker(w).context, batchRunner(*batch, bench.runtime.worker(w)), asio::detached);
  }
  if (!batch->finished.waitUntil(started + seconds(bench.options.setupBudget))) {
    // Only keeps runners from taking another pair; the ones in progress are not interrupted, hence
    // the second, longer wait.
    batch->cutOff = true;
    // Pairs under way end within their own time limits: the token, the join, one exchange.
    if (!batch->finished.waitUntil(Clock::now() + seconds(3 * bench.options.pairTimeout + 5))) giveUp("setting up pairs");
  }
  BatchOutcome outcome;
  outcome.seconds = secondsBetween(started, Clock::now());
  // Reading without a lock is fine here: each runner's last write comes before its done(), whose
  // mutex the wait above also takes.
  for (Batch::PerWorker& part : batch->perWorker) {
    outcome.ok += part.ok;
    outcome.failed += part.failed;
    outcome.milliseconds.insert(outcome.milliseconds.end(), part.milliseconds.begin(), part.milliseconds.end());
  }
  std::sort(outcome.milliseconds.begin(), outcome.milliseconds.end());
  if (outcome.ok + outcome.failed < count && bench.options.workload != Workload::Setup)
    bench.failures.add(std::to_string(count - outcome.ok - outcome.failed) + " pairs not tried within --setup-budget");
  return outcome;
}

/// Closes every kept pair, each party on its own thread, and lets the threads end.
void stopEverything(Bench& bench) {
  // Set before any socket is closed, so the loops can tell the errors caused by closing from real
  // ones and don't report them.
  bench.stopping = true;
  for (std::size_t w = 0; w < bench.runtime.size(); ++w) {
    Worker& worker = bench.runtime.worker(w);
    // Sockets are closed from the thread that runs their coroutines, never from the main thread,
    // because a socket must not be used by two threads at once.
    asio::post(worker.context, [&bench, &worker] {
      for (const auto& pair : bench.pairs) {
        if (!pair) continue;
        // The two ends of a pair may belong to different workers, so each worker scans all pairs
        // and closes just the ends it owns.
        if (&pair->callerWorker == &worker) pair->caller.close();
        if (&pair->hostWorker == &worker) pair->host.close();
      }
      if (worker.index == 0 && bench.acceptor) {
        error_code ignored;
        bench.acceptor->close(ignored);
        for (tcp::socket* unmatched : bench.unmatchedHosts) unmatched->close(ignored);
      }
      // Releases the references to pairs still waiting for their host side; done here because the
      // map belongs to this thread.
      worker.awaitingHost.clear();
    });
  }
  // Every pending operation fails at once now, so the threads run out of work.
  bench.runtime.stop();
}

// Sizes the pair table before the runners store into it, then reports whether all pairs came up.
// After a false result some slots can be null, so callers that dereference every pair must stop
// there.
bool establishAll(Bench& bench, Job job) {
  bench.pairs.assign(bench.options.pairs, nullptr);
  const BatchOutcome outcome = runBatch(bench, job, bench.options.pairs);
  std::fprintf(stderr, "%zu of %zu pairs set up in %.2f s\n", outcome.ok, bench.options.pairs, outcome.seconds);
  return outcome.ok == bench.options.pairs;
}

// ---- bulk ----

asio::awaitable<void> sendLoop(Bench& bench, std::shared_ptr<Pair> pair, Party& party, int direction) {
  const std::uint64_t start = Pattern::start(pair->id, direction);
  // The receiver of this direction begins at the same offset, and both ends derive the same start
  // from pair id and direction. If the two sides differed in any of these, the comparison would
  // fail at once.
  std::uint64_t offset = pair->sentEachWay;
  const std::size_t chunk = bench.options.bufferSize;
  while (!bench.stopping.load(std::memory_order_relaxed)) {
    // Sends straight from the pattern table without copying. The chunk must not exceed the
    // pattern's maxChunk(), because only that many bytes are contiguous from any position. After a
    // partial write the next one resumes at the byte that follows.
    auto [error, written] = co_await party.writeSome(asio::buffer(bench.pattern.at(start, offset), chunk));
    if (error) {
      if (!bench.stopping) bench.failures.add("pair " + std::to_string(pair->id) + " send: " + error.message());
      co_return;
    }
    offset += written;
  }
}

asio::awaitable<void> receiveLoop(Bench& bench, std::shared_ptr<Pair> pair, Party& party, int direction,
                                  Worker& worker) {
  const std::uint64_t start = Pattern::start(pair->id, direction);
  std::uint64_t offset = pair->sentEachWay;
  std::vector<char> buffer(bench.options.bufferSize);
  // A target that forwards in small pieces would otherwise wake this thread for each one.
  party.setReceiveLowWater(static_cast<int>(std::min<std::size_t>(bench.options.bufferSize / 4, 64 * 1024)));
  const char* const way = direction == 0 ? "caller to host" : "host to caller";
  for (;;) {
    auto [error, size] = co_await party.readSome(asio::buffer(buffer));
    if (error) {
      if (!bench.stopping) {
        bench.failures.add("pair " + std::to_string(pair->id) + " " + way + " ended after " + std::to_string(offset) +
                           " bytes: " + error.message());
      }
      co_return;
    }
    const char* expected = bench.pattern.at(start, offset);
    if (std::memcmp(buffer.data(), expected, size) != 0) {
      // The search needs no bound, since memcmp has just shown that a byte within the size read
      // differs. The reported position counts from the start of the stream: offset 1000 and first
      // 24 give byte 1024.
      std::size_t first = 0;
      while (buffer[first] == expected[first]) ++first;
      bench.failures.add("pair " + std::to_string(pair->id) + " " + way + ": byte " + std::to_string(offset + first) +
                         " differs");
      // Closing also ends the send loop that shares this party, so a corrupted pair stops adding
      // to the byte count at this end.
      party.close();
      co_return;
    }
    offset += size;
    worker.delivered.fetch_add(size, std::memory_order_relaxed);
  }
}

// Reads the counters one after another while the threads keep adding, so the sum is not an exact
// snapshot. Both directions are included.
std::uint64_t deliveredSoFar(Bench& bench) {
  std::uint64_t total = 0;
  for (std::size_t w = 0; w < bench.runtime.size(); ++w) total += bench.runtime.worker(w).delivered.load();
  return total;
}

int runBulk(Bench& bench) {
  Result result(bench);
  if (!establishAll(bench, Job::Establish)) {
    stopEverything(bench);
    result.print(bench);
    return 1;
  }
  for (const auto& pair : bench.pairs) {
    auto& callers = pair->callerWorker.context;
    auto& hosts = pair->hostWorker.context;
    // Four loops per pair, two on each party, and each loop runs on the context of the worker that
    // owns its party. Direction 0 is sent by the caller and checked at the host; direction 1 goes
    // the other way.
    asio::co_spawn(callers, sendLoop(bench, pair, pair->caller, 0), asio::detached);
    asio::co_spawn(callers, receiveLoop(bench, pair, pair->caller, 1, pair->callerWorker), asio::detached);
    asio::co_spawn(hosts, sendLoop(bench, pair, pair->host, 1), asio::detached);
    asio::co_spawn(hosts, receiveLoop(bench, pair, pair->host, 0, pair->hostWorker), asio::detached);
  }
  sleepFor(bench.options.warmup);
  const ProcUsage cpuBefore = measureProcesses(bench.options.pids, false);
  const double ownBefore = ownCpuSeconds();
  // The byte count and the clock are read next to each other at both edges of the window, inside
  // the slower /proc readings, so the time those take does not distort the throughput.
  const std::uint64_t bytesBefore = deliveredSoFar(bench);
  const Clock::time_point from = Clock::now();
  sleepFor(bench.options.duration);
  const std::uint64_t bytesAfter = deliveredSoFar(bench);
  const Clock::time_point to = Clock::now();
  const ProcUsage cpuAfter = measureProcesses(bench.options.pids, false);
  const double ownAfter = ownCpuSeconds();
  stopEverything(bench);

  const double elapsed = secondsBetween(from, to);
  const auto bytes = static_cast<double>(bytesAfter - bytesBefore);
  result.add("seconds", elapsed);
  result.add("bytes", bytes);
  result.add("mb_per_s", bytes / 1e6 / elapsed);
  result.add("bench_cpu_s", ownAfter - ownBefore);
  // With a root gone its CPU time is missing from the second reading and the difference would mean
  // nothing, so the CPU fields are left out and the run fails.
  if (cpuAfter.rootsMissing > 0) {
    bench.failures.add("a measured process is gone");
  } else if (!bench.options.pids.empty()) {
    const double cpu = cpuAfter.cpuSeconds - cpuBefore.cpuSeconds;
    result.add("cpu_s", cpu);
    // CPU seconds per 1e9 delivered bytes: 3 s for 6e9 bytes gives 0.5.
    result.add("cpu_s_per_gb", bytes > 0 ? cpu / (bytes / 1e9) : 0);
    result.add("processes", static_cast<double>(cpuAfter.processes));
  }
  result.print(bench);
  // A run that moved nothing in the window fails even if no error was seen.
  return bench.failures.count() == 0 && bytes > 0 ? 0 : 1;
}

// ---- ping-pong ----

asio::awaitable<void> pingLoop(Bench& bench, std::shared_ptr<Pair> pair) {
  Worker& worker = pair->callerWorker;
  const std::size_t size = bench.options.messageSize;
  // The message size must be at least 8, since the sequence number overwrites the first 8 bytes,
  // and at most the pattern's maxChunk(), since the rest is copied from one contiguous stretch.
  std::vector<char> message(bench.pattern.at(Pattern::start(pair->id, 0), 0),
                            bench.pattern.at(Pattern::start(pair->id, 0), 0) + size);
  std::vector<char> echo(size);
  for (std::uint64_t sequence = 0; !bench.stopping.load(std::memory_order_relaxed); ++sequence) {
    // Makes each message of a pair different, so a stale or repeated echo does not pass the
    // comparison.
    std::memcpy(message.data(), &sequence, sizeof sequence);
    const Clock::time_point sent = Clock::now();
    error_code error = co_await pair->caller.writeAll(asio::buffer(message));
    if (!error) error = co_await pair->caller.readExactly(asio::buffer(echo));
    const Clock::time_point back = Clock::now();
    if (error) {
      if (!bench.stopping) bench.failures.add("pair " + std::to_string(pair->id) + " ping: " + error.message());
      co_return;
    }
    if (echo != message) {
      bench.failures.add("pair " + std::to_string(pair->id) + ": the echo differs from the message");
      pair->caller.close();
      co_return;
    }
    // The phase is checked when the echo is back: a round trip begun in warm-up and finished in
    // the window counts, while one that finishes after the window does not.
    if (bench.phase.load(std::memory_order_relaxed) == 1) {
      worker.roundTrips.fetch_add(1, std::memory_order_relaxed);
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(back - sent).count();
      // Samples are kept in 32 bits to save memory; anything above about 4.29 s is stored as that
      // maximum instead of wrapping to a small value.
      worker.latenciesNs.push_back(static_cast<std::uint32_t>(std::min<long long>(nanoseconds, UINT32_MAX)));
    }
  }
}

asio::awaitable<void> echoLoop(Bench& bench, std::shared_ptr<Pair> pair) {
  std::vector<char> message(bench.options.messageSize);
  // Runs until an operation fails. At the end of a run that happens when stopEverything() closes
  // the host side, which wakes a read that is waiting.
  for (;;) {
    error_code error = co_await pair->host.readExactly(asio::buffer(message));
    if (!error) error = co_await pair->host.writeAll(asio::buffer(message));
    if (error) {
      if (!bench.stopping) bench.failures.add("pair " + std::to_string(pair->id) + " echo: " + error.message());
      co_return;
    }
  }
}

int runPingPong(Bench& bench) {
  Result result(bench);
  if (!establishAll(bench, Job::Establish)) {
    stopEverything(bench);
    result.print(bench);
    return 1;
  }
  // Room for 1048576 samples, 4 MiB per worker, so that a growing vector is less likely to stall a
  // thread during the measurement. It has to be done before the loops start, as the vectors then
  // belong to their threads.
  for (std::size_t w = 0; w < bench.runtime.size(); ++w) bench.runtime.worker(w).latenciesNs.reserve(1 << 20);
  for (const auto& pair : bench.pairs) {
    asio::co_spawn(pair->hostWorker.context, echoLoop(bench, pair), asio::detached);
    asio::co_spawn(pair->callerWorker.context, pingLoop(bench, pair), asio::detached);
  }
  sleepFor(bench.options.warmup);
  const ProcUsage cpuBefore = measureProcesses(bench.options.pids, false);
  const double ownBefore = ownCpuSeconds();
  bench.phase = 1;
  const Clock::time_point from = Clock::now();
  sleepFor(bench.options.duration);
  bench.phase = 2;
  const Clock::time_point to = Clock::now();
  const ProcUsage cpuAfter = measureProcesses(bench.options.pids, false);
  const double ownAfter = ownCpuSeconds();
  // Must come before the samples are read: the latency vectors are not atomic, and only the join
  // guarantees that no thread is still appending.
  stopEverything(bench);

  std::vector<double> micros;
  double roundTrips = 0;
  for (std::size_t w = 0; w < bench.runtime.size(); ++w) {
    Worker& worker = bench.runtime.worker(w);
    roundTrips += static_cast<double>(worker.roundTrips.load());
    for (const std::uint32_t ns : worker.latenciesNs) micros.push_back(ns / 1e3);
  }
  std::sort(micros.begin(), micros.end());
  const double elapsed = secondsBetween(from, to);
  result.add("seconds", elapsed);
  result.add("round_trips", roundTrips);
  result.add("rt_per_s", roundTrips / elapsed);
  result.add("p50_us", percentile(micros, 0.50));
  result.add("p99_us", percentile(micros, 0.99));
  result.add("p999_us", percentile(micros, 0.999));
  result.add("max_us", micros.empty() ? 0 : micros.back());
  result.add("bench_cpu_s", ownAfter - ownBefore);
  if (!bench.options.pids.empty()) result.add("cpu_s", cpuAfter.cpuSeconds - cpuBefore.cpuSeconds);
  result.print(bench);
  return bench.failures.count() == 0 && roundTrips > 0 ? 0 : 1;
}

// ---- idle ----

int runIdle(Bench& bench) {
  Result result(bench);
  // Taken before any pair exists, as the baseline that is subtracted to get the cost of the pairs
  // alone.
  const ProcUsage before = measureProcesses(bench.options.pids, true);
  bench.pairs.assign(bench.options.pairs, nullptr);
  const BatchOutcome setUp = runBatch(bench, Job::EstablishExchange, bench.options.pairs);
  std::fprintf(stderr, "%zu of %zu pairs set up in %.2f s\n", setUp.ok, bench.options.pairs, setUp.seconds);
  sleepFor(0.5);  // lets the target settle before its memory is read
  const ProcUsage held = measureProcesses(bench.options.pids, true);
  // Tells a script that the pairs are up and the hold begins. Without the flush, output to a pipe
  // could stay buffered until the hold is over.
  std::printf("ready pairs=%zu\n", setUp.ok);
  std::fflush(stdout);
  sleepFor(bench.options.hold);
  // Every held pair must still carry bytes both ways.
  const BatchOutcome after = runBatch(bench, Job::Exchange, bench.options.pairs);
  stopEverything(bench);

  result.add("setup_s", setUp.seconds);
  result.add("established", static_cast<double>(setUp.ok));
  result.add("alive_after_hold", static_cast<double>(after.ok));
  result.add("hold_s", bench.options.hold);
  if (held.rootsMissing > 0) {
    bench.failures.add("a measured process is gone");
  } else if (!bench.options.pids.empty()) {
    // At least 1, so that the divisions below are defined when no pair came up. Growth from 20000
    // to 52000 kB with 1000 pairs gives 32 kB per pair.
    const double pairs = std::max<double>(1, static_cast<double>(setUp.ok));
    result.add("rss_before_kb", static_cast<double>(before.rssKb));
    result.add("rss_held_kb", static_cast<double>(held.rssKb));
    result.add("rss_kb_per_pair", (static_cast<double>(held.rssKb) - static_cast<double>(before.rssKb)) / pairs);
    result.add("pss_kb_per_pair", (static_cast<double>(held.pssKb) - static_cast<double>(before.pssKb)) / pairs);
    result.add("processes", static_cast<double>(held.processes));
  }
  result.print(bench);
  // Slots left empty by failed set-ups are skipped in the second batch, so both counts are
  // compared with the number asked for.
  const bool allHeld = setUp.ok == bench.options.pairs && after.ok == bench.options.pairs;
  return allHeld && bench.failures.count() == 0 ? 0 : 1;
}

// ---- set-up rate ----

int runSetup(Bench& bench) {
  Result result(bench);
  // Cycle never stores its pairs, so the pair table needs no sizing here and there are no kept
  // pairs to close afterwards.
  BatchOutcome outcome = runBatch(bench, Job::Cycle, bench.options.pairs);
  stopEverything(bench);
  result.add("seconds", outcome.seconds);
  result.add("ok", static_cast<double>(outcome.ok));
  result.add("failed", static_cast<double>(outcome.failed));
  // Only successful pairs count, while the time covers the whole batch, so failed attempts lower
  // the rate.
  result.add("pairs_per_s", static_cast<double>(outcome.ok) / outcome.seconds);
  result.add("p50_ms", percentile(outcome.milliseconds, 0.50));
  result.add("p99_ms", percentile(outcome.milliseconds, 0.99));
  result.add("max_ms", outcome.milliseconds.empty() ? 0 : outcome.milliseconds.back());
  result.print(bench);
  // Running out of --setup-budget is no failure: the rate covers the pairs that were done.
  return outcome.failed == 0 && outcome.ok > 0 && bench.failures.count() == 0 ? 0 : 1;
}

}  // namespace

// A Bench serves a single run, since the stopping flag and the phase are not reset. The acceptor
// is started while no I/O thread is running yet, so the call can't race with the workers.
int runWorkload(Bench& bench) {
  if (bench.options.target == Target::Proxy) startAcceptor(bench);
  bench.runtime.start();
  switch (bench.options.workload) {
    case Workload::Bulk: return runBulk(bench);
    case Workload::PingPong: return runPingPong(bench);
    case Workload::Idle: return runIdle(bench);
    case Workload::Setup: return runSetup(bench);
  }
  return 1;
}

}  // namespace bench
