// What the convolution families' forms benchmarks share: the forms of a family's
// table that apply to a shape, the row <shape>/<form>/threads:<n> of each, and the
// warm timing of one convolution with a form forced by name, in GFLOP/s (2 x
// multiply-adds per second), the label the level.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/conv.h"
#include "core/simd/kernel_forms.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace nodra::bench {

// The selection's own choice (the empty name) and each form of `table` that applies
// to `problem` at `level` on `threads` threads.
template <typename Table, typename Problem>
std::vector<std::string> applyingForms(const Table& table, const Problem& problem,
                                       core::simd::IsaLevel level, int threads) {
    std::vector<std::string> forms = {""};
    for (const auto& row : table) {
        if (row.applies(problem, level, threads)) forms.emplace_back(row.name);
    }
    return forms;
}

// Registers the row <shape>/<form>/threads:<n> ("best" for the empty form), timed
// in milliseconds; on several threads by the wall clock. run(state) runs it.
template <typename Run>
void registerFormRow(const std::string& shape, const std::string& form, int threads, Run run) {
    auto* b = benchmark::RegisterBenchmark(
        (shape + "/" + (form.empty() ? "best" : form) + "/threads:" + std::to_string(threads))
            .c_str(),
        run);
    b->Unit(benchmark::kMillisecond);
    if (threads > 1) b->UseRealTime();
}

// The 4-D extents of a convolution's input, weights and output.
struct ConvFormDims {
    uint32_t input[4], weights[4], output[4];
};

inline core::Shape shapeOfDims(const uint32_t (&d)[4]) {
    return core::Shape(d[0], d[1], d[2], d[3]);
}

inline size_t countOfDims(const uint32_t (&d)[4]) {
    return static_cast<size_t>(d[0]) * d[1] * d[2] * d[3];
}

// Times compute() of the convolution create(context) builds on `threads` threads,
// warm, with `form` of `family` forced (empty: the selection's), on random input,
// weights and bias.
inline void timeConvolutionForm(
    benchmark::State& state, const char* family, const std::string& form, int threads,
    const ConvFormDims& dims,
    const std::function<std::shared_ptr<core::simd::Convolution>(const core::KernelContext&)>&
        create) {
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(threads));
    const core::KernelContext context = kernelContextOf(instance);
    const core::simd::ScopedKernelForm forced(family, form);
    std::shared_ptr<core::simd::Convolution> conv = create(context);
    std::vector<float> input(countOfDims(dims.input)), weights(countOfDims(dims.weights));
    std::vector<float> bias(dims.weights[0]), output(countOfDims(dims.output));
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (auto* v : {&input, &weights, &bias}) {
        for (float& x : *v) x = value(gen);
    }
    conv->setWeights(core::ConstTensor(weights.data(), shapeOfDims(dims.weights), 1, context));
    conv->setBias(
        core::ConstTensor(bias.data(), core::Shape(1, dims.weights[0], 1, 1), 1, context));
    const core::Tensor out(output.data(), shapeOfDims(dims.output), 1, context);
    const core::ConstTensor in(input.data(), shapeOfDims(dims.input), 1, context);
    for (auto _ : state) {
        conv->compute(out, in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double perOutput =
        static_cast<double>(dims.weights[1]) * dims.weights[2] * dims.weights[3];
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(output.size()) * perOutput * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(core::simd::isaLevelName(conv->getIsaLevel()));
}

}  // namespace nodra::bench
