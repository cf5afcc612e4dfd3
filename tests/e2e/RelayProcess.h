#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

/// The real relay program, started with arguments in a working directory, its
/// standard error collected as it comes. Every wait is bounded.
class RelayProcess {
 public:
  /// `program` is the relay built here unless a test runs a copy of it.
  RelayProcess(const std::vector<std::string>& arguments, const std::string& workingDirectory = {},
               const std::string& program = RELAY_BINARY);
  ~RelayProcess();

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  /// True once standard error holds `text`; false after `timeout`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
  /// True once `condition` holds for the standard error collected so far (it is
  /// checked at each new piece of output); false when the output ends or after `timeout`.
  bool waitUntil(const std::function<bool(const std::string& output)>& condition,
                 std::chrono::milliseconds timeout = 10s);
  /// True once the process holds a listening TCP socket on `port`; false as soon as it
  /// reports that the address is in use or its output ends, or after `timeout`.
  bool waitUntilListening(int port, std::chrono::milliseconds timeout = 10s);
  /// Sends SIGINT, the console's interrupt.
  void interrupt();
  /// Sends SIGTERM, a service manager's stop.
  void terminate();
  /// The exit status, or nothing when the process did not end in time (it is killed then).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  std::string output();
  [[nodiscard]] int pid() const { return pid_; }

 private:
  void collectOutput(int fd);
  void sendStopSignal(int signal);
  void repeatUnacknowledgedStopSignal();
  [[nodiscard]] bool stopAcknowledged();

  int pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool outputClosed_ = false;
  /// Where the relay logs instead of standard error, when it was told.
  std::string logFile_;
  int stopSignal_ = 0;
  std::chrono::steady_clock::time_point stopSignalSentAt_;
};

struct Finished {
  std::optional<int> status;
  std::string output;
};

/// A relay listening on a port that was free a moment before it started.
struct StartedRelay {
  std::unique_ptr<RelayProcess> process;
  int port = 0;
};

/// Starts the relay with the arguments `argumentsFor(port)` gives for a port
/// freePort() found, and waits until it listens there. Another process can take
/// the port between the probe and the relay's bind; the relay then reports
/// "address already in use" and stops, and a fresh port is tried, a few times at
/// most. A relay that fails for any other reason is returned as it is, for the
/// caller's checks to report.
StartedRelay startOnFreePort(const std::function<std::vector<std::string>(int port)>& argumentsFor,
                             const std::string& workingDirectory = {}, const std::string& program = RELAY_BINARY);

/// The inodes of the sockets listening on `port` (any address), from the
/// kernel's TCP tables: the same inodes after a reload are the same sockets.
std::set<std::string> listeningInodes(int port);

/// Runs the relay to its end (it is killed after `timeout`).
Finished runRelay(const std::vector<std::string>& arguments, const std::string& workingDirectory = {},
                  std::chrono::milliseconds timeout = 10s);

/// The lines of `output` without the "date time file:line: " header of each.
std::vector<std::string> messages(const std::string& output);

/// How often `part` occurs in `text` (occurrences that do not overlap).
std::size_t occurrences(const std::string& text, const std::string& part);

}  // namespace e2e
