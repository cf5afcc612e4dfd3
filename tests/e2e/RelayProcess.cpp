#include "RelayProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "Loopback.h"

extern char** environ;

namespace e2e {

namespace {

/// The log file named by a "--logfile" option among `arguments`, as a path from
/// the test's directory; empty when there is none.
std::string logFileOf(const std::vector<std::string>& arguments, const std::string& workingDirectory) {
  std::string named;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--logfile" && i + 1 < arguments.size()) named = arguments[i + 1];
    if (arguments[i].rfind("--logfile=", 0) == 0) named = arguments[i].substr(std::string_view("--logfile=").size());
  }
  if (named.empty() || workingDirectory.empty()) return named;
  return (std::filesystem::path(workingDirectory) / named).string();
}

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                           const std::string& program) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{program};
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
  const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (failed != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { collectOutput(fd); });
  logFile_ = logFileOf(arguments, workingDirectory);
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

std::set<std::string> listeningInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

namespace {

const std::string portTaken = "address already in use";

/// Whether process `pid` holds one of the sockets listening on `port`: a
/// connection alone would not tell, as the port may belong to someone else.
bool listensOn(int pid, int port) {
  const std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (!linkError && target.starts_with("socket:[") &&
        inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool RelayProcess::waitUntilListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (listensOn(pid_, port)) return true;
    std::unique_lock lock(mutex_);
    // Nothing announces the listener: look again after a short pause, or at once
    // when the output tells the start failed.
    const auto failed = [&] { return outputClosed_ || output_.find(portTaken) != std::string::npos; };
    if (changed_.wait_for(lock, 20ms, failed)) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

void RelayProcess::interrupt() { sendStopSignal(SIGINT); }

void RelayProcess::terminate() { sendStopSignal(SIGTERM); }

void RelayProcess::sendStopSignal(int signal) {
  if (!exitStatus_) {  // a reaped pid may already belong to another process
    ::kill(pid_, signal);
    stopSignal_ = signal;
    stopSignalSentAt_ = std::chrono::steady_clock::now();
  }
}

bool RelayProcess::stopAcknowledged() {
  // The line of this signal: a reload's "Signal received: hangup" acknowledges no stop.
  const std::string acknowledgement =
      stopSignal_ == SIGTERM ? "Signal received: terminated" : "Signal received: interrupt";
  if (output().find(acknowledgement) != std::string::npos) return true;
  if (logFile_.empty()) return false;
  std::ifstream file(logFile_);
  const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return logged.find(acknowledgement) != std::string::npos;
}

/// ThreadSanitizer's runtime holds back a signal that reaches a thread outside
/// the calls it intercepts and hands it on later, and with GCC 12 it now and
/// then never does: about once in forty starts under load, the relay went on
/// idle and answering, without a "Signal received" line. Under it a stop
/// signal not acknowledged within three seconds is sent again; other builds
/// send it once, so a signal the relay itself lost fails their tests.
void RelayProcess::repeatUnacknowledgedStopSignal() {
#if defined(RELAY_UNDER_THREAD_SANITIZER)
  constexpr auto acknowledgementWait = 3s;
  if (stopSignal_ != 0 && std::chrono::steady_clock::now() - stopSignalSentAt_ >= acknowledgementWait &&
      !stopAcknowledged()) {
    sendStopSignal(stopSignal_);
  }
#endif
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
    repeatUnacknowledgedStopSignal();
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

StartedRelay startOnFreePort(const std::function<std::vector<std::string>(int port)>& argumentsFor,
                             const std::string& workingDirectory, const std::string& program) {
  constexpr int attempts = 5;
  for (int attempt = 1;; ++attempt) {
    StartedRelay started;
    started.port = freePort();
    started.process = std::make_unique<RelayProcess>(argumentsFor(started.port), workingDirectory, program);
    if (started.process->waitUntilListening(started.port) || attempt == attempts ||
        started.process->output().find(portTaken) == std::string::npos) {
      return started;
    }
    started.process->waitForExit();  // it stops by itself after the failed bind
  }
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

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

}  // namespace e2e
