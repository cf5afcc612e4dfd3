#include "process/RelayMain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#ifdef __linux__
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/EscapeForLog.h"
#include "common/EventLoopPool.h"
#include "common/Logger.h"
#include "common/RelayVersion.h"
#include "common/ThreadSignals.h"
#include "common/TaskFailureHandler.h"
#include "http/Server.h"
#include "http/ServerErrorQueue.h"
#include "http/TlsKeyPair.h"
#include "process/BindParamsToVars.h"
#include "process/DrainTrigger.h"
#include "process/InterruptSignals.h"
#include "process/LoadConfig.h"
#include "process/ProcessSetup.h"
#include "process/RelayOptions.h"
#include "process/RotateWriter.h"
#ifdef __linux__
#include "process/HandoverFile.h"
#include "process/HandoverState.h"
#include "process/ProgramImage.h"
#include "process/Reload.h"
#include "relay/LoopCounters.h"
#include "relay/Pair.h"
#endif

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr int exitClean = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

/// A task of the entry that dies leaves no one to run the stop sequence (or,
/// for the run loop, no one to answer it): the loops stop at once and the
/// process exits with the failure status.
TaskFailureHandler failureEndsTheProcess(std::string task, EventLoopPool& loops, int& exitStatus) {
  return TaskFailureHandler(std::move(task), [&loops, &exitStatus](const Error&) {
    exitStatus = exitFailure;
    loops.stop();
  });
}

/// Waits for the first of a stop signal, a server error or the end of a
/// drain, then stops the server by the handshake. Sets the exit status: a
/// failure is not a clean stop.
/// What a reload needs from the entry; Linux only (elsewhere `reload` is null).
struct ReloadWaiter {
  asio::signal_set* hangups = nullptr;
#ifdef __linux__
  Reload* reload = nullptr;
#endif
};

asio::awaitable<void> waitAndStop(Server& server, ServerErrorQueue& errors, asio::signal_set& interrupts,
                                  DrainTrigger& drain, ReloadWaiter reloads, int& exitStatus) {
  // Whichever of the waiters finishes first decides; the others are left
  // pending and end with the process. A drain decides once it has ended, so
  // a stop signal or a server error during a drain still stops at once.
  auto executor = co_await asio::this_coro::executor;
  auto decided = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto reason = std::make_shared<std::optional<Error>>();
  asio::co_spawn(
      executor,
      [&interrupts, decided, reason]() -> asio::awaitable<void> {
        auto [ec, signal] = co_await interrupts.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec && !*reason) {
          RELAY_LOG("Signal received: {}", signal == SIGTERM ? "terminated" : "interrupt");
          reason->emplace();
          decided->cancel();
        }
      },
      failureEndsTheProcess("Interrupt waiter", server.loops(), exitStatus));
  asio::co_spawn(
      executor,
      [&errors, decided, reason]() -> asio::awaitable<void> {
        Error error = co_await errors.take();
        if (!*reason) {
          RELAY_LOG("Server error: {}", error.message());
          reason->emplace(std::move(error));
          decided->cancel();
        }
      },
      failureEndsTheProcess("Server error waiter", server.loops(), exitStatus));
  asio::co_spawn(
      executor,
      [&server, &drain, decided, reason]() -> asio::awaitable<void> {
        if (!co_await drain.requested() || *reason) {
          co_return;
        }
        RELAY_LOG("{}", DrainTrigger::requestLine());
        co_await server.Drain();
        if (!*reason) {
          reason->emplace();
          decided->cancel();
        }
      },
      failureEndsTheProcess("Drain waiter", server.loops(), exitStatus));
#ifdef __linux__
  // A reload that succeeds never returns: the process is the new program then.
  asio::co_spawn(
      executor,
      [&server, reloads, decided, reason]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, signal] = co_await reloads.hangups->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || *reason) {
            co_return;
          }
          RELAY_LOG("Signal received: hangup");
          // Named, not a temporary: g++ 12 mishandles temporaries that live across a co_await.
          Reload::Stopping stopping = [reason] { return reason->has_value(); };
          if (co_await reloads.reload->run(stopping) == Reload::Outcome::Keeper) {
            break;
          }
        }
        // The child that keeps what could not be handed over: it takes no new
        // groups, and stops once the last kept one has ended.
        co_await server.Drain();
        if (!*reason) {
          reason->emplace();
          decided->cancel();
        }
      },
      failureEndsTheProcess("Reload waiter", server.loops(), exitStatus));
#else
  (void)reloads;
#endif
  co_await decided->async_wait(asio::as_tuple(asio::use_awaitable));
  exitStatus = static_cast<bool>(**reason) ? exitFailure : exitClean;
  co_await server.Stop();
  RELAY_LOG("Server stopped.");
  server.loops().stop();
}

