#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "common/Error.h"
#include "process/Config.h"
#include "process/HandoverState.h"

namespace corvane {

class ProgramImage;
class Server;

/// The relay's reload on SIGHUP: it checks the configuration file, the key
/// pair and the program now at its path, then replaces itself with that
/// program (execve: same process) and hands over its listening socket and its
/// groups. Whatever is wrong before the exec is logged as "Reload refused: ..."
/// and the relay serves on unchanged; an exec that fails is logged as
/// "Reload failed: ..." and the relay resumes. Linux only.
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

  /// One reload; returns only when it was refused or failed. Runs on the primary loop.
  boost::asio::awaitable<void> run(const Stopping& stopping);

 private:
  [[nodiscard]] Error checkConfiguration() const;
  /// Stops accepting, closes the HTTP connections idle between requests and
  /// waits for the exchanges in progress to end with their replies, at most
  /// for the authorization time-out.
  boost::asio::awaitable<void> freeze();
  void thaw();
  /// The state to hand over; an error when something is held that cannot be handed over.
  boost::asio::awaitable<Result<HandoverState>> collectState();
  /// Returns only when the exec failed.
  [[nodiscard]] Error execute(const HandoverState& state) const;

  Server& server_;
  const ProgramImage& program_;
  ConfigurationReader readConfiguration_;
  std::optional<HandoverState::LogFile> logFile_;
};

}  // namespace corvane
