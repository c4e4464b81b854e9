// The cubic plane resampler (plane_resampler.h).
#include "pose/plane_resampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>
#include <utility>

namespace nodra::pose {

namespace {

std::atomic<uint32_t> testThreadCount{0};

// The horizontal taps, and for an enlarging pass the same taps regrouped: runs of
// neighbouring destination columns that read the same four source values (about
// dstW / srcW columns each), and the weights by position, so that a run's loop
// multiplies four values held in registers by contiguous weights (vectorised by the
// compiler). Each value is w0 x a + w1 x b + w2 x c + w3 x d, in that order, either
// way. Runs of fewer than two columns on average (a shrinking pass) cost more than
// the loads they save: those go tap by tap (pose_resample_bench, 3 planes 1280x720
// to 656x368).
struct HorizontalRun {
    uint32_t begin, end;  // destination columns [begin, end)
    int32_t i[4];
};

struct HorizontalPlan {
    std::vector<CubicTap> taps;  // dstW taps
    std::vector<HorizontalRun> runs;
    std::vector<float> w[4];  // dstW weights each; all empty: tap by tap
};

HorizontalPlan planHorizontal(std::vector<CubicTap> columnTaps) {
    HorizontalPlan plan;
    plan.taps = std::move(columnTaps);
    const std::vector<CubicTap>& taps = plan.taps;
    for (uint32_t c = 0; c < taps.size(); ++c) {
        const CubicTap& tap = taps[c];
        if (plan.runs.empty() || !std::equal(tap.i, tap.i + 4, plan.runs.back().i)) {
            plan.runs.push_back({c, c, {tap.i[0], tap.i[1], tap.i[2], tap.i[3]}});
        }
        plan.runs.back().end = c + 1;
    }
    if (plan.runs.size() * 2 > taps.size()) {
        plan.runs.clear();
        return plan;
    }
    for (int k = 0; k < 4; ++k) {
        plan.w[k].resize(taps.size());
        for (size_t c = 0; c < taps.size(); ++c) plan.w[k][c] = taps[c].w[k];
    }
    return plan;
}

// What every worker reads: shared, unchanging for the call.
struct ResampleWork {
    const float* src;
    float* dst;
    uint32_t srcW, srcH, dstW, dstH;
    const HorizontalPlan* horizontal;
    const CubicTap* vertical;  // dstH taps
};

// Resamples planes [run.first, run.first + run.count); `row` holds srcW floats.
template <bool kInputForm>
void resamplePlaneRun(const ResampleWork& work, PlaneRun run, float* row) {
    const size_t srcPlane = size_t{work.srcW} * work.srcH;
    const size_t dstPlane = size_t{work.dstW} * work.dstH;
    const float* w0 = work.horizontal->w[0].data();
    const float* w1 = work.horizontal->w[1].data();
    const float* w2 = work.horizontal->w[2].data();
    const float* w3 = work.horizontal->w[3].data();
    for (uint32_t p = run.first; p < run.first + run.count; ++p) {
        const float* s = work.src + p * srcPlane;
        float* d = work.dst + p * dstPlane;
        for (uint32_t r = 0; r < work.dstH; ++r) {
            const CubicTap& v = work.vertical[r];
            const float* s0 = s + size_t(v.i[0]) * work.srcW;
            const float* s1 = s + size_t(v.i[1]) * work.srcW;
            const float* s2 = s + size_t(v.i[2]) * work.srcW;
            const float* s3 = s + size_t(v.i[3]) * work.srcW;
            for (uint32_t x = 0; x < work.srcW; ++x) {
                row[x] = v.w[0] * s0[x] + v.w[1] * s1[x] + v.w[2] * s2[x] + v.w[3] * s3[x];
            }
            float* out = d + size_t{r} * work.dstW;
            if (work.horizontal->runs.empty()) {
                for (uint32_t x = 0; x < work.dstW; ++x) {
                    const CubicTap& h = work.horizontal->taps[x];
                    const float value = h.w[0] * row[h.i[0]] + h.w[1] * row[h.i[1]] +
                                        h.w[2] * row[h.i[2]] + h.w[3] * row[h.i[3]];
                    out[x] = kInputForm ? value * 0.00390625f - 0.5f : value;
                }
                continue;
            }
            for (const HorizontalRun& h : work.horizontal->runs) {
                const float a = row[h.i[0]], b = row[h.i[1]], c = row[h.i[2]], e = row[h.i[3]];
                for (uint32_t x = h.begin; x < h.end; ++x) {
                    const float value = w0[x] * a + w1[x] * b + w2[x] * c + w3[x] * e;
                    out[x] = kInputForm ? value * 0.00390625f - 0.5f : value;
                }
            }
        }
    }
}

template <bool kInputForm>
void resizePlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                  uint32_t dstH) {
    const HorizontalPlan horizontal = planHorizontal(buildCubicTaps(dstW, srcShape.x));
    const std::vector<CubicTap> vertical = buildCubicTaps(dstH, srcShape.y);
    const ResampleWork work{src,  dst,  srcShape.x,  srcShape.y,
                            dstW, dstH, &horizontal, vertical.data()};
    const uint32_t planes = srcShape.z * srcShape.w;
    const std::vector<PlaneRun> runs = planPlaneRuns(planes, resamplerThreadCount());
    // Row buffers are made here, so that a failed allocation is the caller's error.
    std::vector<std::vector<float>> rows(runs.size(), std::vector<float>(srcShape.x));
    std::vector<std::thread> threads;
    threads.reserve(runs.size() - 1);
    try {
        for (size_t t = 0; t + 1 < runs.size(); ++t) {
            threads.emplace_back([&work, run = runs[t], row = rows[t].data()] {
                resamplePlaneRun<kInputForm>(work, run, row);
            });
        }
    } catch (...) {
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    resamplePlaneRun<kInputForm>(work, runs.back(), rows.back().data());
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

std::vector<CubicTap> buildCubicTaps(uint32_t dst, uint32_t src) {
    std::vector<CubicTap> taps(dst);
    const float step = dst > 1 ? static_cast<float>(src - 1) / static_cast<float>(dst - 1) : 0.0f;
    const int32_t last = static_cast<int32_t>(src) - 1;
    for (uint32_t i = 0; i < dst; ++i) {
        const float p = static_cast<float>(i) * step;
        const int32_t g = static_cast<int32_t>(std::floor(p));
        const float t = p - static_cast<float>(g);
        const float t2 = t * t;
        const float t3 = t2 * t;
        CubicTap& tap = taps[i];
        tap.w[0] = (-t3 + 2.0f * t2 - t) * 0.5f;
        tap.w[1] = (3.0f * t3 - 5.0f * t2 + 2.0f) * 0.5f;
        tap.w[2] = (-3.0f * t3 + 4.0f * t2 + t) * 0.5f;
        tap.w[3] = (t3 - t2) * 0.5f;
        for (int32_t k = 0; k < 4; ++k) tap.i[k] = std::clamp(g - 1 + k, 0, last);
    }
    return taps;
}

std::vector<PlaneRun> planPlaneRuns(uint32_t planes, uint32_t hardwareThreads) {
    const uint32_t threads = std::min(planes, hardwareThreads);
    if (threads == 0) return {PlaneRun{0, planes}};
    const uint32_t chunk = (planes + threads - 1) / threads;
    std::vector<PlaneRun> runs;
    uint32_t s = 0;
    for (; s + chunk < planes; s += chunk) runs.push_back({s, chunk});
    runs.push_back({s, planes - s});
    return runs;
}

uint32_t resamplerThreadCount() {
    const uint32_t forced = testThreadCount.load(std::memory_order_relaxed);
    return forced != 0 ? forced : std::thread::hardware_concurrency();
}

void setResamplerThreadCountForTesting(uint32_t count) {
    testThreadCount.store(count, std::memory_order_relaxed);
}

void resizeInputPlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                       uint32_t dstH) {
    resizePlanes<true>(srcShape, src, dst, dstW, dstH);
}

void resizeMapPlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                     uint32_t dstH) {
    resizePlanes<false>(srcShape, src, dst, dstW, dstH);
}

}  // namespace nodra::pose
