#pragma once
// How every benchmark of ours meets a failure: it is skipped with its reason, and the run goes
// on with the next one, so that one broken scenario never hides the others' figures.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <exception>
#include <string>

namespace bench {

// Runs a set-up step, which returns an empty text or what went wrong; a problem or an exception
// skips the benchmark. Everything the previous benchmark left to write back goes first, so that
// its writeback does not land in this one's measurement.
template <class Step>
bool set_up(benchmark::State& state, Step&& step) {
    ::sync();
    try {
        if (const std::string problem = step(); !problem.empty()) {
            state.SkipWithError(problem.c_str());
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
}

// Runs `iteration` once per timed iteration; the first one that returns false skips the
// benchmark with `failure` and ends its loop.
template <class Iteration>
void each_iteration(benchmark::State& state, const char* failure, Iteration&& iteration) {
    for (auto _ : state) {
        if (!iteration()) {
            state.SkipWithError(failure);
            break;
        }
    }
}

}  // namespace bench
