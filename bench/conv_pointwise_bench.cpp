// The 1x1 convolutions of MobileNet-v2 and ResNet-50 (224 x 224 input) with the
// epilogue each has in the model: bias and a fused Clip(0, 6) after MobileNet's
// expansions ("clip"), bias and Relu ("relu"), bias and the residual Add
// ("addend"), bias, the residual Add and Relu after ResNet's expansions
// ("addrelu"), bias alone otherwise ("bias"). Through the selection (PointwiseND)
// on one thread, timed by the calling thread's CPU time, and on eight (ResNet's),
// timed by the wall clock; GFLOP/s counts 2 x multiply-adds. Names read
//   <shape>/<epilogue>/threads:<n>
// e.g. conv_pointwise_bench --benchmark_filter='112x112' --benchmark_min_time=0.2
// Every buffer starts on a 64-byte boundary, as the model's arena places its
// tensors: the rows of a 56 x 56 or 28 x 28 image then start on cache lines.
// On one thread each shape also runs as a model leaves its buffers ("evicted"):
// before every run (not timed) the input is written again, as the layer before
// it writes it, and the lines of the output and the addend are flushed from the
// caches (x86), where repeated runs otherwise find them. 112 x 112 32->16 on the
// output-channel tiles took 1.0x the small-K tiles' time warm and 1.2x evicted,
// as in the model (1.08x there; the tiles store a stripe's rows three lines each,
// too few for the requests ahead of the products to hide the output's misses).
#include <benchmark/benchmark.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/conv_select.h"
#include "runtime/nodra_instance.h"
#include "support/float_blob.h"
#include "util/aligned_buffer.h"
#include "util/shape.h"

