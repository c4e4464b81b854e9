// The multi-person pose estimator end to end: algorithms 11 and 12 on the small
// random-weight two-branch networks of tools/make_pose_fixtures.py (stride 8, 38
// part-affinity and 19 heat planes) at 368x368 and 640x480, at one thread and at
// every core the process may run on (the network's threads and the resampler's).
// Each row reports the network's own run apart ("network ms", nodraUpdate at the
// same input, timed after the loop) from the rest of the computation ("rest ms").
// Beside it, the 25 x 25 box smoothing of 19 heat planes of 640x480 and OpenCV's
// cv::blur with BORDER_REFLECT_101 (the same mirror) of the same planes, one thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nodra/nodra.h"
#include "nodra/nodra_pose_estimate.h"
#include "pose/plane_resampler.h"
#include "pose/pose_multi_person.h"
#include "support/random_values.h"

namespace {

struct ImageSize {
    uint32_t width, height;
};
constexpr ImageSize kSizes[] = {{368, 368}, {640, 480}};

std::vector<uint8_t> randomImage(const ImageSize& size) {
    const std::vector<float> values =
        nodra::test::randomFloats(size_t{size.width} * size.height * 3, 2, 0.0f, 255.0f);
    return std::vector<uint8_t>(values.begin(), values.end());
}

double milliseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// Args: algorithm (11, 12), image size, threads (0: every core of the process).
void BM_PoseMultiPerson(benchmark::State& state) {
    const unsigned algorithm = static_cast<unsigned>(state.range(0));
    const ImageSize& size = kSizes[state.range(1)];
    const uint32_t threads = nodra::bench::threadsOf(state.range(2));
    const std::string model =
        std::string(NODRA_POSE_FIXTURE_DIR) + (algorithm == NODRA_POSE_MULTI_NETWORK_SIZE
                                                   ? "/random_four_outputs_any.onnx"
                                                   : "/random_two_branch.onnx");
    NODRANetwork* net = nullptr;
    NODRAPoseEstimator* estimator = nullptr;
    if (nodraCreate(&net, -1, threads) != 0 || nodraOpenWeightFileA(net, model.c_str()) != 0 ||
        nodraCreatePoseEstimator(&estimator, net, algorithm) != 0) {
        state.SkipWithError("the network does not open");
        nodraDestroy(net);
        return;
    }
    if (algorithm == NODRA_POSE_MULTI_NETWORK_SIZE) {
        const NODRAShape input{size.width, size.height, 3, 1, 4};
        nodraSetInputShape(net, &input, NODRA_SHAPE_VERSION);
    }
    nodra::pose::setResamplerThreadCountForTesting(threads);
    const std::vector<uint8_t> image = randomImage(size);
    const auto compute = [&] {
        return nodraPoseEstimatorCompute(estimator, image.data(), int(size.width * 3), size.width,
                                         size.height, NODRA_SRC_IMAGE_RGB);
    };
    unsigned poses = 0;
    double total = 0.0;  // ms over the loop
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (compute() != 0) {
            state.SkipWithError("compute failed");
            break;
        }
        total += milliseconds(start);
    }
    nodraPoseEstimatorGetObjectCount(estimator, &poses);
    // The network alone, at the input the last computation left (reached again
    // before each run, so that every run starts from a changed input).
    constexpr int kRuns = 5;
    double network = 0.0;
    for (int r = 0; r < kRuns; ++r) {
        float* input = nullptr;
        unsigned bytes = 0;
        if (nodraRefInputBlobBuffer(net, &input, &bytes, 0) == 0 && bytes > 0) input[0] += 1.0f;
        const auto start = std::chrono::steady_clock::now();
        nodraUpdate(net);
        network += milliseconds(start) / kRuns;
    }
    nodra::pose::setResamplerThreadCountForTesting(0);
    nodraDestroyPoseEstimator(estimator);
    nodraDestroy(net);
    state.counters["threads"] = threads;
    state.counters["poses"] = poses;
    state.counters["network ms"] = network;
    if (state.iterations() > 0) {
        state.counters["rest ms"] = total / double(state.iterations()) - network;
    }
}

void multiPersonArgs(benchmark::internal::Benchmark* b) {
    for (int64_t algorithm : {11, 12}) {
        for (int64_t size : {0, 1}) {
            for (int64_t threads : {1, 0}) b->Args({algorithm, size, threads});
        }
    }
    b->ArgNames({"algorithm", "size", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

constexpr uint32_t kBlurW = 640, kBlurH = 480, kBlurPlanes = 19;

void BM_PoseBlur(benchmark::State& state) {
    const std::vector<float> src =
        nodra::test::randomFloats(size_t{kBlurPlanes} * kBlurW * kBlurH, 3, 0.0f, 1.0f);
    std::vector<float> dst(src.size());
    for (auto _ : state) {
        nodra::pose::blurPlanes(src.data(), dst.data(), kBlurPlanes, kBlurW, kBlurH);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_OpenCvBlurReflect101(benchmark::State& state) {
    std::vector<float> src =
        nodra::test::randomFloats(size_t{kBlurPlanes} * kBlurW * kBlurH, 3, 0.0f, 1.0f);
    std::vector<float> dst(src.size());
    const int previous = cv::getNumThreads();
    cv::setNumThreads(1);
    for (auto _ : state) {
        for (uint32_t p = 0; p < kBlurPlanes; ++p) {
            const size_t at = size_t{p} * kBlurW * kBlurH;
            const cv::Mat in(int(kBlurH), int(kBlurW), CV_32F, src.data() + at);
            cv::Mat out(int(kBlurH), int(kBlurW), CV_32F, dst.data() + at);
            cv::blur(in, out, cv::Size(25, 25), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        }
        benchmark::DoNotOptimize(dst.data());
    }
    cv::setNumThreads(previous);
}

BENCHMARK(BM_PoseMultiPerson)->Apply(multiPersonArgs);
BENCHMARK(BM_PoseBlur)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBlurReflect101)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
