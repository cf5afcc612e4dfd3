#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"
#include "process/Config.h"
#include "process/HandoverState.h"

namespace corvane {

class Pair;
class ProgramImage;
class Server;

/// The relay's reload on SIGHUP: it checks the configuration file, the key
/// pair and the program now at its path, then replaces itself with that
/// program (execve: same process) and hands over its listening sockets and its
/// groups at rest: unused ones, plain parties waiting for a partner, plain
/// pairs relaying (with the bytes read and not yet delivered). What cannot be
/// handed over (TLS state, a pair in the middle of pairing or ending) stays
/// with a child forked just before the exec, which keeps it until it ends or
/// the drain time-out passes, then exits. Whatever is wrong before the exec
/// is logged as "Reload refused: ..." and the relay serves on unchanged; an
/// exec that fails is logged as "Reload failed: ..." and the relay resumes
/// everything it held. Linux only.
class Reload {
 public:
  /// The configuration as a start would read it now (command line over file
  /// over defaults); it logs nothing and ends nothing.
  using ConfigurationReader = std::function<Result<std::shared_ptr<Config>>()>;
  /// True once the relay is stopping: a reload then gives way.
  using Stopping = std::function<bool()>;

  Reload(Server& server, const ProgramImage& program, ConfigurationReader readConfiguration);

  /// The log file, to be written on by the new program; none while the relay logs to the standard error stream.
  void handOverLogFile(HandoverState::LogFile logFile) { logFile_ = std::move(logFile); }

  enum class Outcome {
    Refused,  ///< nothing changed
    Failed,   ///< the exec failed: everything was resumed
    Keeper,   ///< this is the child that keeps what was not handed over
  };
  /// One reload; returns only when it was refused or failed, or in the child
  /// that keeps what could not be handed over (which should then drain and
  /// stop). Runs on the primary loop.
  boost::asio::awaitable<Outcome> run(const Stopping& stopping);

 private:
  [[nodiscard]] Error checkConfiguration() const;
  /// Stops accepting, closes the HTTP connections idle between requests and
  /// waits for the exchanges in progress to end with their replies, at most
  /// for the authorization time-out.
  boost::asio::awaitable<void> freeze();
  void thaw();
  /// What a freeze collected: the state to hand over, the pairs it holds
  /// still, and how many groups stay with this process.
  struct Collected {
    HandoverState state;
    std::vector<std::shared_ptr<Pair>> frozen;
    std::size_t kept = 0;
  };
  boost::asio::awaitable<Result<Collected>> collectState();
  /// Returns only when the exec failed, or in the keeping child.
  Outcome execute(const Collected& collected);
  /// The exec, with a child forked first to keep what stays.
  Outcome forkKeeperAndExec(const Collected& collected, char* const* argv, char* const* envp);
  void becomeKeeper(const Collected& collected);

  Server& server_;
  const ProgramImage& program_;
  ConfigurationReader readConfiguration_;
  std::optional<HandoverState::LogFile> logFile_;
  std::string lastExecError_;
};

}  // namespace corvane
