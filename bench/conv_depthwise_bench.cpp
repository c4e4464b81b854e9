// The depthwise convolution's forms, each forced by name on the depthwise layers
// of mobile networks (3x3, pads of one; 5x5 and 7x7, pads of half the kernel), warm, on one thread
// and on all the threads this process may run on, in GFLOP/s (2 x multiply-adds per second). Names
// read <shape>/<form>/threads:<n>, the form a row of depthwiseForms() that applies to the shape at
// the processor's level ("best" the one the selection takes); the label gives the level. e.g.
//   conv_depthwise_bench --benchmark_filter='/narrow/' --benchmark_min_time=0.1
// The level follows the processor and the NODRA_DISABLE_* switches. Rates of one
// thread are per CPU second of the calling thread, those of more threads per
// wall-clock second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/base/tensor.h"
#include "core/simd/conv_depthwise.h"
#include "core/simd/conv_depthwise_forms.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;
using nodra::core::simd::DepthwiseProblem;
using nodra::core::simd::depthwiseForms;

struct DwShape {
    const char* name;
    int32_t channels, height, width, stride;
    int32_t kernel = 3;
};

std::vector<DwShape> shapes() {
    return {
        {"mobilenet_dw3x3s1_112x112x32", 32, 112, 112, 1},
        {"mobilenet_dw3x3s2_112x112x32", 32, 112, 112, 2},
        {"mobilenet_dw3x3s1_56x56x128", 128, 56, 56, 1},
        {"mobilenet_dw3x3s2_56x56x128", 128, 56, 56, 2},
        {"mobilenet_dw3x3s1_14x14x512", 512, 14, 14, 1},
        {"mobilenet_dw3x3s2_14x14x512", 512, 14, 14, 2},
        {"mobilenet_dw3x3s1_7x7x1024", 1024, 7, 7, 1},
        {"mobilenet_dw3x3s2_7x7x1024", 1024, 7, 7, 2},
        {"mobilenetv2_dw3x3s2_112x112x96", 96, 112, 112, 2},
        {"mobilenetv2_dw3x3s1_56x56x144", 144, 56, 56, 1},
        {"mobilenetv2_dw3x3s2_56x56x144", 144, 56, 56, 2},
        {"mobilenetv2_dw3x3s1_28x28x192", 192, 28, 28, 1},
        {"mobilenetv2_dw3x3s2_28x28x192", 192, 28, 28, 2},
        {"mobilenetv2_dw3x3s1_14x14x384", 384, 14, 14, 1},
        {"mobilenetv2_dw3x3s1_14x14x576", 576, 14, 14, 1},
        {"mobilenetv2_dw3x3s2_14x14x576", 576, 14, 14, 2},
        {"mobilenetv2_dw3x3s1_7x7x960", 960, 7, 7, 1},
        {"wakeword_dw3x3s1_25x5x64", 64, 25, 5, 1},
        {"efficientnet_dw5x5s2_56x56x144", 144, 56, 56, 2, 5},
        {"efficientnet_dw5x5s1_28x28x240", 240, 28, 28, 1, 5},
        {"efficientnet_dw5x5s1_14x14x672", 672, 14, 14, 1, 5},
        {"efficientnet_dw5x5s2_14x14x672", 672, 14, 14, 2, 5},
        {"efficientnet_dw5x5s1_7x7x1152", 1152, 7, 7, 1, 5},
        {"mobilenetv3_dw5x5s2_28x28x96", 96, 28, 28, 2, 5},
        {"mobilenetv3_dw5x5s1_14x14x240", 240, 14, 14, 1, 5},
        {"mobilenetv3_dw5x5s2_14x14x288", 288, 14, 14, 2, 5},
        {"mobilenetv3_dw5x5s1_7x7x576", 576, 7, 7, 1, 5},
        {"dw7x7s1_28x28x192", 192, 28, 28, 1, 7},
    };
}

int32_t outputExtent(int32_t in, const DwShape& s) {
    return (in + s.kernel / 2 * 2 - s.kernel) / s.stride + 1;
}

DepthwiseProblem problemOf(const DwShape& s) {
    const int32_t hout = outputExtent(s.height, s), wout = outputExtent(s.width, s);
    const int32_t k = s.kernel, pad = k / 2;
    return DepthwiseProblem{k, k,        s.stride, s.stride, pad,  pad, 1,
                            1, s.height, s.width,  hout,     wout, 0,   false};
}

// form: a row's name, empty for the selection's own choice.
void runForm(benchmark::State& state, const DwShape& s, const std::string& form, int threads) {
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(threads));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const nodra::core::simd::ScopedKernelForm forced(nodra::core::simd::kDepthwiseFamily, form);
    const int32_t k = s.kernel, pad = k / 2;
    std::shared_ptr<nodra::core::simd::Convolution> conv = nodra::core::simd::Depthwise::create(
        context, 1, k, k, s.stride, s.stride, pad, pad, 1, 1, s.channels, s.channels, 1);
    const int32_t hout = outputExtent(s.height, s), wout = outputExtent(s.width, s);
    std::vector<float> input(static_cast<size_t>(s.channels) * s.height * s.width);
    std::vector<float> weights(static_cast<size_t>(s.channels) * k * k), bias(s.channels);
    std::vector<float> output(static_cast<size_t>(s.channels) * hout * wout);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto* v : {&input, &weights, &bias}) {
        for (float& x : *v) x = value(gen);
    }
    conv->setWeights(ConstTensor(weights.data(), Shape(s.channels, 1, k, k), 1, context));
    conv->setBias(ConstTensor(bias.data(), Shape(1, s.channels, 1, 1), 1, context));
    const Tensor out(output.data(), Shape(1, s.channels, hout, wout), 1, context);
    const ConstTensor in(input.data(), Shape(1, s.channels, s.height, s.width), 1, context);
    for (auto _ : state) {
        conv->compute(out, in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(output.size()) * k * k;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(nodra::core::simd::isaLevelName(conv->getIsaLevel()));
}

int registerAll() {
    const int all = static_cast<int>(nodra::bench::threadsOf(0));
    std::vector<int> counts = {1};
    if (all > 1) counts.push_back(all);
    const nodra::core::simd::IsaLevel level =
        nodra::core::simd::Depthwise::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 1)->getIsaLevel();
    for (const DwShape& s : shapes()) {
        std::vector<std::string> forms = {""};
        for (const auto& row : depthwiseForms()) {
            if (row.applies(problemOf(s), level, 1)) forms.emplace_back(row.name);
        }
        for (const std::string& form : forms) {
            for (int threads : counts) {
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + "/" + (form.empty() ? "best" : form) +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, form, threads](benchmark::State& state) {
                        runForm(state, s, form, threads);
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
