#pragma once

namespace corvane {

/// Keeps asynchronous signals off the calling thread, so they reach the
/// threads that wait for them (the event loops) instead. On Windows there is
/// nothing to do: the console's control events run on a thread of their own.
void keepSignalsOffThisThread();

}  // namespace corvane
