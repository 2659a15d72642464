// The one way a fuzz target reports a broken promise: a message on stderr and
// an abort, which libFuzzer keeps as a crash input like any sanitizer
// finding. Active in every build type, unlike assert.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                      \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, \
                   what, #condition);                                                    \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
