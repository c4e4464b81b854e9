// Non-maximum suppression at detector sizes: 1000 and 10 000 boxes x 80 classes,
// score threshold 0.05, IoU threshold 0.5, every survivor kept. Measured three ways
// in the same run: the layer's selection routine over the 80 classes, the whole
// NonMaxSuppression layer through a one-node graph (one thread), and a plain O(n^2)
// greedy reference in double precision that compares every candidate with every
// candidate still standing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/graph/layer/non_max_suppression_layer.h"

namespace {

constexpr int64_t kClasses = 80;

struct Problem {
    int64_t count;
    std::vector<float> boxes;   // [count, 4] as (y1, x1, y2, x2) in [0, 1]
    std::vector<float> scores;  // [kClasses, count]
};

Problem problemOf(int64_t count) {
    Problem p{count, {}, {}};
    std::mt19937 random(17);
    std::uniform_real_distribution<float> pos(0.0f, 0.95f), size(0.01f, 0.08f), unit(0.0f, 1.0f);
    for (int64_t i = 0; i < count; ++i) {
        const float y = pos(random), x = pos(random);
        p.boxes.insert(p.boxes.end(), {y, x, y + size(random), x + size(random)});
    }
    p.scores.resize(static_cast<size_t>(kClasses * count));
    for (float& s : p.scores) s = unit(random);
    return p;
}

void BM_NmsSelectCandidates(benchmark::State& state) {
    const Problem p = problemOf(state.range(0));
    std::vector<nodra::core::NmsBox> boxes;
    for (int64_t i = 0; i < p.count; ++i) {
        const float* d = &p.boxes[i * 4];
        boxes.push_back(nodra::core::makeBoxFromCorners(d[1], d[0], d[3], d[2]));
    }
    const auto n = static_cast<uint32_t>(p.count);
    size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (int64_t c = 0; c < kClasses; ++c) {
            kept +=
                nodra::core::selectCandidates(boxes, &p.scores[c * p.count], n, 0.05f, 0.5f, n, 0)
                    .size();
        }
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
}

void BM_NmsLayer(benchmark::State& state) {
    const Problem p = problemOf(state.range(0));
    // All five operands are graph inputs, as a detector's exported graph feeds them.
    const std::string text =
        "ir_version: 8\nopset_import { domain: \"\" version: 11 }\ngraph {\n"
        "  node { input: \"boxes\" input: \"scores\" input: \"max\" input: \"iou\" input: "
        "\"score\" output: \"y\" op_type: \"NonMaxSuppression\" }\n" +
        nodra::bench::inputText("boxes", {1, p.count, 4}) +
        nodra::bench::inputText("scores", {1, kClasses, p.count}) +
        "  input { name: \"max\" type { tensor_type { elem_type: 7 shape { dim { dim_value: 1 "
        "} } } } }\n" +
        nodra::bench::inputText("iou", {1}) + nodra::bench::inputText("score", {1}) +
        "  output { name: \"y\" }\n}\n";
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    std::unique_ptr<nodra::core::Graph> graph = nodra::bench::buildModel(text, instance);
    const float limit = static_cast<float>(p.count), iou = 0.5f, score = 0.05f;
    for (auto _ : state) {
        // Graph inputs are consumed by a run: set them again each time.
        graph->setInputBlobData(0, p.boxes.data(), p.boxes.size() * sizeof(float));
        graph->setInputBlobData(1, p.scores.data(), p.scores.size() * sizeof(float));
        graph->setInputBlobData(2, &limit, sizeof(float));
        graph->setInputBlobData(3, &iou, sizeof(float));
        graph->setInputBlobData(4, &score, sizeof(float));
        graph->predict();
    }
}

// The textbook greedy: candidates by descending score; each is kept unless a kept box
// overlaps it by more than the threshold. Every pair may be compared: O(n^2).
void BM_NmsReference(benchmark::State& state) {
    const Problem p = problemOf(state.range(0));
    const auto overlap = [&p](int64_t a, int64_t b) {
        const float* u = &p.boxes[a * 4];
        const float* v = &p.boxes[b * 4];
        const double h = std::min<double>(u[2], v[2]) - std::max<double>(u[0], v[0]);
        const double w = std::min<double>(u[3], v[3]) - std::max<double>(u[1], v[1]);
        if (h <= 0 || w <= 0) return 0.0;
        const double areaU = double(u[2] - u[0]) * (u[3] - u[1]);
        const double areaV = double(v[2] - v[0]) * (v[3] - v[1]);
        return h * w / (areaU + areaV - h * w);
    };
    size_t kept = 0;
    for (auto _ : state) {
        kept = 0;
        for (int64_t c = 0; c < kClasses; ++c) {
            const float* s = &p.scores[c * p.count];
            std::vector<int64_t> order;
            for (int64_t i = 0; i < p.count; ++i) {
                if (s[i] > 0.05f) order.push_back(i);
            }
            std::stable_sort(order.begin(), order.end(),
                             [s](int64_t a, int64_t b) { return s[a] > s[b]; });
            std::vector<int64_t> chosen;
            for (int64_t i : order) {
                bool suppressed = false;
                for (int64_t k : chosen) suppressed = suppressed || overlap(k, i) > 0.5;
                if (!suppressed) chosen.push_back(i);
            }
            kept += chosen.size();
        }
        benchmark::DoNotOptimize(kept);
    }
    state.counters["kept"] = static_cast<double>(kept);
}

BENCHMARK(BM_NmsSelectCandidates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NmsLayer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NmsReference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
