// TopK selection of the layer on rows of 1x1000 and 8x32000 (vocabulary-sized), one
// thread, beside a std::partial_sort of the same (value, index) rows in the same run.
// Both produce the K largest in order, ties by lower index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/graph/layer/topk_layer.h"

namespace {

using nodra::core::TopKEntry;

// Rows lie back to back in values, so row r starts at r * length.
struct Rows {
    int64_t count;
    int64_t length;
    std::vector<float> values;
};

// Args: shape (0: 1x1000, 1: 8x32000), K.
Rows rowsOf(int64_t which) {
    // Any argument other than 0 gives 8 rows of 32000, 256,000 values; the fixed seed below hands
    // both benchmarks identical data.
    Rows rows{which == 0 ? 1 : 8, which == 0 ? 1000 : 32000, {}};
    rows.values.resize(static_cast<size_t>(rows.count * rows.length));
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 4.0f);
    for (float& v : rows.values) v = dist(rng);
    return rows;
}

void BM_TopKLayerSelection(benchmark::State& state) {
    const Rows rows = rowsOf(state.range(0));
    const auto k = static_cast<uint64_t>(state.range(1));
    // Scratch holds one row and is reused, as are the K outputs, which each row overwrites; hence
    // the results are marked as used inside the row loop.
    std::vector<TopKEntry> scratch(static_cast<size_t>(rows.length));
    std::vector<float> values(k), indices(k);
    for (auto _ : state) {
        for (int64_t r = 0; r < rows.count; ++r) {
            nodra::core::selectTopK(rows.values.data() + r * rows.length,
                                    static_cast<uint64_t>(rows.length), 1, k, true, true,
                                    scratch.data(), values.data(), indices.data(), 1);
            benchmark::DoNotOptimize(values.data());
            benchmark::DoNotOptimize(indices.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * rows.count * rows.length);
}

void BM_StdPartialSort(benchmark::State& state) {
    const Rows rows = rowsOf(state.range(0));
    const auto k = static_cast<size_t>(state.range(1));
    std::vector<TopKEntry> scratch(static_cast<size_t>(rows.length));
    std::vector<float> values(k), indices(k);
    // The index decides ties because std::partial_sort is not stable: of (2.0, 3) and (2.0, 7),
    // index 3 comes first.
    auto before = [](const TopKEntry& a, const TopKEntry& b) {
        return a.value != b.value ? a.value > b.value : a.index < b.index;
    };
    for (auto _ : state) {
        for (int64_t r = 0; r < rows.count; ++r) {
            const float* row = rows.values.data() + r * rows.length;
            // Refilled for each row, inside the timed loop, since the sort below leaves the
            // entries reordered.
            for (int64_t i = 0; i < rows.length; ++i) scratch[i] = {row[i], i};
            // K must not exceed the row length, or the middle iterator would pass the end; the
            // largest K registered is 500, the shortest row 1000.
            std::partial_sort(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(k),
                              scratch.end(), before);
            for (size_t j = 0; j < k; ++j) {
                values[j] = scratch[j].value;
                // A float holds integers exactly up to 2^24, so the highest index here, 31999,
                // survives the conversion.
                indices[j] = static_cast<float>(scratch[j].index);
            }
            benchmark::DoNotOptimize(values.data());
            benchmark::DoNotOptimize(indices.data());
        }
    }
    // Items are the input values scanned, not the K selected, so rates stay comparable across K.
    state.SetItemsProcessed(state.iterations() * rows.count * rows.length);
}

// Both benchmarks share these eight shape and K pairs, so their results can be matched case by
// case.
void topkArgs(benchmark::internal::Benchmark* b) {
    for (int64_t shape : {0, 1}) {
        for (int64_t k : {1, 5, 50, 500}) b->Args({shape, k});
    }
}

BENCHMARK(BM_TopKLayerSelection)->Apply(topkArgs);
BENCHMARK(BM_StdPartialSort)->Apply(topkArgs);

}  // namespace
