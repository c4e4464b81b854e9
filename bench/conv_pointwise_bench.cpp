// The 1x1 convolutions of MobileNet-v2 (224 x 224 input) with the epilogue each has
// in the model: bias and a fused Clip(0, 6) after the expansions ("clip"), bias and
// the residual Add after the projections that have one ("addend"), bias alone
// otherwise ("bias"). One thread, timed by the calling thread's CPU time, through
// the selection (PointwiseND); GFLOP/s counts 2 x multiply-adds. Names read
//   <shape>/<epilogue>
// e.g. conv_pointwise_bench --benchmark_filter='112x112' --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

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
#include "util/shape.h"

namespace {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

enum class Epilogue { Bias, Clip, Addend };

struct PointwiseShape {
    const char* name;
    int32_t side;  // square image
    int32_t cin;
    int32_t cout;
    Epilogue epilogue;
};

const char* epilogueName(Epilogue e) {
    return e == Epilogue::Clip ? "clip" : (e == Epilogue::Addend ? "addend" : "bias");
}

std::vector<PointwiseShape> shapes() {
    return {
        {"mv2_112x112x32_to_16", 112, 32, 16, Epilogue::Bias},
        {"mv2_112x112x16_to_96", 112, 16, 96, Epilogue::Clip},
        {"mv2_56x56x24_to_144", 56, 24, 144, Epilogue::Clip},
        {"mv2_56x56x144_to_24", 56, 144, 24, Epilogue::Addend},
        {"mv2_28x28x32_to_192", 28, 32, 192, Epilogue::Clip},
        {"mv2_28x28x192_to_32", 28, 192, 32, Epilogue::Addend},
        {"mv2_14x14x64_to_384", 14, 64, 384, Epilogue::Clip},
        {"mv2_14x14x384_to_64", 14, 384, 64, Epilogue::Addend},
        {"mv2_7x7x160_to_960", 7, 160, 960, Epilogue::Clip},
        {"mv2_7x7x960_to_160", 7, 960, 160, Epilogue::Addend},
        {"mv2_7x7x320_to_1280", 7, 320, 1280, Epilogue::Clip},
    };
}

void runPointwise(benchmark::State& state, const PointwiseShape& s) {
    auto instance = std::make_shared<nodra::NodraInstance>(1u);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const Shape inShape(std::vector<int32_t>{1, s.cin, s.side, s.side});
    const Shape outShape(std::vector<int32_t>{1, s.cout, s.side, s.side});
    const int32_t pads[2] = {0, 0};
    std::shared_ptr<nodra::core::simd::Convolution> conv = nodra::core::simd::createConvolution2D(
        context, 1, 1, 1, 1, 1, pads, pads, 1, 1, 1, s.cout, s.cin, inShape);
    const size_t pixels = static_cast<size_t>(s.side) * s.side;
    std::vector<float> input(pixels * s.cin), weights(static_cast<size_t>(s.cout) * s.cin),
        bias(static_cast<size_t>(s.cout)), addend(pixels * s.cout), output(pixels * s.cout);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (std::vector<float>* v : {&input, &weights, &bias, &addend}) {
        for (float& x : *v) x = value(gen);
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
    } else if (s.epilogue == Epilogue::Addend) {
        if (!conv->prepare(ConstTensor(addend.data(), outShape, 1, context), outShape)) {
            state.SkipWithError("the addend was not taken");
            return;
        }
    }
    const Tensor out(output.data(), outShape, 1, context);
    const ConstTensor in(input.data(), inShape, 1, context);
    for (auto _ : state) {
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
        benchmark::RegisterBenchmark((std::string(s.name) + "/" + epilogueName(s.epilogue)).c_str(),
                                     [s](benchmark::State& state) { runPointwise(state, s); })
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
