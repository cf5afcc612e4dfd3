#pragma once

#include <cstdio>
#include <cstdlib>

/// Stops the fuzzer on a broken promise of the code under test. libFuzzer
/// takes the abort as a crash and keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                             \
    }                                                                                           \
  } while (false)
