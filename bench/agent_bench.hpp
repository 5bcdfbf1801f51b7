#pragma once
// Benchmarks of the agent side: send_result to an agent that `mirl run` wraps, from several
// threads at once, beside a baseline listener that stores each record as durably; and one
// message's round trip through the wrapped agent and `mirl inbox --json`.

#include <vector>

#include "ratio_reporter.hpp"

namespace bench {

void register_agent_benchmarks();
std::vector<Comparison> agent_comparisons();
// Ends the wrapped agent if a benchmark started one; main calls it before the root goes.
void stop_wrapped_agent();

}  // namespace bench
