// CPU convolutions through the selection (the algorithm the layer would get), on
// one thread and on all threads, in GFLOP/s (2 x multiply-adds of the convolution
// per second). Shapes: ResNet-style 3x3 stride-1 layers (Winograd), MobileNet and
// ResNet-bottleneck 1x1 layers (PointwiseND), MobileNet depthwise 3x3 layers
// (Depthwise), classifier-style 1x1 layers on one position (SingleND), the 7x7 stride-2 stem and
// one-dimensional audio convolutions, large kernels of 5x5 and 7x7 at stride 1
// (LargeKernel). Every shape runs twice: as the selection chooses ("best") and
// forced through im2col ("im2col"), so the two can be compared on the same shape; on one thread
// also as chosen with every cache evicted before each run ("best-cold": weights and input come
// from memory, as in a model). On several threads two more variants show what a layer in
// a model meets: every cache evicted, then the input written by the pool's threads in a
// loop of one task per thread, as a layer split by positions before would leave it:
// "best-chain" has thread t write the t-th band of positions of every plane (the part
// its own jobs read when the layer splits by positions too), "best-cross" the next
// thread's band (the input sits in other cores' caches). "best-model", on any thread
// count, has every pool thread evict its own core's caches (each reads its share of
// the sweep: a sweep from one thread leaves the weights a thread read the run before
// in the other cores' second-level caches, which a model's other layers evict),
// then writes the input as "best-chain" does. Names read
//   <shape>/<best|im2col|best-cold|best-chain|best-cross|best-model>/threads:<n>
// (the label gives <algorithm>:<level>). The 2-D shapes also run through each form
// of the im2col forms table forced by name (skipped where it does not apply), warm:
//   <shape>/im2col:<form>/threads:<n>, e.g. --benchmark_filter='im2col:phase_'. The
// large-kernel shapes also run through LargeKernel forced, warm:
//   <shape>/large-kernel/threads:<n>, and each form of its forms table forced by name
//   (skipped where it does not apply), warm: <shape>/large-kernel:<form>/threads:<n>,
//   and through BlockWinograd forced, warm:
//   <shape>/block-winograd/threads:<n>; the 3-D video shapes through
//   IndirectConvolutionND forced, warm: <shape>/indirect/threads:<n>. The projection
//   layers of a residual
// block (the 1x1 stride-2 shapes) also run as a model fuses them, the block's
// Add (an addend shaped as the output) and Relu into the convolution, warm, with
// the addend in a buffer of its own and written over by the output (as the graph
// runs it when the algorithm allows that, mayWriteOverAddend; skipped otherwise):
//   <shape>/best-add-relu/threads:<n>, <shape>/best-add-relu-inplace/threads:<n>
// and RegNet's grouped layers with their Relu fused, warm, on one thread, as chosen
// and through each form of the grouped direct table forced by name (skipped where it
// does not apply):
//   <shape>/best-relu/threads:1, <shape>/grouped:<form>/threads:1
// and the MobileNet-v3 stem with its HardSwish fused, warm, on one thread:
//   <shape>/best-hardswish/threads:1
// (the label gives <algorithm>:<level>). The depthwise stride-2 shapes also get
// the ceiling their input sets, a plain vector read of the same input bytes, warm,
// on one thread, its GFLOP/s the convolution's flops over the read's time:
//   <shape>/read-input/threads:1
// e.g. bench_conv --benchmark_filter='resnet' --benchmark_min_time=0.1
// The level follows the processor and the NODRA_DISABLE_* switches. Beside
// GFLOP/s, "%peak1" is the rate as a percentage of one core's FMA peak at the
// kernel's level, measured once by a register-only FMA loop of that width (16
// lanes for the AVX-512 level, 8 otherwise; printed; absent without FMA).
// Rates of one thread are per CPU second of the calling thread (which does all
// the work), those of more threads per wall-clock second.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/base/tensor.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/conv_block_winograd.h"
#include "core/simd/conv_grouped_direct.h"
#include "core/simd/conv_grouped_direct_forms.h"
#include "core/simd/conv_im2col.h"
#include "core/simd/conv_im2col_plan.h"
#include "core/simd/conv_indirect.h"
#include "core/simd/conv_large_kernel.h"
#include "core/simd/conv_large_kernel_forms.h"
#include "core/simd/conv_select.h"
#include "core/simd/kernel_family.h"
#include "core/simd/kernel_forms.h"
#include "fma_peak_body.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "util/thread_pool.h"

namespace nodra::bench {
double fmaPeakGflopsAvx2();
double fmaPeakGflopsAvx512();
float readFloatsAvx512(const float* data, size_t count);
}  // namespace nodra::bench

