// The cubic plane resampler (plane_resampler.h).
#include "pose/plane_resampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>

namespace nodra::pose {

namespace {

std::atomic<uint32_t> testThreadCount{0};

// What every worker reads: shared, unchanging for the call.
struct ResampleWork {
    const float* src;
    float* dst;
    uint32_t srcW, srcH, dstW, dstH;
    const CubicTap* horizontal;  // dstW taps
    const CubicTap* vertical;    // dstH taps
};

// Resamples planes [run.first, run.first + run.count); `row` holds srcW floats.
template <bool kInputForm>
void resamplePlaneRun(const ResampleWork& work, PlaneRun run, float* row) {
    const size_t srcPlane = size_t{work.srcW} * work.srcH;
    const size_t dstPlane = size_t{work.dstW} * work.dstH;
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
            for (uint32_t c = 0; c < work.dstW; ++c) {
                const CubicTap& h = work.horizontal[c];
                const float value = h.w[0] * row[h.i[0]] + h.w[1] * row[h.i[1]] +
                                    h.w[2] * row[h.i[2]] + h.w[3] * row[h.i[3]];
                out[c] = kInputForm ? value * 0.00390625f - 0.5f : value;
            }
        }
    }
}

template <bool kInputForm>
void resizePlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                  uint32_t dstH) {
    const std::vector<CubicTap> horizontal = buildCubicTaps(dstW, srcShape.x);
    const std::vector<CubicTap> vertical = buildCubicTaps(dstH, srcShape.y);
    const ResampleWork work{src,  dst,  srcShape.x,        srcShape.y,
                            dstW, dstH, horizontal.data(), vertical.data()};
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
