// One- and three-dimensional pooling through the kernel the entry points choose
// (Pooling::create1D, Pooling::createND) and, in the same run, through the pooling
// layer's own generic loops (the LayerLoops variants: what the layer ran for these
// geometries before they had kernels), on 1 and 8 threads (the first argument).
// The one-dimensional rows also run the one-dimensional Large kernel (the Large1D
// variants), which took these windows before the Pack8 kernel; the 2 x 2 x 2 maxima
// of the two larger maps also run with their input from memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/pooling_1d_large.h"
#include "pooling_bench_support.h"

namespace {

using namespace nodra::bench::pooling;

// One pooling over a 1 x channels x spatial... input, no pads.
struct NDCase {
    int32_t kind;
    uint32_t channels;
    std::vector<uint32_t> spatial;
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides;
};

enum class NDPath { Chosen, Large1D, LayerLoops };

// buffers > 1: the iterations take their input from that many copies in turn (a
// map from memory, as a model's pooling finds the convolution's output).
void runND(benchmark::State& state, const NDCase& c, NDPath path, size_t buffers = 1) {
    const bool ownLoops = path == NDPath::LayerLoops;
    auto owner = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    const auto rank = static_cast<int32_t>(c.spatial.size());
    const std::vector<int32_t> pads(c.spatial.size(), 0);
    std::vector<uint32_t> inDims = {1, c.channels};
    std::vector<uint32_t> outDims = inDims;
    for (int32_t a = 0; a < rank; ++a) {
        inDims.push_back(c.spatial[size_t(a)]);
        outDims.push_back((c.spatial[size_t(a)] - uint32_t(c.kernel[size_t(a)])) /
                              uint32_t(c.strides[size_t(a)]) +
                          1);
    }
    std::shared_ptr<Pooling> kernel;
    std::unique_ptr<PoolingLayer> layer;
    if (ownLoops) {
        layer = std::make_unique<PoolingLayer>(uint32_t(rank), c.kernel.data(), c.strides.data(),
                                               pads.data(), pads.data(), c.kind, false,
                                               PoolingLayer::kAutoPadNotSet, false, false, false);
        layer->setup("pool", 1, owner);
    } else if (rank == 1) {
        const int32_t pads1[2] = {0, 0};
        kernel = path == NDPath::Large1D
                     ? nodra::core::simd::pooling_1d::createLarge(instance, c.kind, false,
                                                                  c.kernel[0], c.strides[0], pads1)
                     : Pooling::create1D(instance, c.kind, false, c.kernel[0], c.strides[0], pads1);
    } else {
        kernel = Pooling::createND(instance, c.kind, false, rank, c.kernel.data(), c.strides.data(),
                                   pads.data(), pads.data());
    }
    if (!ownLoops && !kernel) {
        state.SkipWithError("no kernel for the geometry");
        return;
    }
    const Shape inShape(inDims);
    const Shape outShape(outDims);
    std::vector<float> input = randomInput(inShape.elementCount());
    std::vector<float> output(outShape.elementCount());
    const std::unique_ptr<TimedInputs> inputs = timedInputs(input, inShape, buffers, instance);
    Tensor out(output.data(), outShape, nodra::util::kDatatypeFloat32, instance);
    timePooling(state, kernel.get(), layer.get(), out, inputs->pointers,
                input.size() * sizeof(float));
}

// Max pooling 1 x 64 x 16000, window 3, strides 1 and 2 (one-dimensional Pack8).
const NDCase kMax1DK3S1 = {0, 64, {16000}, {3}, {1}};
const NDCase kMax1DK3S2 = {0, 64, {16000}, {3}, {2}};
// Average pooling 1 x 256 x 4000, window 2, stride 2 (one-dimensional Pack8).
const NDCase kAvg1DK2S2 = {1, 256, {4000}, {2}, {2}};
// Max pooling 1 x 64 x 16 x 56 x 56, 3 x 3 x 3 stride 1 and 2 x 2 x 2 stride 2
// (N-dimensional Pack8).
const NDCase kMax3D3S1 = {0, 64, {16, 56, 56}, {3, 3, 3}, {1, 1, 1}};
const NDCase kMax3D2S2 = {0, 64, {16, 56, 56}, {2, 2, 2}, {2, 2, 2}};
// The same window over video_conv3d's later maps: 64 x 8 x 28 x 28 (1.6 MB, rows of
// 14 outputs) and 128 x 4 x 14 x 14 (0.4 MB, in L2).
const NDCase kMax3D2S2Small = {0, 64, {8, 28, 28}, {2, 2, 2}, {2, 2, 2}};
const NDCase kMax3D2S2Smallest = {0, 128, {4, 14, 14}, {2, 2, 2}, {2, 2, 2}};
// Average pooling 1 x 32 x 8 x 28 x 28, 4 x 4 x 4 stride 1 (N-dimensional Large).
const NDCase kAvg3D4S1 = {1, 32, {8, 28, 28}, {4, 4, 4}, {1, 1, 1}};

// The chosen kernel and the layer's own loops; the one-dimensional Large kernel.
#define NODRA_POOLING_ROWS(name, c)                                                              \
    void BM_##name(benchmark::State& state) { runND(state, c, NDPath::Chosen); }                 \
    void BM_##name##LayerLoops(benchmark::State& state) { runND(state, c, NDPath::LayerLoops); } \
    BENCHMARK(BM_##name)->Arg(1)->Arg(8)->UseRealTime();                                         \
    BENCHMARK(BM_##name##LayerLoops)->Arg(1)->Arg(8)->UseRealTime();
#define NODRA_POOLING_LARGE_1D_ROW(name, c)                                                \
    void BM_##name##Large1D(benchmark::State& state) { runND(state, c, NDPath::Large1D); } \
    BENCHMARK(BM_##name##Large1D)->Arg(1)->Arg(8)->UseRealTime();

NODRA_POOLING_ROWS(MaxPool1D_64x16000_K3S1, kMax1DK3S1)
NODRA_POOLING_ROWS(MaxPool1D_64x16000_K3S2, kMax1DK3S2)
NODRA_POOLING_ROWS(AvgPool1D_256x4000_K2S2, kAvg1DK2S2)
NODRA_POOLING_LARGE_1D_ROW(MaxPool1D_64x16000_K3S1, kMax1DK3S1)
NODRA_POOLING_LARGE_1D_ROW(MaxPool1D_64x16000_K3S2, kMax1DK3S2)
NODRA_POOLING_LARGE_1D_ROW(AvgPool1D_256x4000_K2S2, kAvg1DK2S2)
NODRA_POOLING_ROWS(MaxPool3D_64x16x56x56_K3S1, kMax3D3S1)
NODRA_POOLING_ROWS(MaxPool3D_64x16x56x56_K2S2, kMax3D2S2)
NODRA_POOLING_ROWS(MaxPool3D_64x8x28x28_K2S2, kMax3D2S2Small)
NODRA_POOLING_ROWS(MaxPool3D_128x4x14x14_K2S2, kMax3D2S2Smallest)
NODRA_POOLING_ROWS(AvgPool3D_32x8x28x28_K4S1, kAvg3D4S1)

// The 2 x 2 x 2 maximum with its input from memory: 8 copies (103 MB) in turn.
void BM_MaxPool3D_64x16x56x56_K2S2FromMemory(benchmark::State& state) {
    runND(state, kMax3D2S2, NDPath::Chosen, 8);
}
BENCHMARK(BM_MaxPool3D_64x16x56x56_K2S2FromMemory)->Arg(1)->Arg(8)->UseRealTime();
// The 64 x 8 x 28 x 28 map from memory: 64 copies (103 MB) in turn.
void BM_MaxPool3D_64x8x28x28_K2S2FromMemory(benchmark::State& state) {
    runND(state, kMax3D2S2Small, NDPath::Chosen, 64);
}
BENCHMARK(BM_MaxPool3D_64x8x28x28_K2S2FromMemory)->Arg(1)->Arg(8)->UseRealTime();

#undef NODRA_POOLING_ROWS
#undef NODRA_POOLING_LARGE_1D_ROW

}  // namespace
