// What the pooling benchmarks share: a pooling case over a 1 x channels x size x
// size input with a square window (or rows and columns of their own), and the loop that times it
// through the kernel the selection chooses, the Pack8 kernel asked directly, or the pooling layer's
// own generic loops (what the layer runs where no kernel serves the geometry).
// Threads: the benchmark's first argument.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_pack8.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"

namespace nodra::bench::pooling {

using ::nodra::NodraInstance;
using ::nodra::core::PoolingLayer;
using ::nodra::core::Shape;
using ::nodra::core::simd::Pooling;
using ::nodra::core::ConstTensor;
using ::nodra::core::Tensor;

// One pooling over a 1 x channels x size x size input with a square window; the
// last three fields, when set, give the columns their own input width, stride and
// padding (a window of rows and columns strided apart, over a wide map).
struct PoolCase {
    int32_t kind;
    uint32_t channels;
    uint32_t size;
    int32_t window;
    int32_t stride;
    int32_t pad;
    uint32_t width = 0;   // 0: size
    int32_t strideW = 0;  // 0: stride
    int32_t padW = -1;    // -1: pad
};

inline uint32_t inputWidth(const PoolCase& c) { return c.width != 0 ? c.width : c.size; }
inline int32_t strideW(const PoolCase& c) { return c.strideW != 0 ? c.strideW : c.stride; }
inline int32_t padW(const PoolCase& c) { return c.padW >= 0 ? c.padW : c.pad; }

inline uint32_t pooledSize(const PoolCase& c) {
    return static_cast<uint32_t>((int32_t(c.size) + 2 * c.pad - c.window) / c.stride + 1);
}
inline uint32_t pooledWidth(const PoolCase& c) {
    return static_cast<uint32_t>((int32_t(inputWidth(c)) + 2 * padW(c) - c.window) / strideW(c) +
                                 1);
}

inline std::vector<float> randomInput(size_t count) {
    std::vector<float> v(count);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

enum class Path {
    Chosen,      // the kernel Pooling::create2D chooses
    Pack8,       // the two-dimensional Pack8 kernel, asked directly
    LayerLoops,  // the pooling layer's generic loops
};

// Times kernel->run, or the layer's own loops without a kernel, into out, the
// iterations taking their input from `inputs` in turn; counts `bytes` per iteration.
inline void timePooling(benchmark::State& state, Pooling* kernel, PoolingLayer* layer, Tensor& out,
                        const std::vector<const ConstTensor*>& inputs, size_t bytes) {
    size_t next = 0;
    for (auto _ : state) {
        const ConstTensor& in = *inputs[next];
        next = next + 1 == inputs.size() ? 0 : next + 1;
        if (kernel == nullptr) {
            layer->poolWithOwnLoops(out, nullptr, in);
        } else {
            kernel->run(&out, &in);
        }
        benchmark::DoNotOptimize(out.getMutableDataAs<float>());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The inputs a run takes in turn: `input` and buffers - 1 copies of it, as tensors of
// `shape` (the copies own their floats; `input` must outlive the result).
struct TimedInputs {
    std::vector<std::vector<float>> copies;
    std::vector<std::unique_ptr<ConstTensor>> tensors;
    std::vector<const ConstTensor*> pointers;
};

inline std::unique_ptr<TimedInputs> timedInputs(const std::vector<float>& input, const Shape& shape,
                                                size_t buffers,
                                                const nodra::core::KernelContext& instance) {
    auto t = std::make_unique<TimedInputs>();
    t->copies.assign(buffers - 1, input);
    t->tensors.push_back(std::make_unique<ConstTensor>(input.data(), shape,
                                                       nodra::util::kDatatypeFloat32, instance));
    for (const std::vector<float>& copy : t->copies) {
        t->tensors.push_back(std::make_unique<ConstTensor>(
            copy.data(), shape, nodra::util::kDatatypeFloat32, instance));
    }
    for (const auto& in : t->tensors) t->pointers.push_back(in.get());
    return t;
}

// buffers > 1: the iterations take their input from that many copies in turn, so
// that each reads one the caches no longer hold (a map from memory, as a model's
// pooling may find the output of the convolution before it).
inline void runCase(benchmark::State& state, const PoolCase& c, Path path, size_t buffers = 1) {
    const bool ownLoops = path == Path::LayerLoops;
    auto owner = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    const int32_t pads[2] = {c.pad, padW(c)};
    const int32_t padsH[2] = {c.pad, c.pad};
    const int32_t padsW[2] = {padW(c), padW(c)};
    std::shared_ptr<Pooling> kernel;
    std::unique_ptr<PoolingLayer> layer;
    if (ownLoops) {
        const int32_t window[2] = {c.window, c.window};
        const int32_t strides[2] = {c.stride, strideW(c)};
        layer = std::make_unique<PoolingLayer>(2, window, strides, pads, pads, c.kind, false,
                                               PoolingLayer::kAutoPadNotSet, false, false, false);
        layer->setup("pool", 1, owner);
    } else {
        kernel = path == Path::Pack8
                     ? nodra::core::simd::pooling_2d::createPack8(instance, c.kind, false, c.window,
                                                                  c.window, c.stride, strideW(c),
                                                                  padsH, padsW)
                     : Pooling::create2D(instance, c.kind, false, c.window, c.window, c.stride,
                                         strideW(c), padsH, padsW);
        if (!kernel) {
            state.SkipWithError("no kernel for the geometry");
            return;
        }
    }
    const uint32_t pooled = pooledSize(c);
    const uint32_t pooledW = pooledWidth(c);
    const Shape inShape(1, c.channels, c.size, inputWidth(c));
    std::vector<float> input = randomInput(size_t(inShape.elementCount()));
    const std::unique_ptr<TimedInputs> inputs = timedInputs(input, inShape, buffers, instance);
    std::vector<float> output(size_t(c.channels) * pooled * pooledW);
    Tensor out(output.data(), Shape(1, c.channels, pooled, pooledW), nodra::util::kDatatypeFloat32,
               instance);
    timePooling(state, kernel.get(), layer.get(), out, inputs->pointers,
                input.size() * sizeof(float));
}

// The memory-bound baseline: memcpy of an input of `elements` floats, its bytes
// counted once as the poolings count theirs.
inline void memcpyInput(benchmark::State& state, size_t elements) {
    std::vector<float> input = randomInput(elements);
    std::vector<float> copy(input.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), input.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

}  // namespace nodra::bench::pooling
