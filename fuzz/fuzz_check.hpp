#pragma once
// A broken invariant must stop the fuzzer like a crash does, with a line that says which.

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(condition)                                                         \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__,  \
                         #condition);                                                   \
            std::abort();                                                               \
        }                                                                               \
    } while (false)
