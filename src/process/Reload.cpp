#include "process/Reload.h"

#include <dirent.h>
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
#include "http/AcceptGate.h"
#include "http/Server.h"
#include "http/TlsKeyPair.h"
#include "process/Duration.h"
#include "process/HandoverFile.h"
#include "process/NewProgramCheck.h"
#include "process/ProgramImage.h"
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

asio::awaitable<void> Reload::run(const Stopping& stopping) {
  if (server_.registry().draining()) {
    RELAY_LOG("Reload refused: the relay is draining.");
    co_return;
  }
  if (Error error = checkConfiguration()) {
    RELAY_LOG("Reload refused: {}", error.message());
    co_return;
  }
  closeAllOnExec();  // the check must not hold the relay's sockets
  if (Error error = co_await NewProgramCheck::run(program_.path(), program_.arguments())) {
    RELAY_LOG("Reload refused: {}", error.message());
    co_return;
  }
  co_await freeze();
  auto [state, stateError] = co_await collectState();
  if (stateError || stopping()) {
    thaw();
    if (stateError) {
      RELAY_LOG("Reload refused: {}", stateError.message());
    }
    co_return;
  }
  RELAY_LOG("Reloading: handing over {} groups to {}.", state.groups.size(), program_.path());
  const Error failed = execute(state);
  RELAY_LOG("Reload failed: {}", failed.message());
  thaw();
}

Error Reload::checkConfiguration() const {
  auto [config, error] = readConfiguration_();
  if (error) {
    return error;
  }
  if (config->Port != server_.config().Port) {
    // The listening socket is handed over as it is.
    return Error::withMessage(fmt::format("the port cannot change on a reload ({} -> {}); restart the relay.",
                                          server_.config().Port, config->Port));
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
    RELAY_LOG("Reloading: {} HTTP exchanges still open after {}; they are closed.", left, formatDuration(bound));
  }
}

void Reload::thaw() {
  server_.httpSessions().resume();
  server_.acceptGate().resume();
}

asio::awaitable<Result<HandoverState>> Reload::collectState() {
  HandoverState state;
  state.fromProcess = ::getpid();
  state.listener = server_.acceptGate().nativeHandle();
  state.paidUsersAllowed = server_.registry().paidUsersAllowed();
  state.logFile = logFile_;
  if (state.listener < 0) {
    co_return Result<HandoverState>{{}, Error::withMessage("no listening socket to hand over.")};
  }
  std::size_t withParties = 0;
  for (const GroupRegistry::Entry& entry : server_.registry().entries()) {
    const PairSnapshot snapshot = co_await entry.group->snapshot();
    if (snapshot.parties > 0) {
      ++withParties;
      continue;
    }
    state.groups.push_back({entry.group->ID(), entry.groupClass, snapshot.creationTimeLeft});
  }
  if (withParties > 0) {
    co_return Result<HandoverState>{
        {}, Error::withMessage(fmt::format("{} groups hold parties, which cannot be handed over yet.", withParties))};
  }
  // Last, once nothing is accepted and what is held stands still: what is
  // counted after this is lost to the new program's metrics.
  state.counters = LoopCounters::sum(server_.loops()).counters;
  co_return Result<HandoverState>{std::move(state), {}};
}

Error Reload::execute(const HandoverState& state) const {
  auto [stateFd, writeError] = HandoverFile::write(state.toJson());
  if (writeError) {
    return writeError;
  }
  closeAllOnExec();
  Error error = setCloseOnExec(state.listener, false);
  if (!error) {
    error = setCloseOnExec(stateFd, false);
  }
  if (!error && state.logFile) {
    error = setCloseOnExec(state.logFile->descriptor, false);
  }
  if (!error) {
    std::vector<std::string> arguments = program_.arguments();
    std::vector<std::string> environment = environmentWith(stateFd);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // Lines are written by the logger's own thread, which the exec ends.
    Logger::instance().flush();
    ::execve(program_.path().c_str(), argv.data(), envp.data());
    error = systemError(fmt::format("execve {}", program_.path()));
  }
  ::close(stateFd);
  (void)setCloseOnExec(state.listener, true);
  if (state.logFile) {
    (void)setCloseOnExec(state.logFile->descriptor, true);
  }
  return error;
}

}  // namespace corvane
