#pragma once

namespace corvane {

/// Keeps asynchronous signals off the calling thread, so they reach the
/// threads that wait for them (the event loops) instead. On Windows there is
/// nothing to do: the console's control events run on a thread of their own.
void keepSignalsOffThisThread();

/// Blocks, on the calling thread, the signals the relay answers (stop,
/// drain, reload). A reload's exec keeps the blocked set: one that comes
/// before the new program can answer it waits instead of ending it.
void holdRelaySignals();
/// Lets them in again, once they are answered (pending ones arrive now).
void releaseRelaySignals();

}  // namespace corvane
