#pragma once
// The console report, plus a memory of each benchmark's real time per iteration, from which the
// summary after the run sets every benchmark of ours against its baseline.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour only when stdout is a terminal.
    RatioReporter();
    void ReportRuns(const std::vector<Run>& runs) override;

    // Real seconds per iteration of the named benchmark, if it ran without error: its median
    // aggregate when there were repetitions, else the median of the runs seen.
    std::optional<double> seconds(const std::string& name) const;

private:
    std::map<std::string, std::vector<double>> runs_;
    std::map<std::string, double> medians_;
};

// One line of the summary: ours over the baseline, both divided by `per` (perches for list).
struct Comparison {
    std::string label;
    std::string ours;
    std::string baseline;
    double per = 1;
    std::string per_unit;          // "perch" when the times are shown per perch
    std::optional<double> target;  // the highest ratio we accept, if there is one
};

// Prints the ratio table; returns how many comparisons with a target missed it.
int print_summary(std::ostream& out, const RatioReporter& reporter,
                  const std::vector<Comparison>& comparisons);

}  // namespace bench
