// The pose estimator's cubic plane resampler beside OpenCV's cv::resize (INTER_CUBIC)
// of the same float planes, at one thread and at every core the process may run on:
// 57 planes 46x46 to 368x368 and to 656x368 (network output maps to the analysed
// size), and 3 planes 1280x720 to 656x368 (an image to the network's input size).
// OpenCV resizes the planes one after the other, each split over its own threads
// (cv::setNumThreads); the resampler spreads whole planes over threads it starts.
// OpenCV places samples at pixel centres, the resampler on the corners: the same
// work, not the same values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "bench_support.h"
#include "pose/plane_resampler.h"
#include "support/random_values.h"

namespace {

struct ResampleCase {
    uint32_t planes, srcW, srcH, dstW, dstH;
};

constexpr ResampleCase kCases[] = {
    {57, 46, 46, 368, 368},
    {57, 46, 46, 656, 368},
    {3, 1280, 720, 656, 368},
};

void setCounters(benchmark::State& state, const ResampleCase& c, uint32_t threads) {
    state.counters["threads"] = threads;
    state.counters["Mvalues/s"] = benchmark::Counter(double(c.planes) * c.dstW * c.dstH * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Args: case, threads (0: every core of the process).
void BM_PoseResampler(benchmark::State& state) {
    const ResampleCase& c = kCases[state.range(0)];
    const uint32_t threads = nodra::bench::threadsOf(state.range(1));
    const std::vector<float> src =
        nodra::test::randomFloats(size_t{c.planes} * c.srcW * c.srcH, 1, 0.0f, 1.0f);
    std::vector<float> dst(size_t{c.planes} * c.dstW * c.dstH);
    const NODRAShape shape{c.srcW, c.srcH, c.planes, 1, 4};
    nodra::pose::setResamplerThreadCountForTesting(threads);
    for (auto _ : state) {
        nodra::pose::resizeMapPlanes(shape, src.data(), dst.data(), c.dstW, c.dstH);
        benchmark::DoNotOptimize(dst.data());
    }
    nodra::pose::setResamplerThreadCountForTesting(0);
    setCounters(state, c, threads);
}

void BM_OpenCvResizeCubic(benchmark::State& state) {
    const ResampleCase& c = kCases[state.range(0)];
    const uint32_t threads = nodra::bench::threadsOf(state.range(1));
    std::vector<float> src =
        nodra::test::randomFloats(size_t{c.planes} * c.srcW * c.srcH, 1, 0.0f, 1.0f);
    std::vector<float> dst(size_t{c.planes} * c.dstW * c.dstH);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(threads));
    for (auto _ : state) {
        for (uint32_t p = 0; p < c.planes; ++p) {
            const cv::Mat in(int(c.srcH), int(c.srcW), CV_32F,
                             src.data() + size_t{p} * c.srcW * c.srcH);
            cv::Mat out(int(c.dstH), int(c.dstW), CV_32F, dst.data() + size_t{p} * c.dstW * c.dstH);
            cv::resize(in, out, out.size(), 0, 0, cv::INTER_CUBIC);
        }
        benchmark::DoNotOptimize(dst.data());
    }
    cv::setNumThreads(previous);
    setCounters(state, c, threads);
}

void resampleArgs(benchmark::internal::Benchmark* b) {
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t threads : {1, 0}) b->Args({c, threads});
    }
    b->ArgNames({"case", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PoseResampler)->Apply(resampleArgs);
BENCHMARK(BM_OpenCvResizeCubic)->Apply(resampleArgs);

}  // namespace
