#pragma once

#include "common/Error.h"
#include "process/Config.h"

namespace corvane {

/// A reload hands the listening sockets over as they are: a configuration
/// that would listen elsewhere (another port, other `bind` addresses, another
/// `metrics_bind`) needs a restart instead.
class ListenersUnchanged {
 public:
  /// Refuses `next` when it listens elsewhere than `running`, naming what
  /// changed ("the port cannot change on a reload (8080 -> 8443); restart the
  /// relay."). The same addresses in another order or spelling are no change.
  static Error check(const Config& running, const Config& next);
};

}  // namespace corvane
