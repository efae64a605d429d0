#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant ends the run at once; libFuzzer keeps the input that
// did it as a crash artifact.
#define FUZZ_REQUIRE(condition)                                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
