#pragma once

namespace corvane {

/// The relay's process entry: options, log, configuration, server, and the wait
/// for an interrupt or a server error. Returns the exit status.
int RelayMain(int argc, char** argv);

}  // namespace corvane
