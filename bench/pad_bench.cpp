// The pad kernels (constant, edge, reflect) on tensors of the sizes image networks
// pad, beside a plain memcpy of the output's bytes in the same run. Bytes counted:
// the output written once and the input read once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base/tensor.h"
#include "core/tensor_op/pad.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace {

using nodra::NodraInstance;
using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

// [1, 64, 112, 112] padded by 1 (a ResNet stem after its first convolution) and
// [1, 3, 640, 640] padded by 16 (a YOLO input), both on the two spatial axes.
struct Geometry {
    std::vector<uint32_t> dims;
    int32_t pad;
};
const Geometry kGeometries[] = {{{1, 64, 112, 112}, 1}, {{1, 3, 640, 640}, 16}};

Shape paddedShape(const Geometry& g) {
    std::vector<uint32_t> dims = g.dims;
    dims[2] += 2 * static_cast<uint32_t>(g.pad);
    dims[3] += 2 * static_cast<uint32_t>(g.pad);
    return Shape(dims);
}

// Args: geometry, mode (0 constant, 1 reflect, 2 edge), threads.
void BM_Pad(benchmark::State& state) {
    const Geometry& g = kGeometries[state.range(0)];
    const auto mode = static_cast<int32_t>(state.range(1));
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(2)));
    const Shape inShape(g.dims);
    const Shape outShape = paddedShape(g);
    std::vector<float> src(inShape.elementCount(), 1.0f);
    std::vector<float> dst(outShape.elementCount());
    ConstTensor in(src.data(), inShape, 1, instance);
    Tensor out(dst.data(), outShape, 1, instance);
    const std::vector<int32_t> pads = {0, 0, g.pad, g.pad};
    for (auto _ : state) {
        switch (mode) {
            case 1:
                nodra::core::tensor_op::padReflect(out, in, pads, pads);
                break;
            case 2:
                nodra::core::tensor_op::padEdge(out, in, pads, pads);
                break;
            default:
                nodra::core::tensor_op::padConstant(out, in, pads, pads, 0.0f);
                break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() *
                            int64_t((src.size() + dst.size()) * sizeof(float)));
}

// memcpy of the padded output's bytes. Args: geometry.
void BM_MemcpyOutputSize(benchmark::State& state) {
    const size_t n = paddedShape(kGeometries[state.range(0)]).elementCount();
    std::vector<float> src(n, 1.0f), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(n * sizeof(float)));
}

BENCHMARK(BM_Pad)
    ->ArgNames({"geometry", "mode", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_MemcpyOutputSize)->ArgNames({"geometry"})->DenseRange(0, 1)->UseRealTime();

}  // namespace
