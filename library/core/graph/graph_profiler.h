// Per-layer timing of graph runs. While profiling is on (Graph::setProfileMode), the
// graph runs every layer through Profiler::measure, which keeps the time of each
// execution per layer name and sums the times per display type and per run; the
// graph summary prints averages and variances from them. Times are microseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph.h"

namespace nodra::core {

class Graph::Profiler {
public:
    // A monotonic clock in ticks of 100 nanoseconds.
    using Clock = std::function<int64_t()>;

    Profiler();
    explicit Profiler(Clock clock);
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;
    virtual ~Profiler();

    // Runs the layer (LayerBase::run), records its time and returns the layer's
    // answer unchanged.
    bool measure(LayerBase& layer);
    // The start of a graph run: the current run and per-type totals start at 0 and
    // the run's own clock starts.
    void beginRun();
    // The end of a graph run: the current totals and the time since beginRun join
    // the per-run lists.
    void endRun();

    // Execution times per layer name, in execution order, across runs.
    const std::map<std::string, std::vector<int64_t>>& layerSamples() const { return samples_; }
    // Per display type, its total time in each finished run that executed it.
    const std::map<std::string, std::vector<int64_t>>& typeRunTotals() const {
        return typeRunTotals_;
    }
    // The total layer time of each finished run.
    const std::vector<int64_t>& runTotals() const { return runTotals_; }
    // The time of each finished run from beginRun to endRun: its layers and the
    // executor's work before, between and after them.
    const std::vector<int64_t>& runTimes() const { return runTimes_; }

    // std::chrono::steady_clock in 100-nanosecond ticks.
    static int64_t steadyTicks();

private:
    std::map<std::string, std::vector<int64_t>> samples_;
    std::map<std::string, std::vector<int64_t>> typeRunTotals_;
    std::vector<int64_t> runTotals_;
    std::vector<int64_t> runTimes_;
    int64_t currentRunTotal_ = 0;
    int64_t runStart_ = 0;
    std::map<std::string, int64_t> currentTypeTotals_;
    Clock clock_;
};

// (average, population variance) of the samples, the first (oldest) one left out
// when there are several; both rounded to the nearest integer, halves away from zero.
// An empty list gives (0, 0).
// The variance is in the samples' unit squared (us^2 for times).
std::pair<int64_t, int64_t> averageAndVariance(const std::vector<int64_t>& samples);
// How many of the samples averageAndVariance takes: all but the first when there
// are several.
size_t averagedSampleCount(const std::vector<int64_t>& samples);

}  // namespace nodra::core
