// The depthwise convolution's forms, each forced by name on the depthwise layers
// of mobile networks (3x3, pads of one; 5x5 and 7x7, pads of half the kernel), warm, on one thread
// and on all the threads this process may run on, in GFLOP/s (2 x multiply-adds per second). Names
// read <shape>/<form>/threads:<n>, the form a row of depthwiseForms() that applies to the shape at
// the processor's level ("best" the one the selection takes); the label gives the level. Rows
// ending _hardswish fuse a HardSwish (MobileNet-v3's layers), applied in the form's registers
// where it has the inline form, rows ending _relu a Relu (MobileNet-v3's first layers), rows
// ending _swish a Swish (EfficientNet's layers; a pass over what the form stores). e.g.
//   conv_depthwise_bench --benchmark_filter='/narrow/' --benchmark_min_time=0.1
// The level follows the processor and the NODRA_DISABLE_* switches. Rates of one
// thread are per CPU second of the calling thread, those of more threads per
// wall-clock second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "conv_forms_bench_support.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/conv_depthwise.h"
#include "core/simd/conv_depthwise_forms.h"

namespace {

using nodra::core::simd::DepthwiseProblem;
using nodra::core::simd::depthwiseForms;

struct DwShape {
    const char* name;
    int32_t channels, height, width, stride;
    int32_t kernel = 3;
    bool hardSwish = false;
    bool relu = false;
    bool swish = false;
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
        {"mobilenetv3_dw5x5s2_56x56x72", 72, 56, 56, 2, 5},
        {"mobilenetv3_dw5x5s1_28x28x120", 120, 28, 28, 1, 5},
        {"mobilenetv3_dw5x5s1_7x7x960", 960, 7, 7, 1, 5},
        {"mobilenetv3_dw5x5s2_28x28x96_hardswish", 96, 28, 28, 2, 5, true},
        {"mobilenetv3_dw5x5s1_14x14x240_hardswish", 240, 14, 14, 1, 5, true},
        {"mobilenetv3_dw5x5s2_14x14x288_hardswish", 288, 14, 14, 2, 5, true},
        {"mobilenetv3_dw5x5s1_7x7x576_hardswish", 576, 7, 7, 1, 5, true},
        {"mobilenetv3l_dw3x3s1_56x56x72", 72, 56, 56, 1},
        {"mobilenetv3l_dw3x3s2_56x56x72", 72, 56, 56, 2},
        {"mobilenetv3l_dw3x3s2_112x112x64", 64, 112, 112, 2},
        {"mobilenetv3l_dw3x3s2_112x112x64_relu", 64, 112, 112, 2, 3, false, true},
        {"mobilenetv3l_dw3x3s2_28x28x240_hardswish", 240, 28, 28, 2, 3, true},
        {"mobilenetv3l_dw3x3s1_14x14x480_hardswish", 480, 14, 14, 1, 3, true},
        {"mobilenetv3l_dw5x5s2_14x14x672_hardswish", 672, 14, 14, 2, 5, true},
        {"mobilenetv3l_dw5x5s1_7x7x960_hardswish", 960, 7, 7, 1, 5, true},
        {"dw7x7s1_28x28x192", 192, 28, 28, 1, 7},
        {"ocr_dw3x3s1_8x80x128_hardswish", 128, 8, 80, 1, 3, true},
        {"ocr_dw3x3s1_4x80x256_hardswish", 256, 4, 80, 1, 3, true},
        {"ocr_dw3x3s1_2x80x512_hardswish", 512, 2, 80, 1, 3, true},
        {"efficientnet_dw3x3s1_112x112x32_swish", 32, 112, 112, 1, 3, false, false, true},
        {"efficientnet_dw3x3s1_14x14x480_swish", 480, 14, 14, 1, 3, false, false, true},
        {"efficientnet_dw3x3s1_7x7x1152_swish", 1152, 7, 7, 1, 3, false, false, true},
        {"efficientnet_dw3x3s1_7x7x1152", 1152, 7, 7, 1},
        {"efficientnet_dw5x5s1_14x14x672_swish", 672, 14, 14, 1, 5, false, false, true},
        {"efficientnet_dw5x5s1_7x7x1152_swish", 1152, 7, 7, 1, 5, false, false, true},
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
    const uint32_t c = static_cast<uint32_t>(s.channels);
    const uint32_t k = static_cast<uint32_t>(s.kernel);
    const int32_t pad = s.kernel / 2;
    const uint32_t hout = static_cast<uint32_t>(outputExtent(s.height, s));
    const uint32_t wout = static_cast<uint32_t>(outputExtent(s.width, s));
    const nodra::bench::ConvFormDims dims = {
        {1, c, static_cast<uint32_t>(s.height), static_cast<uint32_t>(s.width)},
        {c, 1, k, k},
        {1, c, hout, wout}};
    nodra::bench::timeConvolutionForm(
        state, nodra::core::simd::kDepthwiseFamily, form, threads, dims,
        [&s, pad](const nodra::core::KernelContext& context) {
            auto conv = nodra::core::simd::Depthwise::create(context, 1, s.kernel, s.kernel,
                                                             s.stride, s.stride, pad, pad, 1, 1,
                                                             s.channels, s.channels, 1);
            if (s.hardSwish) {
                conv->setActivation(nodra::core::simd::ActivationHardSwish::create(context, 1));
            }
            if (s.relu) conv->setActivation(nodra::core::simd::ActivationRelu::create(context, 1));
            if (s.swish) {
                conv->setActivation(nodra::core::simd::ActivationSwish::create(context, 1));
            }
            return conv;
        });
}

int registerAll() {
    const int all = static_cast<int>(nodra::bench::threadsOf(0));
    std::vector<int> counts = {1};
    if (all > 1) counts.push_back(all);
    const nodra::core::simd::IsaLevel level =
        nodra::core::simd::Depthwise::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 1)->getIsaLevel();
    for (const DwShape& s : shapes()) {
        for (const std::string& form :
             nodra::bench::applyingForms(depthwiseForms(), problemOf(s), level, 1)) {
            for (int threads : counts) {
                nodra::bench::registerFormRow(s.name, form, threads,
                                              [s, form, threads](benchmark::State& state) {
                                                  runForm(state, s, form, threads);
                                              });
            }
        }
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
