// The 1x1 convolutions of MobileNet-v2, MobileNet-v3-large and -small, RegNet-Y-400MF,
// ResNet-50 and DenseNet-121's
// 14 x 14 and 7 x 7 bottlenecks (224 x 224 input; the dense layers' inputs grow by 32
// channels, these rows sample them) and of the text recogniser's backbone (32 x 320
// input: flat maps of 80 columns, also on four threads, bias alone) with the epilogue
// each has in the model: bias and a fused Clip(0, 6)
// after MobileNet's expansions ("clip"), bias and Relu ("relu"), bias and the
// residual Add ("addend"), bias, the residual Add and Relu after ResNet's expansions
// ("addrelu"), bias and HardSwish after MobileNet-v3's later expansions ("hardswish"),
// bias and Swish after EfficientNet's expansions ("swish", a pass after the product),
// bias and Relu after DenseNet's normalization with Relu, which the layer applies
// to its input as it packs it ("normrelu"), bias alone otherwise ("bias"). Through the selection
// (PointwiseND) on one thread, timed by the calling thread's CPU time, and on four and eight
// (ResNet's, DenseNet's, MobileNet-v2's 14 x 14 576->96 and 7 x 7 layers; on
// four alone the rows marked fourThreads, such as RegNet's 112 x 112 and 56 x 56
// expansions),
// timed by the wall clock; GFLOP/s counts 2 x multiply-adds. Names read
//   <shape>/<epilogue>/threads:<n>
// and, warm, each kernel form whose rule takes the shape at the processor's level,
// forced by name (PointwiseND::formTable()):
//   <shape>/<epilogue>/form:<form>/threads:<n>   (--benchmark_filter='form:sgemm/')
// e.g. conv_pointwise_bench --benchmark_filter='112x112' --benchmark_min_time=0.2
// Every buffer starts on a 64-byte boundary, as the model's arena places its
// tensors: the rows of a 56 x 56 or 28 x 28 image then start on cache lines.
// On one thread each shape also runs as a model leaves its buffers ("evicted"):
// before every run (not timed) the input is written again, as the layer before
// it writes it, and the lines of the output and the addend are flushed from the
// caches (x86), where repeated runs otherwise find them (bench/notes/conv_pointwise.md).
// "cold" runs as "evicted" after a read of 32 MiB (more than the last-level cache)
// as well: the weights then come from memory, as in a model whose layers' weights
// together exceed the caches. "addrelu_inplace" writes the output over the addend,
// as the models' executor places the expansions with the residual Add.
#include <benchmark/benchmark.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/conv_pointwise.h"
#include "core/simd/conv_select.h"
#include "core/simd/kernel_forms.h"
#include "runtime/nodra_instance.h"
#include "support/float_blob.h"
#include "util/aligned_buffer.h"
#include "util/shape.h"
#include "util/thread_pool.h"

namespace {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

enum class Epilogue {
    Bias,
    Clip,
    Relu,
    Addend,
    AddRelu,
    AddReluInPlace,
    HardSwish,
    Swish,
    NormRelu
};

struct PointwiseShape {
    const char* name;
    int32_t side;  // image rows (and columns when width is 0)
    int32_t cin;
    int32_t cout;
    Epilogue epilogue;
    bool eightThreads;         // also timed on four and eight threads
    int32_t width = 0;         // image columns; 0: a square image
    bool fourThreads = false;  // also timed on four threads
    bool cold = false;         // also timed "cold" on one thread (see eightThreads)
    int32_t columns() const { return width > 0 ? width : side; }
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
        case Epilogue::AddReluInPlace:
            return "addrelu_inplace";
        case Epilogue::HardSwish:
            return "hardswish";
        case Epilogue::Swish:
            return "swish";
        case Epilogue::NormRelu:
            return "normrelu";
        case Epilogue::Bias:
        default:
            return "bias";
    }
}

