// The Winograd convolution's forms, each forced by name on the 3x3 stride-1 layers
// of ResNet and VGG (pads of one), a depthwise layer and the stacked channels that
// BlockWinograd hands the Winograd object for large_kernel_block's 5x5 layers
// (4 x Cg input channels, "lkb_5x5_stacked_*"), warm, on one thread up to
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

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "conv_forms_bench_support.h"
#include "core/simd/conv_winograd.h"
#include "core/simd/conv_winograd_forms.h"

namespace {

using nodra::core::simd::WinogradProblem;
using nodra::core::simd::winogradForms;

struct WinoShape {
    const char* name;
    uint32_t batch, cin, height, width, cout;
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
        {"densenet_3x3_28x28x128_to_32", 1, 128, 28, 28, 32, false},
        {"densenet_3x3_14x14x128_to_32", 1, 128, 14, 14, 32, false},
        {"densenet_3x3_7x7x128_to_32", 1, 128, 7, 7, 32, false},
        {"mobilenet_dw3x3s1_56x56x128", 1, 128, 56, 56, 128, true},
        {"lkb_5x5_stacked_56x56x128_to_64", 1, 128, 56, 56, 64, false},
        {"lkb_5x5_stacked_56x56x256_to_64", 1, 256, 56, 56, 64, false},
        {"lkb_5x5_stacked_28x28x256_to_128", 1, 256, 28, 28, 128, false},
        {"lkb_5x5_stacked_28x28x512_to_128", 1, 512, 28, 28, 128, false},
    };
}

WinogradProblem problemOf(const WinoShape& s) {
    WinogradProblem p{};
    p.batch = s.batch;
    p.outH = s.height;
    p.outW = s.width;
    p.m = static_cast<int32_t>(s.cout);
    p.cg = s.depthwise ? 1 : static_cast<int32_t>(s.cin);
    p.depthwise = s.depthwise;
    return p;
}

// form: a row's name, empty for the selection's own choice.
void runForm(benchmark::State& state, const WinoShape& s, const std::string& form, int threads) {
    const uint32_t cg = s.depthwise ? 1 : s.cin;
    const nodra::bench::ConvFormDims dims = {{s.batch, s.cin, s.height, s.width},
                                             {s.cout, cg, 3, 3},
                                             {s.batch, s.cout, s.height, s.width}};
    nodra::bench::timeConvolutionForm(state, nodra::core::simd::kWinogradFamily, form, threads,
                                      dims, [&s, cg](const nodra::core::KernelContext& context) {
                                          return nodra::core::simd::Winograd::create(
                                              context, 1, 1, 1, s.depthwise ? s.cout : 1, s.cout,
                                              cg);
                                      });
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
            for (const std::string& form :
                 nodra::bench::applyingForms(winogradForms(), problemOf(s), level, threads)) {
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
