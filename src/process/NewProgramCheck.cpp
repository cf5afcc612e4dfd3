/*
 * Starts a program with the given arguments plus "--check-config" as a child process and turns the
 * way it ends into an Error, empty when it exits with 0. The child's standard output and error
 * share one pipe, which the coroutine reads until it closes or the time limit cancels the read.
 * Only then is the exit status polled, against the same deadline, and a child without one by then
 * is killed and reaped. For a failed check, the last printed line becomes part of the error text.
 */
#include "process/NewProgramCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "process/HandoverFile.h"
#include "process/HandoverState.h"

extern char** environ;

namespace corvane {

namespace asio = boost::asio;

namespace {

/// The last line of what the check printed, without its log header: the verdict.
std::string lastLine(std::string output) {
  // Trailing line breaks go first, or the search below would stop at the final one and give an
  // empty line: "a\nb\n" yields "b".
  while (!output.empty() && output.back() == '\n') {
    output.pop_back();
  }
  std::string line = output.substr(output.rfind('\n') + 1);  // npos + 1 is 0
  // "2024/05/06 10:11:12 File.cpp:12: message": the message alone.
  if (const auto header = line.find(": "); header != std::string::npos && line.find(".cpp:") < header) {
    // A line with no ".cpp:" ahead of its first ": " stays whole, so "port: bad" keeps its "port".
    line.erase(0, header + 2);
  }
  return line;
}

// On success the caller owns both: the descriptor must be closed and the child waited for.
struct Spawned {
  pid_t pid = -1;
  int output = -1;  ///< read end of the child's standard output and error
};

Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  // Close-on-exec keeps both ends out of any other program started meanwhile, where a stray write
  // end would hold back the end of file. The copies made by dup2 don't carry the flag, so the
  // child keeps its two outputs.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return {{}, Error::withMessage(fmt::format("pipe: {}", std::strerror(errno)))};
  }
  std::vector<std::string> line = arguments;
  line.emplace_back("--check-config");
  // The pointers are taken once `line` is complete, since a growing vector may move its strings
  // and leave them dangling.
  std::vector<char*> argv;
  for (std::string& argument : line) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // The check also asks whether the program can read the state it would be handed.
  const std::string formatEntry =
      fmt::format("{}={}", HandoverFile::formatVariable, HandoverState::currentFormat);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited entry of this name is left out, so that the child finds only the one appended
    // below.
    if (!std::string_view(*entry).starts_with(std::string(HandoverFile::formatVariable) + "=")) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(const_cast<char*>(formatEntry.c_str()));
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  pid_t pid = -1;
  // The error number is the return value here, not errno. The path is used as given, without a
  // search through PATH.
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (failed != 0) {
    ::close(pipeEnds[0]);
    return {{}, Error::withMessage(fmt::format("{}: {}", program, std::strerror(failed)))};
  }
  return {{pid, pipeEnds[0]}, {}};
}

/// The exit status, waiting at most until `deadline`; none when it did not end by then.
asio::awaitable<std::optional<int>> exitStatusBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer look(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      co_return status;
    }
    // The deadline is looked at after waitpid, so a child that has already ended still gives its
    // status when time is up. A failing waitpid also counts as no status.
    if (ended < 0 || std::chrono::steady_clock::now() >= deadline) {
      co_return std::nullopt;
    }
    look.expires_after(std::chrono::milliseconds(10));
    co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Error> NewProgramCheck::run(const std::string& program, const std::vector<std::string>& arguments) {
  auto [child, spawnError] = spawn(program, arguments);
  if (spawnError) {
    co_return spawnError;
  }
  // One deadline covers both reading and waiting, so the two together don't get the limit twice.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor output(executor, child.output);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([&output](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      output.cancel(ignored);  // a check that hangs is cut off
    }
  });
  std::string text;
  // End of file is the normal end of this read. The error is dropped because the exit status
  // decides, and `text` keeps what arrived before a cancellation.
  co_await asio::async_read(output, asio::dynamic_buffer(text), asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  // A child may close its outputs before it exits, so the end of the output doesn't yet mean a
  // status is there.
  std::optional<int> status = co_await exitStatusBy(child.pid, deadline);
  if (!status) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    co_return Error::withMessage(fmt::format("{} --check-config gave no answer within {}s", program, timeLimit.count()));
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    co_return Error{};
  }
  const std::string how = WIFEXITED(*status) ? fmt::format("exit status {}", WEXITSTATUS(*status))
                                             : fmt::format("signal {}", WTERMSIG(*status));
  const std::string said = lastLine(std::move(text));
  co_return Error::withMessage(
      fmt::format("{} --check-config ended with {}{}", program, how, said.empty() ? "" : ": " + said));
}

}  // namespace corvane