std::vector<PointwiseShape> shapes() {
    return {
        {"mv2_112x112x32_to_16", 112, 32, 16, Epilogue::Bias, false, 0, true},
        {"mv2_112x112x16_to_96", 112, 16, 96, Epilogue::Clip, false},
        {"mv2_56x56x24_to_144", 56, 24, 144, Epilogue::Clip, false},
        {"mv2_56x56x96_to_24", 56, 96, 24, Epilogue::Bias, false, 0, true},
        {"mv2_56x56x144_to_24", 56, 144, 24, Epilogue::Addend, false},
        {"mv2_28x28x144_to_32", 28, 144, 32, Epilogue::Bias, false},
        {"mv2_28x28x32_to_192", 28, 32, 192, Epilogue::Clip, false},
        {"mv2_28x28x192_to_32", 28, 192, 32, Epilogue::Addend, false},
        {"mv2_14x14x64_to_384", 14, 64, 384, Epilogue::Clip, false},
        {"mv2_14x14x192_to_64", 14, 192, 64, Epilogue::Bias, false},
        {"mv2_14x14x384_to_64", 14, 384, 64, Epilogue::Addend, false, 0, true},
        {"mv2_14x14x384_to_96", 14, 384, 96, Epilogue::Bias, false, 0, true},
        {"mv2_14x14x576_to_96", 14, 576, 96, Epilogue::Addend, true},
        {"mv2_7x7x576_to_160", 7, 576, 160, Epilogue::Bias, true},
        {"mv2_7x7x160_to_960", 7, 160, 960, Epilogue::Clip, true},
        {"mv2_7x7x960_to_160", 7, 960, 160, Epilogue::Addend, true},
        {"mv2_7x7x320_to_1280", 7, 320, 1280, Epilogue::Clip, true},
        {"mv3_112x112x16_to_16", 112, 16, 16, Epilogue::Addend, false},
        {"mv3_112x112x16_to_64", 112, 16, 64, Epilogue::Relu, false},
        {"mv3_56x56x64_to_24", 56, 64, 24, Epilogue::Bias, false},
        {"mv3_56x56x24_to_72", 56, 24, 72, Epilogue::Relu, false},
        {"mv3_56x56x72_to_24", 56, 72, 24, Epilogue::Addend, false},
        {"mv3_28x28x40_to_240", 28, 40, 240, Epilogue::HardSwish, false},
        {"mv3_14x14x112_to_672", 14, 112, 672, Epilogue::HardSwish, false},
        {"mv3_7x7x160_to_960", 7, 160, 960, Epilogue::HardSwish, false},
        {"mv3s_28x28x24_to_96", 28, 24, 96, Epilogue::HardSwish, false},
        // EfficientNet-B0's 7x7 layers (its Swish runs as a pass of its own).
        {"eff_7x7x192_to_1152", 7, 192, 1152, Epilogue::Bias, false, 0, false, true},
        {"eff_7x7x1152_to_192", 7, 1152, 192, Epilogue::Addend, false, 0, false, true},
        {"eff_7x7x192_to_1152", 7, 192, 1152, Epilogue::Swish, false},
        {"eff_7x7x320_to_1280", 7, 320, 1280, Epilogue::Swish, false},
        {"eff_14x14x112_to_672", 14, 112, 672, Epilogue::Swish, false},
        {"eff_56x56x24_to_144", 56, 24, 144, Epilogue::Swish, false},
        {"regnet_112x112x32_to_48", 112, 32, 48, Epilogue::Relu, false, 0, true},
        {"regnet_56x56x48_to_104", 56, 48, 104, Epilogue::Relu, false, 0, true},
        {"regnet_14x14x208_to_208", 14, 208, 208, Epilogue::AddRelu, false},
        {"regnet_7x7x440_to_440", 7, 440, 440, Epilogue::Relu, false, 0, false, true},
        {"regnet_7x7x440_to_440", 7, 440, 440, Epilogue::AddRelu, false, 0, false, true},
        {"rn50_56x56x64_to_64", 56, 64, 64, Epilogue::Relu, true},
        {"rn50_56x56x64_to_256", 56, 64, 256, Epilogue::Bias, true},
        {"rn50_56x56x64_to_256", 56, 64, 256, Epilogue::AddRelu, true},
        {"rn50_56x56x64_to_256", 56, 64, 256, Epilogue::AddReluInPlace, true},
        {"rn50_56x56x256_to_64", 56, 256, 64, Epilogue::Relu, true},
        {"rn50_56x56x256_to_128", 56, 256, 128, Epilogue::Relu, true},
        {"rn50_28x28x128_to_512", 28, 128, 512, Epilogue::Bias, true},
        {"rn50_28x28x128_to_512", 28, 128, 512, Epilogue::AddRelu, true},
        {"rn50_28x28x128_to_512", 28, 128, 512, Epilogue::AddReluInPlace, true},
        {"rn50_28x28x512_to_128", 28, 512, 128, Epilogue::Relu, true},
        {"rn50_28x28x512_to_256", 28, 512, 256, Epilogue::Relu, true},
        {"rn50_14x14x256_to_1024", 14, 256, 1024, Epilogue::Bias, true},
        {"rn50_14x14x256_to_1024", 14, 256, 1024, Epilogue::AddRelu, true},
        {"rn50_14x14x256_to_1024", 14, 256, 1024, Epilogue::AddReluInPlace, true},
        {"rn50_14x14x1024_to_256", 14, 1024, 256, Epilogue::Relu, true},
        {"rn50_14x14x1024_to_512", 14, 1024, 512, Epilogue::Relu, true},
        {"rn50_7x7x512_to_2048", 7, 512, 2048, Epilogue::AddRelu, true},
        {"rn50_7x7x2048_to_512", 7, 2048, 512, Epilogue::Relu, true},
        {"densenet_14x14x256_to_128", 14, 256, 128, Epilogue::Relu, true},
        {"densenet_14x14x512_to_128", 14, 512, 128, Epilogue::Relu, true},
        {"densenet_14x14x768_to_128", 14, 768, 128, Epilogue::Relu, true},
        {"densenet_14x14x992_to_128", 14, 992, 128, Epilogue::Relu, true},
        {"densenet_7x7x768_to_128", 7, 768, 128, Epilogue::Relu, true},
        // DenseNet-121's reducers and a transition with the normalization before them
        // applied as the product packs the input (the small-K tiles, the sgemm's tiled
        // path, the transposed products at AVX-512), against the rows above.
        {"densenet_56x56x128_to_128", 56, 128, 128, Epilogue::NormRelu, true},
        {"densenet_56x56x128_to_128", 56, 128, 128, Epilogue::Relu, true},
        {"densenet_28x28x384_to_128", 28, 384, 128, Epilogue::NormRelu, true},
        {"densenet_28x28x384_to_128", 28, 384, 128, Epilogue::Relu, true},
        {"densenet_14x14x512_to_128", 14, 512, 128, Epilogue::NormRelu, true},
        {"densenet_14x14x1024_to_512", 14, 1024, 512, Epilogue::NormRelu, true},
        {"densenet_7x7x768_to_128", 7, 768, 128, Epilogue::NormRelu, true},
        // The text recogniser's backbone on its flat maps (one 320-column line).
        {"ocr_8x80x128_to_128", 8, 128, 128, Epilogue::Bias, false, 80, true},
        {"ocr_4x80x256_to_256", 4, 256, 256, Epilogue::Bias, false, 80, true},
        {"ocr_2x80x256_to_512", 2, 256, 512, Epilogue::Bias, false, 80, true},
        {"ocr_2x80x512_to_512", 2, 512, 512, Epilogue::Bias, false, 80, true},
        // The keyword spotter's separable blocks on its 25 x 5 map.
        {"kws_25x5x64_to_64", 25, 64, 64, Epilogue::Relu, false, 5},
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

// How a run finds its buffers (see the top of the file).
enum class Caches { Warm, Evicted, Cold };

const char* cachesName(Caches c) {
    return c == Caches::Cold ? "/cold" : c == Caches::Evicted ? "/evicted" : "";
}

void runPointwise(benchmark::State& state, const PointwiseShape& s, uint32_t threads, Caches caches,
                  const std::string& form) {
    const nodra::core::simd::ScopedKernelForm forced(nodra::core::simd::kPointwiseFamily, form);
    auto instance = std::make_shared<nodra::NodraInstance>(threads);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const Shape inShape(std::vector<int32_t>{1, s.cin, s.side, s.columns()});
    const Shape outShape(std::vector<int32_t>{1, s.cout, s.side, s.columns()});
    const int32_t pads[2] = {0, 0};
    std::shared_ptr<nodra::core::simd::Convolution> conv = nodra::core::simd::createConvolution2D(
        context, 1, 1, 1, 1, 1, pads, pads, 1, 1, 1, s.cout, s.cin, inShape);
    const size_t pixels = static_cast<size_t>(s.side) * s.columns();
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
    } else if (s.epilogue == Epilogue::Relu || s.epilogue == Epilogue::AddRelu ||
               s.epilogue == Epilogue::AddReluInPlace || s.epilogue == Epilogue::NormRelu) {
        conv->setActivation(nodra::core::simd::ActivationRelu::create(context, 1));
    } else if (s.epilogue == Epilogue::HardSwish) {
        conv->setActivation(nodra::core::simd::ActivationHardSwish::create(context, 1));
    } else if (s.epilogue == Epilogue::Swish) {
        conv->setActivation(nodra::core::simd::ActivationSwish::create(context, 1));
    }
    // The normalization a batch normalization with Relu before the layer would apply:
    // scales of both signs, Relu's bounds.
    std::vector<float> scale(static_cast<size_t>(s.cin)), shift(static_cast<size_t>(s.cin));
    for (size_t c = 0; c < scale.size(); ++c) {
        scale[c] = value(gen);
        shift[c] = value(gen);
    }
    const nodra::core::simd::Convolution::InputNormalization normalization{
        scale.data(), shift.data(), 0.0f, std::numeric_limits<float>::infinity()};
    if (s.epilogue == Epilogue::NormRelu &&
        !conv->normalizesInput(&normalization, outShape, inShape)) {
        state.SkipWithError("the input normalization was not taken");
        return;
    }
    const bool inPlace = s.epilogue == Epilogue::AddReluInPlace;
    if (inPlace) std::copy(addend.data(), addend.data() + addend.size, output.data());
    if (s.epilogue == Epilogue::Addend || s.epilogue == Epilogue::AddRelu || inPlace) {
        const float* a = inPlace ? output.data() : addend.data();
        if (!conv->prepare(ConstTensor(a, outShape, 1, context), outShape)) {
            state.SkipWithError("the addend was not taken");
            return;
        }
    }
    const Tensor out(output.data(), outShape, 1, context);
    const ConstTensor in(input.data(), inShape, 1, context);
    const std::vector<float> source(input.data(), input.data() + input.size);
    std::vector<float> sweep(caches == Caches::Cold ? (size_t{32} << 20) / sizeof(float) : 0, 1.0f);
    for (auto _ : state) {
        if (caches != Caches::Warm) {
            state.PauseTiming();
            float swept = 0.0f;
            for (size_t i = 0; i < sweep.size(); i += 16) swept += sweep[i];
            benchmark::DoNotOptimize(swept);
            std::copy(source.begin(), source.end(), input.data());
            // In place: the addend written again (the sums would grow run by run).
            if (inPlace) std::copy(addend.data(), addend.data() + addend.size, output.data());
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

// ResNet-50's bottleneck blocks of one stage in a row, as the model runs them: a 1x1
// reducer with Relu, a 3x3 (Winograd) with Relu and a 1x1 expansion with the
// residual Add and Relu, each layer reading what the one before wrote, the
// expansion adding the stream the block read. MobileNet-v2's inverted residual
// blocks ("inverted") in the same way: a 1x1 expansion with Clip(0, 6), a 3x3
// depthwise layer with Clip(0, 6) and a 1x1 projection with the residual Add, told
// that a depthwise layer writes its input (as the graph builder tells it).
// Where two layers split their work differently (pixels, output channels, channel
// planes) most of a layer's input comes from other cores' caches, as in the model
// and unlike the single layers above, whose input stays where the previous run
// left it. Counters: the median time per run of the blocks' first, second and
// third layers (us, each the sum over the blocks, timed by the wall clock around
// each layer). Names read
//   rn50_stage_<side>x<side>_<stream channels>_<block channels>/threads:<n>
//   mv2_stage_<side>x<side>_<stream channels>_<block channels>/threads:<n>
struct StageShape {
    const char* name;
    int32_t side;
    int32_t wide;    // channels of the residual stream
    int32_t narrow;  // channels inside a block
    int32_t blocks;  // even: the stream ends in the buffer it started in
    bool inverted;   // MobileNet-v2's blocks: the stream has the narrow channels
};

struct ChainLayer {
    std::shared_ptr<nodra::core::simd::Convolution> conv;
    AlignedFloats weights;
    AlignedFloats bias;
};

void runStage(benchmark::State& state, const StageShape& s, uint32_t threads) {
    // As the pool's workers: the calling thread takes part in every layer.
    nodra::util::ThreadPool::setFlushDenormals();
    auto instance = std::make_shared<nodra::NodraInstance>(threads);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const size_t pixels = static_cast<size_t>(s.side) * s.side;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const std::shared_ptr<nodra::core::Blob> lower =
        nodra::test::makeFloatBlob("min", Shape::makeScalar(), {0.0f});
    const std::shared_ptr<nodra::core::Blob> upper =
        nodra::test::makeFloatBlob("max", Shape::makeScalar(), {6.0f});
    const std::shared_ptr<nodra::core::simd::Activation> relu =
        nodra::core::simd::ActivationRelu::create(context, 1);
    const std::shared_ptr<nodra::core::simd::Activation> clip =
        nodra::core::simd::ActivationClip::create(context, 1, nodra::core::floatTensorSource(lower),
                                                  nodra::core::floatTensorSource(upper));
    std::vector<ChainLayer> layers;
    const auto add = [&](int32_t cin, int32_t cout, int32_t k, int32_t group,
                         const std::shared_ptr<nodra::core::simd::Activation>& activation) {
        const int32_t pads[2] = {k / 2, k / 2};
        const int32_t cg = cin / group;
        ChainLayer layer{nodra::core::simd::createConvolution2D(
                             context, 1, k, k, 1, 1, pads, pads, 1, 1, group, cout, cg,
                             Shape(std::vector<int32_t>{1, cin, s.side, s.side})),
                         AlignedFloats(static_cast<size_t>(cout) * cg * k * k),
                         AlignedFloats(static_cast<size_t>(cout))};
        // Weights of about 1 / fan-in keep the values in range over the blocks.
        const float scale = 1.0f / static_cast<float>(cg * k * k);
        for (size_t i = 0; i < layer.weights.size; ++i)
            layer.weights.data()[i] = scale * value(gen);
        for (size_t i = 0; i < layer.bias.size; ++i) layer.bias.data()[i] = 0.01f * value(gen);
        layer.conv->setWeights(ConstTensor(
            layer.weights.data(), Shape(std::vector<int32_t>{cout, cg, k, k}), 1, context));
        layer.conv->setBias(
            ConstTensor(layer.bias.data(), Shape(std::vector<int32_t>{1, cout, 1, 1}), 1, context));
        if (activation) layer.conv->setActivation(activation);
        layers.push_back(std::move(layer));
    };
    // The residual stream's channels and those inside a block.
    const int32_t stream = s.inverted ? s.narrow : s.wide;
    const int32_t inner = s.inverted ? s.wide : s.narrow;
    const Shape streamShape(std::vector<int32_t>{1, stream, s.side, s.side});
    const Shape innerShape(std::vector<int32_t>{1, inner, s.side, s.side});
    AlignedFloats streams[2] = {AlignedFloats(pixels * stream), AlignedFloats(pixels * stream)};
    AlignedFloats reduced(pixels * inner), convolved(pixels * inner);
    for (size_t i = 0; i < streams[0].size; ++i) streams[0].data()[i] = value(gen);
    for (int32_t b = 0; b < s.blocks; ++b) {
        if (s.inverted) {
            add(s.narrow, s.wide, 1, 1, clip);
            add(s.wide, s.wide, 3, s.wide, clip);
            add(s.wide, s.narrow, 1, 1, nullptr);
            // Its input comes from the depthwise layer, as the graph tells it in the model.
            layers.back().conv->setInputFromDepthwise(true);
            // The expansion's output goes to the depthwise layer, the others' to 1x1
            // layers, as the graph tells them in the model.
            for (size_t i = layers.size() - 3; i < layers.size(); ++i) {
                layers[i].conv->setOutputToGroups(i == layers.size() - 3);
            }
        } else {
            add(s.wide, s.narrow, 1, 1, relu);
            add(s.narrow, s.narrow, 3, 1, relu);
            add(s.narrow, s.wide, 1, 1, relu);
            // No layer of several groups reads any of them (setOutputToGroups): the
            // expansion goes by pieces of pixels, as in the model.
            for (size_t i = layers.size() - 3; i < layers.size(); ++i) {
                layers[i].conv->setOutputToGroups(false);
            }
        }
        if (!layers.back().conv->prepare(
                ConstTensor(streams[b % 2].data(), streamShape, 1, context), streamShape)) {
            state.SkipWithError("the addend was not taken");
            return;
        }
    }
    // Runs the stage once, adding each kind's time to times (us) when given.
    const auto stage = [&](double* times) {
        auto t0 = std::chrono::steady_clock::now();
        const auto lap = [&](int32_t kind) {
            const auto t1 = std::chrono::steady_clock::now();
            if (times != nullptr) {
                times[kind] += std::chrono::duration<double, std::micro>(t1 - t0).count();
            }
            t0 = t1;
        };
        for (int32_t b = 0; b < s.blocks; ++b) {
            const AlignedFloats& from = streams[b % 2];
            const AlignedFloats& to = streams[(b + 1) % 2];
            layers[3 * b].conv->compute(Tensor(reduced.data(), innerShape, 1, context),
                                        ConstTensor(from.data(), streamShape, 1, context));
            lap(0);
            layers[3 * b + 1].conv->compute(Tensor(convolved.data(), innerShape, 1, context),
                                            ConstTensor(reduced.data(), innerShape, 1, context));
            lap(1);
            layers[3 * b + 2].conv->compute(Tensor(to.data(), streamShape, 1, context),
                                            ConstTensor(convolved.data(), innerShape, 1, context));
            lap(2);
        }
    };
    // The plans, and the weights each family packs at its first plan, before the timing.
    stage(nullptr);
    std::vector<double> kinds[3];
    for (auto _ : state) {
        double times[3] = {0.0, 0.0, 0.0};
        stage(times);
        for (int32_t k = 0; k < 3; ++k) kinds[k].push_back(times[k]);
        benchmark::DoNotOptimize(streams[0].data());
        benchmark::ClobberMemory();
    }
    // The stages' median times go in the label, not in counters: the CSV reporter
    // takes its columns from the first row and stops at a counter it has not seen.
    const char* names[2][3] = {{"reduce", "conv3x3", "expand"}, {"expand", "dw3x3", "project"}};
    std::string label;
    for (int32_t k = 0; k < 3; ++k) {
        std::vector<double>& v = kinds[k];
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        char part[64];
        std::snprintf(part, sizeof(part), "%s%s %.1f us", k ? ", " : "",
                      names[s.inverted ? 1 : 0][k], v.empty() ? 0.0 : v[v.size() / 2]);
        label += part;
    }
    state.SetLabel(label);
    const double macs = static_cast<double>(pixels) * s.blocks *
                        (2.0 * s.wide * s.narrow + 9.0 * inner * (s.inverted ? 1 : inner));
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

int registerAll() {
    const auto timedOn = [](const PointwiseShape& s, uint32_t threads) {
        return threads == 1 || (threads == 4 && (s.fourThreads || s.eightThreads)) ||
               (threads == 8 && s.eightThreads);
    };
    for (const PointwiseShape& s : shapes()) {
        for (uint32_t threads : {1u, 4u, 8u}) {
            if (!timedOn(s, threads)) continue;
            for (Caches caches : {Caches::Warm, Caches::Evicted, Caches::Cold}) {
                if (caches != Caches::Warm && threads > 1) continue;
                // Cold runs for the layers timed on eight threads (ResNet-50's
                // weights exceed the caches) and those marked cold (RegNet's 7 x 7
                // 440->440, whose weights exceed L2 and reach the model's
                // layer from L3 or memory).
                if (caches == Caches::Cold && !s.eightThreads && !s.cold) continue;
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + "/" + epilogueName(s.epilogue) + cachesName(caches) +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, caches](benchmark::State& state) {
                        runPointwise(state, s, threads, caches, "");
                    });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    // Each form that applies at the level the selection takes.
    const std::shared_ptr<nodra::core::simd::PointwiseND> best =
        nodra::core::simd::PointwiseND::createBestCore({}, 1);
    const nodra::core::simd::IsaLevel level = best->getIsaLevel();
    for (const PointwiseShape& s : shapes()) {
        const nodra::core::simd::PointwiseProblem problem{
            s.cin, s.cout, 1, static_cast<int64_t>(s.side) * s.columns()};
        for (uint32_t threads : {1u, 4u, 8u}) {
            if (!timedOn(s, threads)) continue;
            for (const auto& row : nodra::core::simd::PointwiseND::formTable()) {
                if (!row.applies(problem, level, static_cast<int>(threads))) continue;
                const std::string form = row.name;
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + "/" + epilogueName(s.epilogue) + "/form:" + form +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, form](benchmark::State& state) {
                        runPointwise(state, s, threads, Caches::Warm, form);
                    });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    const StageShape stages[] = {
        {"rn50_stage_56x56_256_64", 56, 256, 64, 2, false},
        {"rn50_stage_28x28_512_128", 28, 512, 128, 4, false},
        {"rn50_stage_14x14_1024_256", 14, 1024, 256, 6, false},
        {"mv2_stage_14x14_64_384", 14, 384, 64, 2, true},
        {"mv2_stage_14x14_96_576", 14, 576, 96, 2, true},
        {"mv2_stage_7x7_160_960", 7, 960, 160, 2, true},
    };
    for (const StageShape& s : stages) {
        for (uint32_t threads : {1u, 4u, 8u}) {
            auto* b = benchmark::RegisterBenchmark(
                (std::string(s.name) + "/threads:" + std::to_string(threads)).c_str(),
                [s, threads](benchmark::State& state) { runStage(state, s, threads); });
            b->Unit(benchmark::kMicrosecond);
            if (threads > 1) b->UseRealTime();
        }
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
