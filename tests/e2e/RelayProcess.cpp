#include "RelayProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

RelayProcess::RelayProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{RELAY_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers;
  for (auto& argument : argv) {
    argvPointers.push_back(argument.data());
  }
  argvPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  const int failed = ::posix_spawn(&pid_, RELAY_BINARY, &actions, nullptr, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (failed != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start " RELAY_BINARY);
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { collectOutput(fd); });
}

RelayProcess::~RelayProcess() {
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    waitForExit(5s);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

void RelayProcess::collectOutput(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) {
      break;
    }
    std::lock_guard lock(mutex_);
    output_.append(chunk, static_cast<std::size_t>(count));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  outputClosed_ = true;
  changed_.notify_all();
}

bool RelayProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || outputClosed_; }) &&
         output_.find(text) != std::string::npos;
}

bool RelayProcess::waitUntil(const std::function<bool(const std::string& output)>& condition,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(output_) || outputClosed_; }) && condition(output_);
}

void RelayProcess::interrupt() {
  if (!exitStatus_) {  // a reaped pid may already belong to another process
    ::kill(pid_, SIGINT);
  }
}

std::optional<int> RelayProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitStatus_) {
    return exitStatus_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exitStatus_ = 128 + SIGKILL;
      if (reader_.joinable()) {
        reader_.join();
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  return exitStatus_;
}

std::string RelayProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

Finished runRelay(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                  std::chrono::milliseconds timeout) {
  RelayProcess relay(arguments, workingDirectory);
  Finished finished;
  finished.status = relay.waitForExit(timeout);
  finished.output = relay.output();
  return finished;
}

std::vector<std::string> messages(const std::string& output) {
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+:\d+: )");
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(std::regex_replace(line, header, "", std::regex_constants::format_first_only));
  }
  return lines;
}

}  // namespace e2e
