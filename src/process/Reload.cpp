#include "process/Reload.h"

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "common/ThreadSignals.h"
#include "http/AcceptGate.h"
#include "http/Server.h"
#include "http/TlsKeyPair.h"
#include "process/Duration.h"
#include "process/HandoverFile.h"
#include "process/ListenersUnchanged.h"
#include "process/NewProgramCheck.h"
#include "process/ProgramImage.h"
#include "common/EventLoopPool.h"
#include "relay/GroupRegistry.h"
#include "relay/LoopCounters.h"
#include "relay/Pair.h"

extern char** environ;

namespace corvane {

namespace asio = boost::asio;

namespace {

/// How long a reload waits for HTTP exchanges in progress when no
/// authorization time-out bounds them.
constexpr auto unboundedExchangesWait = std::chrono::seconds(10);

Error systemError(std::string_view step) {
  return Error::withMessage(fmt::format("{}: {}", step, std::strerror(errno)));
}

/// Nothing the relay opened reaches the new program unless it is handed over
/// by name. Not every descriptor is opened close-on-exec (accepted sockets
/// are not), so all of them are marked here, just before an exec or spawn.
void closeAllOnExec() {
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11: one by one.
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    return;
  }
  const int listing = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != listing) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  ::closedir(directory);
}

Error setCloseOnExec(int fd, bool close) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, close ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) != 0) {
    return systemError(fmt::format("fcntl {}", fd));
  }
  return {};
}

/// The relay's environment with the hand-over variable naming `stateFd`. A
/// copy, since changing the process's own environment races with the
/// threads that read it (the local time zone).
std::vector<std::string> environmentWith(int stateFd) {
  const std::string prefix = std::string(HandoverFile::variable) + "=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) {
      entries.emplace_back(*entry);
    }
  }
  entries.push_back(prefix + std::to_string(stateFd));
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Reload::Reload(Server& server, const ProgramImage& program, ConfigurationReader readConfiguration)
    : server_(server), program_(program), readConfiguration_(std::move(readConfiguration)) {}

asio::awaitable<Reload::Outcome> Reload::run(const Stopping& stopping) {
  if (server_.registry().draining()) {
    RELAY_LOG("Reload refused: the relay is draining.");
    co_return Outcome::Refused;
  }
  if (Error error = checkConfiguration()) {
    RELAY_LOG("Reload refused: {}", error.message());
    co_return Outcome::Refused;
  }
  closeAllOnExec();  // the check must not hold the relay's sockets
  if (Error error = co_await NewProgramCheck::run(program_.path(), program_.arguments())) {
    RELAY_LOG("Reload refused: {}", error.message());
    co_return Outcome::Refused;
  }
  co_await freeze();
  auto [collected, stateError] = co_await collectState();
  if (stateError || stopping()) {
    for (const std::shared_ptr<Pair>& pair : collected.frozen) {
      pair->thaw();
    }
    thaw();
    if (stateError) {
      RELAY_LOG("Reload refused: {}", stateError.message());
    }
    co_return Outcome::Refused;
  }
  const HandoverState& state = collected.state;
  RELAY_LOG("Reloading: handing over {} groups, {} waiting parties, {} pairs to {}{}.", state.groups.size(),
            state.count(PairHandover::State::Waiting), state.count(PairHandover::State::Relaying), program_.path(),
            collected.kept > 0 ? fmt::format("; {} groups stay with a child process", collected.kept) : "");
  const Outcome outcome = execute(collected);
  if (outcome == Outcome::Failed) {
    for (const std::shared_ptr<Pair>& pair : collected.frozen) {
      pair->thaw();
    }
    thaw();
  }
  co_return outcome;
}

Error Reload::checkConfiguration() const {
  auto [config, error] = readConfiguration_();
  if (error) {
    return error;
  }
  if (Error moved = ListenersUnchanged::check(server_.config(), *config)) {
    return moved;
  }
  if (config->TlsEnabled) {
    return TlsKeyPair::check(*config);
  }
  return {};
}

