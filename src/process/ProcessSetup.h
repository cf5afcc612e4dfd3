#pragma once

namespace corvane {

/// Readies the process for many relayed connections: a write to a peer that
/// has gone reports an error instead of ending the process, and the relay may
/// hold as many connections as the system lets it.
void prepareProcessForRelaying();

}  // namespace corvane