namespace {

// One core's FMA peak in GFLOP/s at a kernel's level: the 16-lane loop for the
// AVX-512 level, the 8-lane one for the others (their own peak is lower, so their
// percentages say how far they are from what the core can do without AVX-512);
// 0 when the processor has no AVX2 with FMA. Each is measured once, printed.
double corePeakGflops(nodra::core::simd::IsaLevel level) {
    static const double avx2 = [] {
        if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0.0;
        const double gflops = nodra::bench::fmaPeakGflopsAvx2();
        std::fprintf(stderr, "One core's FMA peak, AVX2 (register-only loop): %.1f GFLOP/s\n",
                     gflops);
        return gflops;
    }();
    if (level != nodra::core::simd::IsaLevel::AVX512) return avx2;
    static const double avx512 = [] {
        const double gflops = nodra::bench::fmaPeakGflopsAvx512();
        std::fprintf(stderr, "One core's FMA peak, AVX-512 (register-only loop): %.1f GFLOP/s\n",
                     gflops);
        return gflops;
    }();
    return avx512;
}

using nodra::core::Shape;
using nodra::core::simd::Convolution;
using nodra::core::ConstTensor;
using nodra::core::Tensor;

struct ConvShape {
    const char* name;
    std::vector<int32_t> input;  // N, C, spatial...
    int32_t M;
    int32_t group;
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides;
    std::vector<int32_t> pads;  // begin and end alike
};

std::vector<ConvShape> shapes() {
    return {
        {"resnet_3x3_56x56x64", {1, 64, 56, 56}, 64, 1, {3, 3}, {1, 1}, {1, 1}},
        {"resnet_3x3_28x28x128", {1, 128, 28, 28}, 128, 1, {3, 3}, {1, 1}, {1, 1}},
        {"resnet_3x3_14x14x256", {1, 256, 14, 14}, 256, 1, {3, 3}, {1, 1}, {1, 1}},
        {"resnet_3x3_7x7x512", {1, 512, 7, 7}, 512, 1, {3, 3}, {1, 1}, {1, 1}},
        {"densenet_3x3_7x7x128_to_32", {1, 128, 7, 7}, 32, 1, {3, 3}, {1, 1}, {1, 1}},
        {"densenet_3x3_14x14x128_to_32", {1, 128, 14, 14}, 32, 1, {3, 3}, {1, 1}, {1, 1}},
        {"densenet_3x3_28x28x128_to_32", {1, 128, 28, 28}, 32, 1, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenet_1x1_112x112x32_to_64", {1, 32, 112, 112}, 64, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenet_1x1_14x14x512_to_512", {1, 512, 14, 14}, 512, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenet_1x1_7x7x1024_to_1024", {1, 1024, 7, 7}, 1024, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_56x56x64_to_256", {1, 64, 56, 56}, 256, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_56x56x256_to_64", {1, 256, 56, 56}, 64, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_56x56x64_to_64", {1, 64, 56, 56}, 64, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_56x56x256_to_128", {1, 256, 56, 56}, 128, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_14x14x1024_to_256", {1, 1024, 14, 14}, 256, 1, {1, 1}, {1, 1}, {0, 0}},
        {"single_1x1_2048_to_1000", {1, 2048, 1, 1}, 1000, 1, {1, 1}, {1, 1}, {0, 0}},
        {"single_1x1_2048_to_1000_batch8", {8, 2048, 1, 1}, 1000, 1, {1, 1}, {1, 1}, {0, 0}},
        {"stem_7x7s2_224x224x3", {1, 3, 224, 224}, 64, 1, {7, 7}, {2, 2}, {3, 3}},
        {"resnet_3x3s2_56x56x128", {1, 128, 56, 56}, 128, 1, {3, 3}, {2, 2}, {1, 1}},
        {"resnet_3x3s2_28x28x256", {1, 256, 28, 28}, 256, 1, {3, 3}, {2, 2}, {1, 1}},
        {"resnet_3x3s2_14x14x512", {1, 512, 14, 14}, 512, 1, {3, 3}, {2, 2}, {1, 1}},
        {"resnet_1x1s2_56x56x256_to_512", {1, 256, 56, 56}, 512, 1, {1, 1}, {2, 2}, {0, 0}},
        {"mobilenet_dw3x3s1_112x112x32", {1, 32, 112, 112}, 32, 32, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenet_dw3x3s2_112x112x32", {1, 32, 112, 112}, 32, 32, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenet_dw3x3s1_56x56x128", {1, 128, 56, 56}, 128, 128, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenet_dw3x3s2_56x56x128", {1, 128, 56, 56}, 128, 128, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenet_dw3x3s1_14x14x512", {1, 512, 14, 14}, 512, 512, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenet_dw3x3s2_14x14x512", {1, 512, 14, 14}, 512, 512, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenet_dw3x3s1_7x7x1024", {1, 1024, 7, 7}, 1024, 1024, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenet_dw3x3s2_7x7x1024", {1, 1024, 7, 7}, 1024, 1024, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_stem_3x3s2_224x224x3", {1, 3, 224, 224}, 32, 1, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv3_stem_3x3s2_224x224x3", {1, 3, 224, 224}, 16, 1, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_1x1_112x112x16_to_96", {1, 16, 112, 112}, 96, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_56x56x24_to_144", {1, 24, 56, 56}, 144, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_56x56x144_to_24", {1, 144, 56, 56}, 24, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_7x7x960_to_320", {1, 960, 7, 7}, 320, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_7x7x320_to_1280", {1, 320, 7, 7}, 1280, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_7x7x2048_to_512", {1, 2048, 7, 7}, 512, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_7x7x512_to_2048", {1, 512, 7, 7}, 2048, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1s2_14x14x1024_to_2048", {1, 1024, 14, 14}, 2048, 1, {1, 1}, {2, 2}, {0, 0}},
        {"resnet_1x1s2_28x28x512_to_1024", {1, 512, 28, 28}, 1024, 1, {1, 1}, {2, 2}, {0, 0}},
        {"resnet_1x1_28x28x512_to_128", {1, 512, 28, 28}, 128, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_28x28x128_to_512", {1, 128, 28, 28}, 512, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_28x28x32_to_192", {1, 32, 28, 28}, 192, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_28x28x192_to_32", {1, 192, 28, 28}, 32, 1, {1, 1}, {1, 1}, {0, 0}},
        {"resnet_1x1_14x14x256_to_1024", {1, 256, 14, 14}, 1024, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_7x7x160_to_960", {1, 160, 7, 7}, 960, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_7x7x960_to_160", {1, 960, 7, 7}, 160, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_14x14x64_to_384", {1, 64, 14, 14}, 384, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_14x14x384_to_64", {1, 384, 14, 14}, 64, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_14x14x384_to_96", {1, 384, 14, 14}, 96, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_14x14x96_to_576", {1, 96, 14, 14}, 576, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_1x1_14x14x576_to_96", {1, 576, 14, 14}, 96, 1, {1, 1}, {1, 1}, {0, 0}},
        {"mobilenetv2_dw3x3s2_112x112x96", {1, 96, 112, 112}, 96, 96, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_dw3x3s1_56x56x144", {1, 144, 56, 56}, 144, 144, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenetv2_dw3x3s2_56x56x144", {1, 144, 56, 56}, 144, 144, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_dw3x3s1_28x28x192", {1, 192, 28, 28}, 192, 192, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenetv2_dw3x3s2_28x28x192", {1, 192, 28, 28}, 192, 192, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_dw3x3s1_14x14x384", {1, 384, 14, 14}, 384, 384, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenetv2_dw3x3s1_14x14x576", {1, 576, 14, 14}, 576, 576, {3, 3}, {1, 1}, {1, 1}},
        {"mobilenetv2_dw3x3s2_14x14x576", {1, 576, 14, 14}, 576, 576, {3, 3}, {2, 2}, {1, 1}},
        {"mobilenetv2_dw3x3s1_7x7x960", {1, 960, 7, 7}, 960, 960, {3, 3}, {1, 1}, {1, 1}},
        {"shufflenet_1x1_28x28x58_to_58", {1, 58, 28, 28}, 58, 1, {1, 1}, {1, 1}, {0, 0}},
        {"shufflenet_1x1_14x14x116_to_116", {1, 116, 14, 14}, 116, 1, {1, 1}, {1, 1}, {0, 0}},
        {"shufflenet_1x1_7x7x232_to_232", {1, 232, 7, 7}, 232, 1, {1, 1}, {1, 1}, {0, 0}},
        {"shufflenet_dw3x3s1_14x14x116", {1, 116, 14, 14}, 116, 116, {3, 3}, {1, 1}, {1, 1}},
        // RegNet-Y-400MF's grouped 3x3 layers: groups of 8 channels.
        {"regnet_g8_3x3s2_112x112x48", {1, 48, 112, 112}, 48, 6, {3, 3}, {2, 2}, {1, 1}},
        {"regnet_g8_3x3s2_56x56x104", {1, 104, 56, 56}, 104, 13, {3, 3}, {2, 2}, {1, 1}},
        {"regnet_g8_3x3s1_28x28x104", {1, 104, 28, 28}, 104, 13, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g8_3x3s2_28x28x208", {1, 208, 28, 28}, 208, 26, {3, 3}, {2, 2}, {1, 1}},
        {"regnet_g8_3x3s1_14x14x208", {1, 208, 14, 14}, 208, 26, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g8_3x3s2_14x14x440", {1, 440, 14, 14}, 440, 55, {3, 3}, {2, 2}, {1, 1}},
        {"regnet_g8_3x3s1_7x7x440", {1, 440, 7, 7}, 440, 55, {3, 3}, {1, 1}, {1, 1}},
        // RegNet-Y-400MF's first two projections (32 and 48 input channels): the
        // plain chunks, too few channels for the compact planes.
        {"regnet_1x1s2_112x112x32_to_48", {1, 32, 112, 112}, 48, 1, {1, 1}, {2, 2}, {0, 0}},
        {"regnet_1x1s2_56x56x48_to_104", {1, 48, 56, 56}, 104, 1, {1, 1}, {2, 2}, {0, 0}},
        {"regnet_g4_3x3s1_14x14x208", {1, 208, 14, 14}, 208, 52, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g16_3x3s1_14x14x208", {1, 208, 14, 14}, 208, 13, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g16_3x3s2_28x28x208", {1, 208, 28, 28}, 208, 13, {3, 3}, {2, 2}, {1, 1}},
        {"regnet_g24_3x3s1_14x14x216", {1, 216, 14, 14}, 216, 9, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g32_3x3s1_14x14x256", {1, 256, 14, 14}, 256, 8, {3, 3}, {1, 1}, {1, 1}},
        {"regnet_g64_3x3s1_14x14x256", {1, 256, 14, 14}, 256, 4, {3, 3}, {1, 1}, {1, 1}},
        {"wakeword_3x3s2_49x10x1_to_64", {1, 1, 49, 10}, 64, 1, {3, 3}, {2, 2}, {1, 1}},
        {"wakeword_dw3x3s1_25x5x64", {1, 64, 25, 5}, 64, 64, {3, 3}, {1, 1}, {1, 1}},
        {"wakeword_1x1_25x5x64_to_64", {1, 64, 25, 5}, 64, 1, {1, 1}, {1, 1}, {0, 0}},
        {"small_1d_k3_100x64_to_64", {1, 64, 100}, 64, 1, {3}, {1}, {1}},
        {"small_2d_1x3_1x100x64_to_64", {1, 64, 1, 100}, 64, 1, {1, 3}, {1, 1}, {0, 1}},
        {"audio_1d_k3_16000x1_to_64", {1, 1, 16000}, 64, 1, {3}, {1}, {1}},
        {"audio_1d_k5_4000x64_to_64", {1, 64, 4000}, 64, 1, {5}, {1}, {2}},
        {"audio_1d_k11s2_8000x32_to_64", {1, 32, 8000}, 64, 1, {11}, {2}, {5}},
        // The layers of bench/models' audio_conv1d, and the same as 1 x L planes.
        {"m5_1d_k80s4_16000x1_to_32", {1, 1, 16000}, 32, 1, {80}, {4}, {40}},
        {"m5_1d_k3_995x32_to_32", {1, 32, 995}, 32, 1, {3}, {1}, {1}},
        {"m5_1d_k3_248x32_to_64", {1, 32, 248}, 64, 1, {3}, {1}, {1}},
        {"m5_1d_k3_62x64_to_64", {1, 64, 62}, 64, 1, {3}, {1}, {1}},
        {"m5_2d_1x80s4_1x16000x1_to_32", {1, 1, 1, 16000}, 32, 1, {1, 80}, {1, 4}, {0, 40}},
        {"m5_2d_1x3_1x995x32_to_32", {1, 32, 1, 995}, 32, 1, {1, 3}, {1, 1}, {0, 1}},
        {"m5_2d_1x3_1x248x32_to_64", {1, 32, 1, 248}, 64, 1, {1, 3}, {1, 1}, {0, 1}},
        {"m5_2d_1x3_1x62x64_to_64", {1, 64, 1, 62}, 64, 1, {1, 3}, {1, 1}, {0, 1}},
        // Large kernels at stride 1 (LargeKernel), same padding.
        {"large_7x7_224x224x3_to_32", {1, 3, 224, 224}, 32, 1, {7, 7}, {1, 1}, {3, 3}},
        {"large_7x7_112x112x32_to_32", {1, 32, 112, 112}, 32, 1, {7, 7}, {1, 1}, {3, 3}},
        {"large_5x5_56x56x64_to_64", {1, 64, 56, 56}, 64, 1, {5, 5}, {1, 1}, {2, 2}},
        {"large_5x5_56x56x32_to_64", {1, 32, 56, 56}, 64, 1, {5, 5}, {1, 1}, {2, 2}},
        {"large_5x5_28x28x64_to_128", {1, 64, 28, 28}, 128, 1, {5, 5}, {1, 1}, {2, 2}},
        {"large_5x5_28x28x128_to_128", {1, 128, 28, 28}, 128, 1, {5, 5}, {1, 1}, {2, 2}},
        {"large_5x5_14x14x256_to_256", {1, 256, 14, 14}, 256, 1, {5, 5}, {1, 1}, {2, 2}},
        {"large_5x5_14x14x128_to_256", {1, 128, 14, 14}, 256, 1, {5, 5}, {1, 1}, {2, 2}},
        // Few input channels: where the selection's input-channel crossover lies.
        {"large_7x7_112x112x3_to_32", {1, 3, 112, 112}, 32, 1, {7, 7}, {1, 1}, {3, 3}},
        {"large_5x5_224x224x3_to_32", {1, 3, 224, 224}, 32, 1, {5, 5}, {1, 1}, {2, 2}},
        // A map whose tiles overhang BlockWinograd's copies: its block-winograd rows run
        // the copies (BlockWinograd::readsInPlace), those above read the input in place.
        {"large_7x7_27x27x64_to_64", {1, 64, 27, 27}, 64, 1, {7, 7}, {1, 1}, {3, 3}},
        // Video-style 3-D layers (FrameWinograd, IndirectConvolutionND), D x H x W x C_in to C_out.
        // clang-format off
        {"video_3x3x3_16x112x112x3_to_64", {1, 3, 16, 112, 112}, 64, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {"video_3x3x3_16x56x56x32_to_32", {1, 32, 16, 56, 56}, 32, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {"video_3x3x3_8x28x28x64_to_64", {1, 64, 8, 28, 28}, 64, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {"video_5x5x5_32x32x32x16_to_32", {1, 16, 32, 32, 32}, 32, 1, {5, 5, 5}, {1, 1, 1}, {2, 2, 2}},
        // bench/models video_conv3d's four layers (FrameWinograd from 16 Winograd channels).
        {"video_3x3x3_16x112x112x3_to_32", {1, 3, 16, 112, 112}, 32, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {"video_3x3x3_16x56x56x32_to_64", {1, 32, 16, 56, 56}, 64, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {"video_3x3x3_4x14x14x64_to_128", {1, 64, 4, 14, 14}, 128, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        // clang-format on
        // Long 1-D kernels (FftConv1D), and the kernel lengths around its crossover.
        {"conv1d_k251_16000x1_to_80", {1, 1, 16000}, 80, 1, {251}, {1}, {125}},
        {"conv1d_k33_4000x64_to_64", {1, 64, 4000}, 64, 1, {33}, {1}, {16}},
        {"conv1d_k16_8000x128_to_128", {1, 128, 8000}, 128, 1, {16}, {1}, {8}},
        {"conv1d_k9_2000x256_to_256", {1, 256, 2000}, 256, 1, {9}, {1}, {4}},
        {"conv1d_k8_4000x64_to_64", {1, 64, 4000}, 64, 1, {8}, {1}, {4}},
        {"conv1d_k12_4000x64_to_64", {1, 64, 4000}, 64, 1, {12}, {1}, {6}},
        {"conv1d_k16_4000x64_to_64", {1, 64, 4000}, 64, 1, {16}, {1}, {8}},
        {"conv1d_k24_4000x64_to_64", {1, 64, 4000}, 64, 1, {24}, {1}, {12}},
        {"conv1d_k33_16000x80_to_60", {1, 80, 16000}, 60, 1, {33}, {1}, {16}},
    };
}

// The cores this process may run on (taskset), not the machine's: a run pinned to
// three cores times 1, 2 and 3 threads.
int allThreads() { return static_cast<int>(std::min<uint32_t>(nodra::bench::threadsOf(0), 32)); }

std::vector<int32_t> outputDims(const ConvShape& s) {
    std::vector<int32_t> out = {s.input[0], s.M};
    for (size_t d = 0; d < s.kernel.size(); ++d) {
        out.push_back((s.input[d + 2] + 2 * s.pads[d] - s.kernel[d]) / s.strides[d] + 1);
    }
    return out;
}

size_t countOf(const std::vector<int32_t>& dims) {
    size_t n = 1;
    for (int32_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

// Cold runs evict the caches before every timed compute by writing this many
// bytes (above the last-level cache), as in a model, where a layer's weights and
// input come from memory after the other layers ran.
constexpr size_t kEvictBytes = size_t{64} << 20;

void evictCaches(std::vector<char>& sweep) {
    for (size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
    benchmark::DoNotOptimize(sweep.data());
    benchmark::ClobberMemory();
}

// How the input is placed before each timed run.
enum class Placement { kWarm, kCold, kChain, kCross, kModel };

// Reads part i of `parts` equal parts of a sweep buffer, one task per pool
// thread: the caches of every core the pool runs on are evicted and left
// holding clean lines, as after a model's other layers read their weights.
struct CacheSweeper {
    const char* data;
    size_t bytes;
    uint32_t parts;
    static void run(const void* self, uint32_t i) {
        const auto& s = *static_cast<const CacheSweeper*>(self);
        const size_t begin = s.bytes * i / s.parts;
        const size_t end = s.bytes * (i + 1) / s.parts;
        char sum = 0;
        for (size_t k = begin; k < end; k += 64) sum = static_cast<char>(sum + s.data[k]);
        benchmark::DoNotOptimize(sum);
    }
};

// Writes the input as `parts` tasks on the pool, task i filling part (i + shift) % parts
// of every (image, channel) plane: the pool hands task i to thread i first, and a layer
// that splits by positions leaves its output so, each thread a band of every plane.
struct InputWriter {
    float* data;
    size_t planes;
    size_t plane;  // elements per plane
    uint32_t parts;
    uint32_t shift;
    static void run(const void* self, uint32_t i) {
        const auto& w = *static_cast<const InputWriter*>(self);
        const size_t part = (i + w.shift) % w.parts;
        const size_t begin = w.plane * part / w.parts;
        const size_t end = w.plane * (part + 1) / w.parts;
        for (size_t p = 0; p < w.planes; ++p) {
            float* row = w.data + p * w.plane;
            for (size_t k = begin; k < end; ++k) row[k] = row[k] * -1.0f;
        }
    }
};

void runConvolution(benchmark::State& state, const ConvShape& s, int threads, bool im2col,
                    Placement placement, bool addRelu = false, bool inPlace = false,
                    const char* form = nullptr, const char* family = nullptr, bool relu = false,
                    bool hardSwish = false) {
    // A form of the 2-D im2col (im2col set) or of the large kernel (that family
    // forced) for the whole run.
    const std::string forcedFamily = family != nullptr ? family : "";
    const bool largeForm = forcedFamily == "LargeKernel";
    const std::unique_ptr<nodra::core::simd::ScopedKernelForm> forced =
        form != nullptr ? std::make_unique<nodra::core::simd::ScopedKernelForm>(
                              largeForm ? nodra::core::simd::kLargeKernelFamily
                                        : nodra::core::simd::kIm2Col2DFamily,
                              form)
                        : nullptr;
    const bool cold = placement != Placement::kWarm;
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(threads));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const int32_t r = static_cast<int32_t>(s.kernel.size());
    const int32_t cg = s.input[1] / s.group;
    const std::vector<int32_t> dilations(static_cast<size_t>(r), 1);
    const Shape inShape(s.input);
    std::shared_ptr<Convolution> conv;
    if (forcedFamily == "LargeKernel") {
        conv = nodra::core::simd::LargeKernel::create(context, 1, s.kernel[0], s.kernel[1],
                                                      s.pads[0], s.pads[1], s.M, cg);
    } else if (forcedFamily == "BlockWinograd") {
        conv = nodra::core::simd::BlockWinograd::create(context, 1, s.kernel[0], s.kernel[1],
                                                        s.pads[0], s.pads[1], s.M, cg);
    } else if (forcedFamily == "IndirectConvolutionND") {
        conv = nodra::core::simd::IndirectConvolutionND::create(context, 1, r, s.kernel.data(),
                                                                s.strides.data(), s.pads.data(),
                                                                dilations.data(), s.group, s.M, cg);
    } else if (im2col && r == 2) {
        conv = nodra::core::simd::Im2Col2D::create(context, 1, s.kernel[0], s.kernel[1],
                                                   s.strides[0], s.strides[1], s.pads[0],
                                                   s.pads[1], 1, 1, s.group, s.M, cg);
    } else if (im2col) {
        conv = nodra::core::simd::Im2ColND::create(context, 1, r, s.kernel.data(),
                                                   s.strides.data(), s.pads.data(),
                                                   dilations.data(), s.group, s.M, cg);
    } else if (r == 2) {
        const int32_t padH[2] = {s.pads[0], s.pads[0]};
        const int32_t padW[2] = {s.pads[1], s.pads[1]};
        conv = nodra::core::simd::createConvolution2D(context, 1, s.kernel[0], s.kernel[1],
                                                      s.strides[0], s.strides[1], padH, padW, 1,
                                                      1, s.group, s.M, cg, inShape);
    } else {
        conv = nodra::core::simd::createConvolutionND(context, 1, r, s.kernel.data(),
                                                      s.strides.data(), s.pads.data(),
                                                      s.pads.data(), dilations.data(), s.group,
                                                      s.M, cg, inShape);
    }
    std::vector<int32_t> weightDims = {s.M, cg};
    weightDims.insert(weightDims.end(), s.kernel.begin(), s.kernel.end());
    const std::vector<int32_t> outDims = outputDims(s);
    std::vector<float> input(countOf(s.input)), weights(countOf(weightDims)),
        bias(static_cast<size_t>(s.M)), output(countOf(outDims));
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : input) v = value(gen);
    for (float& v : weights) v = value(gen);
    for (float& v : bias) v = value(gen);
    std::vector<int32_t> biasDims(s.input.size(), 1);
    biasDims[1] = s.M;
    conv->setWeights(ConstTensor(weights.data(), Shape(weightDims), 1, context));
    conv->setBias(ConstTensor(bias.data(), Shape(biasDims), 1, context));
    const bool applies =
        form == nullptr ||
        (largeForm ? dynamic_cast<nodra::core::simd::LargeKernel&>(*conv).formApplies(
                         form, Shape(outDims), inShape)
                   : dynamic_cast<nodra::core::simd::Im2Col2D&>(*conv).formApplies(
                         form, Shape(outDims), inShape));
    if (!applies) {
        state.SkipWithError("the form does not apply");
        return;
    }
    const Tensor out(output.data(), Shape(outDims), 1, context);
    const ConstTensor in(input.data(), inShape, 1, context);
    std::vector<float> addend(addRelu ? output.size() : 0);
    for (float& v : addend) v = value(gen);
    if (relu || addRelu) conv->setActivation(nodra::core::simd::ActivationRelu::create(context, 1));
    if (hardSwish) conv->setActivation(nodra::core::simd::ActivationHardSwish::create(context, 1));
    if (addRelu) {
        // In place: the output starts as the addend and each run adds to it.
        if (inPlace) output = addend;
        const float* addendData = inPlace ? output.data() : addend.data();
        if (!conv->prepare(ConstTensor(addendData, Shape(outDims), 1, context), Shape(outDims))) {
            state.SkipWithError("the addend was refused");
            return;
        }
        if (inPlace && !conv->mayWriteOverAddend(Shape(outDims), inShape)) {
            state.SkipWithError("the plan does not write over the addend");
            return;
        }
    }

    std::vector<char> sweep(cold ? kEvictBytes : 0);
    const std::shared_ptr<nodra::util::ThreadPool> pool = instance->getThreadPool().lock();
    const size_t planes = static_cast<size_t>(s.input[0]) * static_cast<size_t>(s.input[1]);
    const InputWriter writer{input.data(), planes, input.size() / planes,
                             static_cast<uint32_t>(threads),
                             placement == Placement::kCross ? 1u : 0u};
    const CacheSweeper sweeper{sweep.data(), sweep.size(), static_cast<uint32_t>(threads)};
    // Task t on thread t (the caller as thread 0); on this thread alone where the
    // pool cannot take the loop.
    const auto byThread = [&pool](uint32_t parts, void (*call)(const void*, uint32_t),
                                  const void* context) {
        if (pool && pool->runIndexed(parts, call, context, true)) return;
        for (uint32_t i = 0; i < parts; ++i) call(context, i);
    };
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            if (placement == Placement::kModel) {
                byThread(sweeper.parts, &CacheSweeper::run, &sweeper);
                benchmark::ClobberMemory();
            } else {
                evictCaches(sweep);
            }
            if (placement == Placement::kChain || placement == Placement::kCross ||
                placement == Placement::kModel) {
                // By thread, as a layer whose jobs go by thread leaves its output.
                byThread(writer.parts, &InputWriter::run, &writer);
            }
            state.ResumeTiming();
        }
        conv->compute(out, in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(countOf(outDims)) * cg *
                         static_cast<double>(countOf(s.kernel));
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    const double peak = corePeakGflops(conv->getIsaLevel());
    if (peak > 0.0) {
        state.counters["%peak1"] =
            benchmark::Counter(flops * 1e-7 / peak, benchmark::Counter::kIsIterationInvariantRate);
    }
    state.SetLabel(std::string(conv->getAlgorithmName()) + ":" +
                   nodra::core::simd::isaLevelName(conv->getIsaLevel()));
}

// The input read with 128-bit loads, where the processor lacks AVX-512.
struct ReadSse2 {
    using V = __m128;
    static constexpr int kLanes = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static float total(V v) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
};

// A plain read of the shape's input (the same bytes, warm): independent sums of
// 512-bit vectors where the processor has AVX-512, else of 128-bit ones (on
// Skylake-SP both read 32-39 GB/s from the second-level cache).
void runInputRead(benchmark::State& state, const ConvShape& s) {
    const size_t count = countOf(s.input);
    std::vector<float> input(count);
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : input) v = value(gen);
    const float* data = input.data();
    const bool avx512 = __builtin_cpu_supports("avx512f");
    for (auto _ : state) {
        if (avx512) {
            benchmark::DoNotOptimize(nodra::bench::readFloatsAvx512(data, count));
            continue;
        }
        benchmark::DoNotOptimize(nodra::bench::readFloats<ReadSse2, 8>(data, count));
    }
    const std::vector<int32_t> outDims = outputDims(s);
    const double flops = 2.0 * static_cast<double>(countOf(outDims)) *
                         static_cast<double>(countOf(s.kernel)) * (s.input[1] / s.group);
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(count) * sizeof(float) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// 1, 2, 4 ... below the processor count, then all of them: how a layer scales.
std::vector<int> threadCounts() {
    std::vector<int> counts = {1};
    for (int n = 2; n < allThreads(); n *= 2) counts.push_back(n);
    if (allThreads() > 1) counts.push_back(allThreads());
    return counts;
}

int registerAll() {
    for (const ConvShape& s : shapes()) {
        for (int threads : threadCounts()) {
            // "best-cold": as chosen, from memory (caches evicted before every run);
            // on one thread only. "best-chain", "best-cross": on several threads only.
            // "best-model": on any.
            for (int variant : {0, 1, 2, 3, 4, 5}) {
                const bool im2col = variant == 1;
                const Placement placement = variant < 2    ? Placement::kWarm
                                            : variant == 2 ? Placement::kCold
                                            : variant == 3 ? Placement::kChain
                                            : variant == 4 ? Placement::kCross
                                                           : Placement::kModel;
                if (placement == Placement::kCold && threads > 1) continue;
                if ((placement == Placement::kChain || placement == Placement::kCross) &&
                    threads == 1) {
                    continue;
                }
                static const char* const kLabels[] = {"/best",       "/im2col",     "/best-cold",
                                                      "/best-chain", "/best-cross", "/best-model"};
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + kLabels[variant] + "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, im2col, placement](benchmark::State& state) {
                        runConvolution(state, s, threads, im2col, placement);
                    });
                b->Unit(benchmark::kMillisecond);
                // One thread computes on the calling thread, whose CPU time is then
                // the measure (a busy machine's preemption does not count); more
                // threads are timed by the wall clock.
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    // Each form of the 2-D im2col forced on the 2-D shapes, warm (skipped where it
    // does not apply).
    for (const ConvShape& s : shapes()) {
        if (s.kernel.size() != 2) continue;
        for (const std::string& form :
             nodra::core::simd::kernelFormNames(nodra::core::simd::im2col2DForms())) {
            for (int threads : threadCounts()) {
                auto* b = benchmark::RegisterBenchmark((std::string(s.name) + "/im2col:" + form +
                                                        "/threads:" + std::to_string(threads))
                                                           .c_str(),
                                                       [s, threads, form](benchmark::State& state) {
                                                           runConvolution(state, s, threads, true,
                                                                          Placement::kWarm, false,
                                                                          false, form.c_str());
                                                       });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    // Shapes through one family whatever the selection takes, warm: the large-kernel
    // shapes through LargeKernel and BlockWinograd (the figures behind their
    // crossovers, conv_select.cpp), the video shapes through IndirectConvolutionND
    // (the direct form beside FrameWinograd's).
    struct Forced {
        const char* prefix;
        const char* label;
        const char* family;
    };
    const Forced forcedFamilies[] = {
        {"large_", "/large-kernel", "LargeKernel"},
        {"large_", "/block-winograd", "BlockWinograd"},
        {"video_", "/indirect", "IndirectConvolutionND"},
    };
    for (const ConvShape& s : shapes()) {
        for (const Forced& f : forcedFamilies) {
            if (std::string(s.name).rfind(f.prefix, 0) != 0) continue;
            for (int threads : threadCounts()) {
                const char* family = f.family;
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + f.label + "/threads:" + std::to_string(threads)).c_str(),
                    [s, threads, family](benchmark::State& state) {
                        runConvolution(state, s, threads, false, Placement::kWarm, false, false,
                                       nullptr, family);
                    });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    // The large-kernel shapes through each form of LargeKernel's forms table forced
    // by name, warm (skipped where the form does not apply).
    for (const ConvShape& s : shapes()) {
        if (std::string(s.name).rfind("large_", 0) != 0) continue;
        for (const std::string& form :
             nodra::core::simd::kernelFormNames(nodra::core::simd::largeKernelForms())) {
            for (int threads : threadCounts()) {
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + "/large-kernel:" + form +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, form](benchmark::State& state) {
                        runConvolution(state, s, threads, false, Placement::kWarm, false, false,
                                       form.c_str(), "LargeKernel");
                    });
                b->Unit(benchmark::kMillisecond);
                if (threads > 1) b->UseRealTime();
            }
        }
    }
    // The input read of the depthwise stride-2 shapes.
    for (const ConvShape& s : shapes()) {
        if (s.group == 1 || s.group != s.M || s.strides.size() != 2 || s.strides[0] != 2 ||
            s.strides[1] != 2) {
            continue;
        }
        auto* b =
            benchmark::RegisterBenchmark((std::string(s.name) + "/read-input/threads:1").c_str(),
                                         [s](benchmark::State& state) { runInputRead(state, s); });
        b->Unit(benchmark::kMillisecond);
    }
    // With Relu fused, as the model has them: RegNet's grouped layers, one thread.
    for (const ConvShape& s : shapes()) {
        if (std::string(s.name).rfind("regnet_g", 0) != 0) continue;
        auto* b = benchmark::RegisterBenchmark(
            (std::string(s.name) + "/best-relu/threads:1").c_str(), [s](benchmark::State& state) {
                runConvolution(state, s, 1, false, Placement::kWarm, false, false, nullptr, nullptr,
                               true);
            });
        b->Unit(benchmark::kMillisecond);
    }
    // RegNet's grouped layers through each form of the grouped direct table forced
    // by name, Relu fused, warm, on one thread (skipped where the form does not apply).
    for (const ConvShape& s : shapes()) {
        if (std::string(s.name).rfind("regnet_g", 0) != 0) continue;
        for (const std::string& form :
             nodra::core::simd::kernelFormNames(nodra::core::simd::groupedDirectForms())) {
            auto* b = benchmark::RegisterBenchmark(
                (std::string(s.name) + "/grouped:" + form + "/threads:1").c_str(),
                [s, form](benchmark::State& state) {
                    namespace simd = nodra::core::simd;
                    const std::vector<int32_t> out = outputDims(s);
                    simd::GroupedDirectProblem p{};
                    p.batch = out[0];
                    p.outH = out[2];
                    p.outW = out[3];
                    p.groups = s.group;
                    p.mg = s.M / s.group;
                    p.cg = s.input[1] / s.group;
                    p.kh = s.kernel[0];
                    p.kw = s.kernel[1];
                    p.sh = s.strides[0];
                    p.sw = s.strides[1];
                    const auto core = simd::GroupedDirect::createBestCore({}, 1);
                    if (core == nullptr || !simd::findKernelForm(simd::groupedDirectForms(), form)
                                                ->applies(p, core->getIsaLevel(), 1)) {
                        state.SkipWithError("the form does not apply");
                        return;
                    }
                    const simd::ScopedKernelForm forced(simd::kGroupedDirectFamily, form);
                    runConvolution(state, s, 1, false, Placement::kWarm, false, false, nullptr,
                                   nullptr, true);
                });
            b->Unit(benchmark::kMillisecond);
        }
    }
    // With HardSwish fused, as the model has it: the MobileNet-v3 stem, one thread.
    for (const ConvShape& s : shapes()) {
        if (std::string(s.name) != "mobilenetv3_stem_3x3s2_224x224x3") continue;
        auto* b = benchmark::RegisterBenchmark(
            (std::string(s.name) + "/best-hardswish/threads:1").c_str(),
            [s](benchmark::State& state) {
                runConvolution(state, s, 1, false, Placement::kWarm, false, false, nullptr, nullptr,
                               false, true);
            });
        b->Unit(benchmark::kMillisecond);
    }
    // With the residual Add and Relu fused: the strided projections, and the
    // 56x56 and 28x28 expansions whose addend comes from memory in ResNet-50.
    for (const ConvShape& s : shapes()) {
        const std::string name(s.name);
        if (name.find("1x1s2") == std::string::npos && name != "resnet_1x1_56x56x64_to_256" &&
            name != "resnet_1x1_28x28x128_to_512" && name != "resnet_1x1_14x14x256_to_1024") {
            continue;
        }
        for (int threads : threadCounts()) {
            for (bool inPlace : {false, true}) {
                auto* b = benchmark::RegisterBenchmark(
                    (std::string(s.name) + (inPlace ? "/best-add-relu-inplace" : "/best-add-relu") +
                     "/threads:" + std::to_string(threads))
                        .c_str(),
                    [s, threads, inPlace](benchmark::State& state) {
                        runConvolution(state, s, threads, false, Placement::kWarm, true, inPlace);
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