asio::awaitable<void> Reload::freeze() {
  co_await server_.acceptGate().pause();
  HttpSessions& sessions = server_.httpSessions();
  sessions.windDown();
  const auto authTimeout = server_.config().AuthTimeout;
  const auto bound = authTimeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(authTimeout)
                                             : std::chrono::nanoseconds(unboundedExchangesWait);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer look(co_await asio::this_coro::executor);
  while (sessions.count() > 0 && std::chrono::steady_clock::now() < deadline) {
    look.expires_after(std::chrono::milliseconds(10));
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (const std::size_t left = sessions.count(); left > 0) {
    RELAY_LOG("Reloading: {} HTTP exchanges still open after {}; they finish in a child process.", left,
              formatDuration(bound));
  }
}

void Reload::thaw() {
  server_.httpSessions().resume();
  server_.acceptGate().resume();
}

asio::awaitable<Result<Reload::Collected>> Reload::collectState() {
  Collected collected;
  HandoverState& state = collected.state;
  state.fromProcess = ::getpid();
  const ListenerDescriptors listening = server_.acceptGate().listening();
  state.listeners = listening.relay;
  state.metricsListener = listening.metrics;
  state.paidUsersAllowed = server_.registry().paidUsersAllowed();
  state.logFile = logFile_;
  if (state.listeners.empty()) {
    co_return Result<Collected>{{}, Error::withMessage("no listening socket to hand over.")};
  }
  for (const GroupRegistry::Entry& entry : server_.registry().entries()) {
    Pair::Freeze freeze = co_await entry.group->freeze();
    switch (freeze.outcome) {
      case Pair::FreezeOutcome::Frozen:
        state.groups.push_back({entry.group->ID(), entry.groupClass, std::move(freeze.handover)});
        collected.frozen.push_back(entry.group);
        break;
      case Pair::FreezeOutcome::Kept:
        ++collected.kept;
        break;
      case Pair::FreezeOutcome::Gone:
        break;
    }
  }
  // Last: what the frozen pairs reported before their freeze is in it.
  state.sampling = server_.registry().samplingWindow();
  // Last, once nothing is accepted and what is held stands still: what is
  // counted after this is lost to the new program's metrics.
  state.counters = LoopCounters::sum(server_.loops()).counters;
  co_return Result<Collected>{std::move(collected), {}};
}

Reload::Outcome Reload::execute(const Collected& collected) {
  const HandoverState& state = collected.state;
  auto [stateFd, writeError] = HandoverFile::write(state.toJson());
  if (writeError) {
    RELAY_LOG("Reload failed: {}", writeError.message());
    return Outcome::Failed;
  }
  closeAllOnExec();
  const std::vector<int> handed = state.descriptors();
  Error error;
  for (const int fd : handed) {
    if (!error) {
      error = setCloseOnExec(fd, false);
    }
  }
  if (!error) {
    error = setCloseOnExec(stateFd, false);
  }
  Outcome outcome = Outcome::Failed;
  if (!error) {
    std::vector<std::string> arguments = program_.arguments();
    std::vector<std::string> environment = environmentWith(stateFd);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // Open HTTP exchanges stay with the child as well: the exec would cut them.
    if (collected.kept > 0 || server_.httpSessions().count() > 0) {
      outcome = forkKeeperAndExec(collected, argv.data(), envp.data());
      if (outcome == Outcome::Keeper) {
        ::close(stateFd);
        return outcome;
      }
      error = Error::withMessage(lastExecError_);
    } else {
      // Lines are written by the logger's own thread, which the exec ends.
      Logger::instance().flush();
      holdRelaySignals();
      ::execve(program_.path().c_str(), argv.data(), envp.data());
      error = systemError(fmt::format("execve {}", program_.path()));
      releaseRelaySignals();
    }
  }
  ::close(stateFd);
  for (const int fd : handed) {
    (void)setCloseOnExec(fd, true);
  }
  RELAY_LOG("Reload failed: {}", error.message());
  return Outcome::Failed;
}

/// The child must not serve what the parent hands over, nor anything at all
/// should the exec fail: it waits, on a pipe that the exec closes, to learn
/// which. Every loop is held first, and the logger's thread stopped, so that
/// the child (which has only the forking thread) finds no lock taken.
Reload::Outcome Reload::forkKeeperAndExec(const Collected& collected, char* const* argv, char* const* envp) {
  EventLoopPool& loops = server_.loops();
  if (!loops.holdOtherLoops(std::chrono::seconds(5))) {
    lastExecError_ = "the event loops did not pause for the fork within 5s";
    return Outcome::Failed;
  }
  // Its thread cannot go with the fork; lines are written by their writers from now on.
  Logger::instance().shutdown();
  int execDone[2];
  if (::pipe2(execDone, O_CLOEXEC) != 0) {
    lastExecError_ = fmt::format("pipe: {}", std::strerror(errno));
    loops.releaseOtherLoops();
    return Outcome::Failed;
  }
  // Forked twice: the keeper is nobody's child here, so the new program
  // (which knows nothing of it) leaves no zombie behind when it exits.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t keeper = ::fork();
    if (keeper != 0) {
      ::_exit(keeper < 0 ? 1 : 0);
    }
    ::close(execDone[1]);
    char failed = 0;
    ssize_t got = 0;
    do {
      got = ::read(execDone[0], &failed, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
      ::_exit(0);  // the exec failed: the parent serves on with everything
    }
    ::close(execDone[0]);
    becomeKeeper(collected);
    return Outcome::Keeper;
  }
  int middleStatus = 0;
  const bool forked = middle > 0 && ::waitpid(middle, &middleStatus, 0) == middle && WIFEXITED(middleStatus) &&
                      WEXITSTATUS(middleStatus) == 0;
  if (!forked) {
    lastExecError_ = fmt::format("fork: {}", middle < 0 ? std::strerror(errno) : "the keeping process did not start");
    ::close(execDone[0]);
    ::close(execDone[1]);
    loops.releaseOtherLoops();
    return Outcome::Failed;
  }
  ::close(execDone[0]);
  holdRelaySignals();
  ::execve(program_.path().c_str(), argv, envp);
  lastExecError_ = fmt::format("execve {}: {}", program_.path(), std::strerror(errno));
  releaseRelaySignals();
  const char failed = 1;
  (void)!::write(execDone[1], &failed, 1);
  ::close(execDone[1]);
  loops.releaseOtherLoops();
  return Outcome::Failed;
}

/// In the child: a reactor and threads of its own, then everything that was
/// handed over is let go of without a word to its peers.
void Reload::becomeKeeper(const Collected& collected) {
  server_.loops().continueInForkedChild();
  server_.acceptGate().closeListeners();
  for (const std::shared_ptr<Pair>& pair : collected.frozen) {
    pair->abandon();
  }
  RELAY_LOG("Process {} keeps {} groups and {} HTTP exchanges that could not be handed over, until they end.",
            ::getpid(), collected.kept, server_.httpSessions().count());
}

}  // namespace corvane