#ifdef __linux__
/// The configuration as a start reads it, for a reload: the options given on
/// the command line over the file over the defaults. Logs nothing and ends nothing.
Result<std::shared_ptr<Config>> readConfiguration(const RelayOptions& options) {
  ConfigReader reader;
  BindParamsToVars(overrides(), options.optionSet(), reader);
  return ReadConfig(options.paramConfig(), reader);
}

/// Registers the groups a reload handed over, each on a loop of its own and
/// going on where the old program held it, serves on the listeners and counts
/// on from the counts handed over.
void takeOver(Server& server, const HandoverState& state) {
  server.adoptListeners({state.listeners, state.metricsListener});
  if (state.counters) {
    LoopCounters::of(server.context()).carryOver(*state.counters);
  }
  server.registry().restorePaidUsersAllowed(state.paidUsersAllowed);
  server.registry().restoreSamplingWindow(state.sampling);
  std::size_t lost = 0;
  for (const HandoverState::Group& group : state.groups) {
    auto [pair, error] = Pair::restore(server.registry(), server.loops().next(), group.id, group.pair);
    if (error) {
      RELAY_LOG("ERROR: Can't take over group \"{}\": {}", escapeForLog(group.id), error.message());
      ++lost;
      continue;
    }
    if (server.registry().AdoptGroup(group.groupClass, pair)) {
      pair->close();
    }
  }
  RELAY_LOG("Took over: {} groups, {} waiting parties, {} pairs from process {}.", state.groups.size() - lost,
            state.count(PairHandover::State::Waiting), state.count(PairHandover::State::Relaying),
            state.fromProcess);
}
#endif

/// What the process was started as and what a reload left it; Linux only.
struct StartedAs {
#ifdef __linux__
  const ProgramImage* program = nullptr;
  std::optional<HandoverState> handover;
#endif
};

/// `logFile` is null when the relay logs to the standard error stream. Sets
/// `forkedChild` when this process is a reload's child that kept what could
/// not be handed over.
int serve(std::shared_ptr<Config> config, const RelayOptions& options, const StartedAs& startedAs,
          const RotateWriter* logFile, bool& forkedChild) {
  // Declared before the server: pending tasks that still refer to the server
  // are destroyed with the loops, after it.
  EventLoopPool loops(static_cast<std::size_t>(config->Threads));
  asio::io_context& primary = loops.primary();
  ServerErrorQueue errChan(primary.get_executor());
  std::unique_ptr<Server> server = Server::NewServer(loops, errChan, std::move(config));
  ReloadWaiter reloads;
#ifdef __linux__
  if (startedAs.handover) {
    takeOver(*server, *startedAs.handover);
  }
  // SIGHUP reloads instead of ending the relay.
  asio::signal_set hangups(primary, SIGHUP);
  Reload reload(*server, *startedAs.program, [&options] { return readConfiguration(options); });
  if (logFile != nullptr) {
    reload.handOverLogFile({logFile->descriptor(), logFile->filename()});
  }
  reloads = {&hangups, &reload};
#else
  (void)options;
  (void)startedAs;
  (void)logFile;
#endif
  // Subscribed before the start is announced, so an interrupt (or a drain
  // request) sent as soon as "Server started." shows is already taken. A
  // service manager stops with SIGTERM, which takes the same sequence.
  asio::signal_set interrupts(primary);
  addInterruptSignals(interrupts);
  DrainTrigger drain(primary);
  // Every signal is answered now; a reload's exec held them until here.
  releaseRelaySignals();
  int exitStatus = exitClean;
  asio::co_spawn(loops.serverExecutor(), server->Start(), failureEndsTheProcess("Server run loop", loops, exitStatus));
#ifdef _WIN32
  // Every thread runs the one loop there: how many is worth a line.
  RELAY_LOG("Serving on {} threads.", loops.threads());
#endif
  RELAY_LOG("Server started.");

  // The waiters of the stop decision share a strand, so only one of them decides.
  asio::co_spawn(asio::make_strand(loops.serverExecutor()), waitAndStop(*server, errChan, interrupts, drain, reloads, exitStatus),
                 failureEndsTheProcess("Stop sequence", loops, exitStatus));
  loops.run();
  forkedChild = loops.forkedChild();
  return exitStatus;
}

/// The log file that `--logfile` names, none without it. After a reload, the
/// one the relay wrote before, still open: the log goes on where it was.
Result<std::unique_ptr<RotateWriter>> openLogFile(const std::string& path, const StartedAs& startedAs) {
  if (path.empty()) {
    return {nullptr, {}};
  }
#ifdef __linux__
  if (startedAs.handover && startedAs.handover->logFile) {
    const HandoverState::LogFile& handedOver = *startedAs.handover->logFile;
    return {RotateWriter::adopt(handedOver.descriptor, handedOver.name), {}};
  }
#else
  (void)startedAs;
#endif
  return RotateWriter::NewRotateWriter(path);
}

