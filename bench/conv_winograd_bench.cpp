// The Winograd convolution's forms, each forced by name on the 3x3 stride-1 layers
// of ResNet and VGG (pads of one) and a depthwise layer, warm, on one thread up to
// all the threads this process may run on, in GFLOP/s (2 x multiply-adds of the
// direct convolution per second). Names read <shape>/<form>/threads:<n>, the form a
// row of winogradForms() that applies to the shape at the processor's level on
// that thread count ("best" the one the selection takes), n 1, 2, 4 ... and all
// the threads; the label gives the level. e.g.
//   conv_winograd_bench --benchmark_filter='/shared/' --benchmark_min_time=0.1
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
#include "core/simd/conv_winograd.h"
#include "core/simd/conv_winograd_forms.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;
using nodra::core::simd::WinogradProblem;
using nodra::core::simd::winogradForms;

struct WinoShape {
    const char* name;
    int32_t batch, cin, height, width, cout;
    bool depthwise;
};

std::vector<WinoShape> shapes() {
    return {
        {"resnet_3x3_56x56x64", 1, 64, 56, 56, 64, false},
        {"resnet_3x3_28x28x128", 1, 128, 28, 28, 128, false},
        {"resnet_3x3_14x14x256", 1, 256, 14, 14, 256, false},
        {"resnet_3x3_7x7x512", 1, 512, 7, 7, 512, false},
        {"vgg_3x3_56x56x256", 1, 256, 56, 56, 256, false},
        {"vgg_3x3_28x28x512", 1, 512, 28, 28, 512, false},
        {"vgg_3x3_14x14x512", 1, 512, 14, 14, 512, false},
        {"mobilenet_dw3x3s1_56x56x128", 1, 128, 56, 56, 128, true},
    };
}

WinogradProblem problemOf(const WinoShape& s) {
    return WinogradProblem{s.batch,     s.height, s.width, s.cout, s.depthwise ? 1 : s.cin,
                           s.depthwise, false};
}

// form: a row's name, empty for the selection's own choice.
void runForm(benchmark::State& state, const WinoShape& s, const std::string& form, int threads) {
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(threads));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const nodra::core::simd::ScopedKernelForm forced(nodra::core::simd::kWinogradFamily, form);
    const int32_t cg = s.depthwise ? 1 : s.cin;
    std::shared_ptr<nodra::core::simd::Convolution> conv =
        nodra::core::simd::Winograd::create(context, 1, 1, 1, s.depthwise ? s.cout : 1, s.cout, cg);
    std::vector<float> input(static_cast<size_t>(s.batch) * s.cin * s.height * s.width);
    std::vector<float> weights(static_cast<size_t>(s.cout) * cg * 9), bias(s.cout);
    std::vector<float> output(static_cast<size_t>(s.batch) * s.cout * s.height * s.width);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto* v : {&input, &weights, &bias}) {
        for (float& x : *v) x = value(gen);
    }
    conv->setWeights(ConstTensor(weights.data(), Shape(s.cout, cg, 3, 3), 1, context));
    conv->setBias(ConstTensor(bias.data(), Shape(1, s.cout, 1, 1), 1, context));
    const Tensor out(output.data(), Shape(s.batch, s.cout, s.height, s.width), 1, context);
    const ConstTensor in(input.data(), Shape(s.batch, s.cin, s.height, s.width), 1, context);
    for (auto _ : state) {
        conv->compute(out, in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(output.size()) * 9.0 * cg;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(nodra::core::simd::isaLevelName(conv->getIsaLevel()));
}

int registerAll() {
    // 1, 2, 4 ... below the processor count, then all of them: the forms change
    // with the thread count (whole steps where the steps spread evenly).
    const int all = static_cast<int>(nodra::bench::threadsOf(0));
    std::vector<int> counts = {1};
    for (int n = 2; n < all; n *= 2) counts.push_back(n);
    if (all > 1) counts.push_back(all);
    const nodra::core::simd::IsaLevel level =
        nodra::core::simd::Winograd::createBestCore({}, 1)->getIsaLevel();
    for (const WinoShape& s : shapes()) {
        for (int threads : counts) {
            std::vector<std::string> forms = {""};
            for (const auto& row : winogradForms()) {
                if (row.applies(problemOf(s), level, threads)) forms.emplace_back(row.name);
            }
            for (const std::string& form : forms) {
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
