#pragma once

#include "Pairing.h"

namespace bench {

/// Runs the chosen workload, prints its RESULT line and returns the exit status:
/// 0 when everything was delivered intact, 1 otherwise.
int runWorkload(Bench& bench);

}  // namespace bench