namespace {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

enum class Epilogue { Bias, Clip, Relu, Addend, AddRelu };

struct PointwiseShape {
    const char* name;
    int32_t side;  // square image
    int32_t cin;
    int32_t cout;
    Epilogue epilogue;
    bool eightThreads;  // also timed on eight threads
};

const char* epilogueName(Epilogue e) {
    switch (e) {
        case Epilogue::Clip:
            return "clip";
        case Epilogue::Relu:
            return "relu";
        case Epilogue::Addend:
            return "addend";
        case Epilogue::AddRelu:
            return "addrelu";
        case Epilogue::Bias:
        default:
            return "bias";
    }
}

std::vector<PointwiseShape> shapes() {
    return {
        {"mv2_112x112x32_to_16", 112, 32, 16, Epilogue::Bias, false},
        {"mv2_112x112x16_to_96", 112, 16, 96, Epilogue::Clip, false},
        {"mv2_56x56x24_to_144", 56, 24, 144, Epilogue::Clip, false},
        {"mv2_56x56x96_to_24", 56, 96, 24, Epilogue::Bias, false},
        {"mv2_56x56x144_to_24", 56, 144, 24, Epilogue::Addend, false},
        {"mv2_28x28x144_to_32", 28, 144, 32, Epilogue::Bias, false},
        {"mv2_28x28x32_to_192", 28, 32, 192, Epilogue::Clip, false},
        {"mv2_28x28x192_to_32", 28, 192, 32, Epilogue::Addend, false},
        {"mv2_14x14x64_to_384", 14, 64, 384, Epilogue::Clip, false},
        {"mv2_14x14x192_to_64", 14, 192, 64, Epilogue::Bias, false},
        {"mv2_14x14x384_to_64", 14, 384, 64, Epilogue::Addend, false},
        {"mv2_14x14x384_to_96", 14, 384, 96, Epilogue::Bias, false},
        {"mv2_14x14x576_to_96", 14, 576, 96, Epilogue::Addend, false},
        {"mv2_7x7x576_to_160", 7, 576, 160, Epilogue::Bias, false},
        {"mv2_7x7x160_to_960", 7, 160, 960, Epilogue::Clip, false},
        {"mv2_7x7x960_to_160", 7, 960, 160, Epilogue::Addend, false},
        {"mv2_7x7x320_to_1280", 7, 320, 1280, Epilogue::Clip, false},
        {"rn50_56x56x64_to_64", 56, 64, 64, Epilogue::Relu, true},
        {"rn50_56x56x64_to_256", 56, 64, 256, Epilogue::Bias, true},
        {"rn50_56x56x64_to_256", 56, 64, 256, Epilogue::AddRelu, true},
        {"rn50_56x56x256_to_64", 56, 256, 64, Epilogue::Relu, true},
        {"rn50_56x56x256_to_128", 56, 256, 128, Epilogue::Relu, true},
        {"rn50_28x28x128_to_512", 28, 128, 512, Epilogue::AddRelu, true},
        {"rn50_28x28x512_to_128", 28, 512, 128, Epilogue::Relu, true},
        {"rn50_28x28x512_to_256", 28, 512, 256, Epilogue::Relu, true},
        {"rn50_14x14x256_to_1024", 14, 256, 1024, Epilogue::AddRelu, true},
        {"rn50_14x14x1024_to_256", 14, 1024, 256, Epilogue::Relu, true},
        {"rn50_14x14x1024_to_512", 14, 1024, 512, Epilogue::Relu, true},
        {"rn50_7x7x512_to_2048", 7, 512, 2048, Epilogue::AddRelu, true},
        {"rn50_7x7x2048_to_512", 7, 2048, 512, Epilogue::Relu, true},
    };
}

// Floats in a 64-byte aligned block.
struct AlignedFloats {
    explicit AlignedFloats(size_t count)
        : size(count), block(nodra::util::allocateAlignedBuffer(count * sizeof(float))) {}
    float* data() const { return static_cast<float*>(block.get()); }
    size_t size;
    std::shared_ptr<void> block;
};

// The lines of `count` floats from p flushed from every cache level.
void flushLines(const float* p, size_t count) {
#if defined(__SSE2__)
    for (size_t i = 0; i < count; i += 16) _mm_clflush(p + i);
    _mm_mfence();
#else
    (void)p;
    (void)count;
#endif
}

void runPointwise(benchmark::State& state, const PointwiseShape& s, uint32_t threads,
                  bool evicted) {
    auto instance = std::make_shared<nodra::NodraInstance>(threads);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const Shape inShape(std::vector<int32_t>{1, s.cin, s.side, s.side});
    const Shape outShape(std::vector<int32_t>{1, s.cout, s.side, s.side});
    const int32_t pads[2] = {0, 0};
    std::shared_ptr<nodra::core::simd::Convolution> conv = nodra::core::simd::createConvolution2D(
        context, 1, 1, 1, 1, 1, pads, pads, 1, 1, 1, s.cout, s.cin, inShape);
    const size_t pixels = static_cast<size_t>(s.side) * s.side;
    AlignedFloats input(pixels * s.cin), weights(static_cast<size_t>(s.cout) * s.cin),
        bias(static_cast<size_t>(s.cout)), addend(pixels * s.cout), output(pixels * s.cout);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (AlignedFloats* v : {&input, &weights, &bias, &addend}) {
        for (size_t i = 0; i < v->size; ++i) v->data()[i] = value(gen);
    }
    conv->setWeights(
        ConstTensor(weights.data(), Shape(std::vector<int32_t>{s.cout, s.cin, 1, 1}), 1, context));
    conv->setBias(
        ConstTensor(bias.data(), Shape(std::vector<int32_t>{1, s.cout, 1, 1}), 1, context));
    std::shared_ptr<nodra::core::Blob> lower, upper;
    if (s.epilogue == Epilogue::Clip) {
        lower = nodra::test::makeFloatBlob("min", Shape::makeScalar(), {0.0f});
        upper = nodra::test::makeFloatBlob("max", Shape::makeScalar(), {6.0f});
        conv->setActivation(nodra::core::simd::ActivationClip::create(
            context, 1, nodra::core::floatTensorSource(lower),
            nodra::core::floatTensorSource(upper)));
    } else if (s.epilogue == Epilogue::Relu || s.epilogue == Epilogue::AddRelu) {
        conv->setActivation(nodra::core::simd::ActivationRelu::create(context, 1));
    }
    if (s.epilogue == Epilogue::Addend || s.epilogue == Epilogue::AddRelu) {
        if (!conv->prepare(ConstTensor(addend.data(), outShape, 1, context), outShape)) {
            state.SkipWithError("the addend was not taken");
            return;
        }
    }
    const Tensor out(output.data(), outShape, 1, context);
    const ConstTensor in(input.data(), inShape, 1, context);
    const std::vector<float> source(input.data(), input.data() + input.size);
    for (auto _ : state) {
        if (evicted) {
            state.PauseTiming();
            std::copy(source.begin(), source.end(), input.data());
            flushLines(output.data(), output.size);
            flushLines(addend.data(), addend.size);
            state.ResumeTiming();
        }
        conv->compute(out, in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(pixels) * s.cin * s.cout;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(conv->getAlgorithmName()) + ":" +
                   nodra::core::simd::isaLevelName(conv->getIsaLevel()));
}

int registerAll() {
    for (const PointwiseShape& s : shapes()) {
        for (uint32_t threads : {1u, 8u}) {
            if (threads > 1 && !s.eightThreads) continue;
            for (bool evicted : {false, true}) {
                if (evicted && threads > 1) continue;
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + "/" + epilogueName(s.epilogue) +
                     (evicted ? "/evicted" : "") + "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, evicted](benchmark::State& state) {
                        runPointwise(state, s, threads, evicted);
                    });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