/// The configuration as a start reads it: the options given on the command
/// line over the file over the defaults. A refused configuration ends the
/// process here, with the fatal line and status 1 (or status 2 from LoadConfig
/// for an allowed bandwidth that is no number).
std::shared_ptr<Config> loadConfigurationOrExit(const RelayOptions& options) {
  ConfigReader reader;
  BindParamsToVars(overrides(), options.optionSet(), reader);
  auto [config, err] = LoadConfig(options.paramConfig(), reader);
  if (err) {
    RELAY_FATAL("Can't read configuration: {}", err.message());
  }
  // Such a relay runs, but serves too little to be of use: said once, as an
  // error, so that it shows where the operator looks first.
  if (!config->PasswordPatternValid) {
    RELAY_LOG(
        "ERROR: Relay password is shorter than 32 characters: the token API is off, only /connectionTest and "
        "/ready are served.");
  }
  return config;
}

/// "--check-config": the configuration is loaded as a start loads it, and a
/// TLS key pair as the listener loads it, with the start's lines and statuses;
/// nothing is bound and no log file is opened. A key pair the listener would
/// refuse is reported as the configuration error it is.
int checkConfig(const RelayOptions& options) {
#ifdef __linux__
  // Run by a reloading relay: the state it would hand over must be readable here.
  if (const char* format = std::getenv(HandoverFile::formatVariable); format != nullptr) {
    const std::int64_t handedFormat = std::strtoll(format, nullptr, 10);
    if (!HandoverState::canRead(handedFormat)) {
      RELAY_FATAL("Can't take over from the reloading relay: hand-over state: format {} is not this program's {}",
                  format, HandoverState::currentFormat);
    }
  }
#endif
  const std::shared_ptr<Config> config = loadConfigurationOrExit(options);
  if (config->TlsEnabled) {
    if (Error err = TlsKeyPair::check(*config)) {
      RELAY_FATAL("Can't read configuration: {}", err.message());
    }
  }
  Logger::instance().flush();
  return exitClean;
}

}  // namespace

int RelayMain(int argc, char** argv) {
  StartedAs startedAs;
#ifdef __linux__
  // Taken first, before any thread runs: the variable is unset on the way.
  const std::optional<Result<std::string>> handedOver = HandoverFile::take();
  const ProgramImage programImage(argc, argv);
  startedAs.program = &programImage;
#endif
  const std::string program = argc > 0 ? argv[0] : "corvane-relay";
  RelayOptions options;
  if (argc <= 1) {
    writeToStandardError(options.optionSet().usage(program));
    return exitClean;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const OptionSet::ParseResult parsed = options.optionSet().parse(arguments);
  // Whatever else the line holds: the parser reads past an error for this.
  if (options.paramVersion()) {
    fmt::print("corvane-relay {}\n", relayVersion());
    return exitClean;
  }
  if (parsed.outcome == OptionSet::Outcome::HelpRequested) {
    writeToStandardError(options.optionSet().usage(program));
    return exitUsage;
  }
  if (parsed.outcome == OptionSet::Outcome::Failed) {
    writeToStandardError(parsed.errorLine + "\n" + options.optionSet().usage(program));
    return exitUsage;
  }
  // Before the log file: a check writes its verdict where it was asked for
  // (the terminal, or the service manager's journal) and leaves no file behind.
  if (options.paramCheckConfig()) {
    return checkConfig(options);
  }

  prepareProcessForRelaying();

#ifdef __linux__
  // Read before the log file is opened, since it may name the file to go on
  // with; refused after, so that the refusal shows in that file.
  Error handoverError;
  if (handedOver) {
    auto [state, error] = handedOver->error ? Result<HandoverState>{{}, handedOver->error}
                                            : HandoverState::fromJson(handedOver->value);
    handoverError = error;
    if (!error) {
      startedAs.handover = std::move(state);
    }
  }
#endif
  auto [logFile, logFileError] = openLogFile(options.paramLogfile(), startedAs);
  if (logFileError) {
    RELAY_LOG("ERROR: Can't open/create rotated log file \"{}\": {}", options.paramLogfile(), logFileError.message());
    Logger::instance().flush();
    return exitFailure;
  }
  if (logFile) {
    Logger::instance().setSink([file = logFile.get()](std::string_view line) { file->Write(line); });
  }
#ifdef __linux__
  if (handoverError) {
    RELAY_FATAL("Can't take over from the reloading relay: {}", handoverError.message());
  }
#endif
  bool forkedChild = false;
  const int exitStatus = serve(loadConfigurationOrExit(options), options, startedAs, logFile.get(), forkedChild);
  // Lines are written by the logger's own thread: all of them reach the log
  // before the process ends.
  Logger::instance().flush();
  if (logFile) {
    Logger::instance().setSink({});
    logFile->Close();
  }
#ifdef __linux__
  if (forkedChild) {
    // A reload's child is a copy of a program whose other threads it never
    // had: its loops and pairs are gone (the pairs it cut have told of it),
    // and it leaves without that program's exit handlers.
    ::_exit(exitStatus);
  }
#else
  (void)forkedChild;
#endif
  return exitStatus;
}

}  // namespace corvane
