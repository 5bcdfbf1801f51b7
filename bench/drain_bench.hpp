#pragma once
// The spool drain: 64 queued messages moved into an inbox by drain_spool, beside a baseline that
// does the least work that moves them as durably (each file flushed and renamed, the inbox
// flushed once, the rows deleted in one commit).

#include <vector>

#include "ratio_reporter.hpp"

namespace bench {

void register_drain_benchmarks();
std::vector<Comparison> drain_comparisons();

}  // namespace bench
