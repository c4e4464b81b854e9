#include "core/graph/graph_profiler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace nodra::core {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Nearest integer, halves away from zero; saturates, NaN gives 0.
int64_t roundToInt64(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // 2^63 is exact in double; anything at or past it does not fit.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (rounded < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

// Whole microseconds from tick t0 to tick t1; a clock that stepped back counts as
// no time.
int64_t microsBetween(int64_t t0, int64_t t1) {
    int64_t elapsed = 0;
    if (__builtin_sub_overflow(t1, t0, &elapsed)) {
        elapsed = t1 > t0 ? std::numeric_limits<int64_t>::max() : 0;
    }
    return elapsed > 0 ? elapsed / 10 : 0;
}

}  // namespace

int64_t Graph::Profiler::steadyTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Graph::Profiler::Profiler() : Profiler(&Profiler::steadyTicks) {}

Graph::Profiler::Profiler(Clock clock) : clock_(clock ? std::move(clock) : &steadyTicks) {}

Graph::Profiler::~Profiler() = default;

bool Graph::Profiler::measure(LayerBase& layer) {
    const int64_t t0 = clock_();
    const bool result = layer.run();
    const int64_t micros = microsBetween(t0, clock_());

    samples_[layer.getName()].push_back(micros);
    int64_t& typeTotal = currentTypeTotals_[layer.getDisplayType()];
    typeTotal = saturatingAdd(typeTotal, micros);
    currentRunTotal_ = saturatingAdd(currentRunTotal_, micros);
    return result;
}

void Graph::Profiler::beginRun() {
    currentRunTotal_ = 0;
    currentTypeTotals_.clear();
    runStart_ = clock_();
}

void Graph::Profiler::endRun() {
    runTimes_.push_back(microsBetween(runStart_, clock_()));
    runTotals_.push_back(currentRunTotal_);
    for (const auto& entry : currentTypeTotals_) {
        typeRunTotals_[entry.first].push_back(entry.second);
    }
}

size_t averagedSampleCount(const std::vector<int64_t>& samples) {
    return samples.size() > 1 ? samples.size() - 1 : samples.size();
}

std::pair<int64_t, int64_t> averageAndVariance(const std::vector<int64_t>& samples) {
    if (samples.empty()) return {0, 0};
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (int64_t sample : samples) {
        const double value = static_cast<double>(sample);
        sum += value;
        sumOfSquares += value * value;
    }
    double n = static_cast<double>(samples.size());
    if (samples.size() > 1) {
        // The first run pays for one-time preparation: it is not counted.
        const double first = static_cast<double>(samples.front());
        sum -= first;
        sumOfSquares -= first * first;
        n -= 1.0;
    }
    const double mean = sum / n;
    // Rounding in the two sums can leave a tiny negative difference.
    const double variance = std::max(0.0, sumOfSquares / n - mean * mean);
    return {roundToInt64(mean), roundToInt64(variance)};
}

}  // namespace nodra::core
