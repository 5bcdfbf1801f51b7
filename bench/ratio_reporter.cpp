/*
 * Collects real time per iteration while Google Benchmark reports its runs, then prints a table of
 * ratios from it. ReportRuns fills two maps keyed by function name, one of plain runs and one of
 * median aggregates, both in seconds. print_summary reads them through seconds(), so it has to
 * come after the benchmarks have run.
 */
#include "ratio_reporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

std::string format_time(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    }
    return text;
}

std::string format_ratio(double ratio) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

std::string pad(std::string text, std::size_t width) {
    // Text already at or over the width is kept whole, which shifts the columns after it.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    // Needs at least one value, which seconds() checks first. With four values middle is 2, so
    // elements 1 and 2 are averaged.
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

RatioReporter::RatioReporter()
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        const std::string& name = run.run_name.function_name;
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median" && run.aggregate_unit == benchmark::kTime) {
                // The adjusted time is in the run's own unit; dividing by the multiplier restores
                // seconds, so 2.5 ms / 1000 is stored as 0.0025.
                medians_[name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        } else if (run.iterations > 0) {
            runs_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
        }
    }
}

std::optional<double> RatioReporter::seconds(const std::string& name) const {
    if (const auto found = medians_.find(name); found != medians_.end()) return found->second;
    const auto found = runs_.find(name);
    if (found == runs_.end() || found->second.empty()) return std::nullopt;
    return median(found->second);
}

int print_summary(std::ostream& out, const RatioReporter& reporter,
                  const std::vector<Comparison>& comparisons) {
    out << "\nOurs over baseline: median real time per iteration (list: per perch)\n"
        << pad("job", 26) << pad("ours", 20) << pad("baseline", 20) << pad("ratio", 8) << "target\n";
    // Skipped comparisons and those without a target add nothing, so 0 can also mean that nothing
    // was compared.
    int missed = 0;
    for (const Comparison& c : comparisons) {
        const auto ours = reporter.seconds(c.ours);
        const auto baseline = reporter.seconds(c.baseline);
        if (!ours || !baseline) continue;  // filtered out, or skipped with an error
        const std::string unit = c.per_unit.empty() ? "" : "/" + c.per_unit;
        const double ratio = *ours / *baseline;
        std::string verdict = "-";
        if (c.target) {
            // The unrounded ratio decides: 1.004 against a target of 1 prints as 1.00x and still
            // counts as missed.
            const bool met = ratio <= *c.target;
            if (!met) ++missed;
            verdict = "<= " + format_ratio(*c.target) + (met ? " met" : " MISSED");
        }
        out << pad(c.label, 26) << pad(format_time(*ours / c.per) + unit, 20)
            << pad(format_time(*baseline / c.per) + unit, 20) << pad(format_ratio(ratio), 8)
            << verdict << '\n';
    }
    return missed;
}

}  // namespace bench
