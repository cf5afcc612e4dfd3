/*
 * Runs shell commands for the tests with a deadline, and builds an HTTP status probe on top by
 * calling curl. The child's standard output goes into a pipe, which the parent reads until every
 * writer has closed it or time is up. The shell leads its own process group, so on a timeout the
 * whole group is killed before the shell is waited for.
 */
#include "ShellCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace e2e {

std::string runCommand(const std::string& command, int* status, std::chrono::milliseconds timeout) {
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the shell; the copy made as its standard
  // output stays open. The parent must also close its write end, or the read would never see the
  // end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A process group of its own: a pipeline's every process goes at the deadline.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes the group id, which is what makes kill with -pid
  // work below.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> argv{"/bin/sh", "-c", command};
  std::vector<char*> argvPointers{argv[0].data(), argv[1].data(), argv[2].data(), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argvPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (failed != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("cannot start /bin/sh");
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  bool timedOut = false;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{pipeFds[0], POLLIN, 0};
    // Time already used up counts as a timeout without calling poll, for which a negative value
    // would mean waiting forever.
    const int ready = left.count() <= 0 ? 0 : ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t count = ::read(pipeFds[0], chunk, sizeof chunk);
    if (count <= 0) break;  // every writer closed its end: the command is done
    output.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(-pid, SIGKILL);
  int result = 0;
  ::waitpid(pid, &result, 0);
  if (timedOut) ::kill(-pid, SIGKILL);  // anything the shell left behind
  // A command ended by signal 9, for example, gives 128 + 9 = 137.
  if (status != nullptr) {
    *status = timedOut ? -1 : WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result);
  }
  return output;
}

std::string httpStatusAt(const std::string& host, int port, const std::string& path) {
  int status = 0;
  // The single quotes keep the shell from interpreting the URL, so host and path must not contain
  // one. With -g curl takes brackets, as in an IPv6 host, literally.
  const std::string code = runCommand("curl -s -g --max-time 10 -o /dev/null -w '%{http_code}' 'http://" + host + ":" +
                                          std::to_string(port) + path + "'",
                                      &status);
  if (status == 7) {  // curl could not connect
    return "refused";
  }
  return status == 0 ? code : "curl exit status " + std::to_string(status);
}

}  // namespace e2e
