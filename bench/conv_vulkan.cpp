// The Vulkan environment of the convolution benchmark: the ResNet 3x3 layers (stride
// 1: the Winograd path), the ResNet-50 1x1 layers (pointwise-transpose) and the 7x7
// stride-2 stem (im2col single) through the Vulkan plug-in's convolution slots, on the first
// FP32 and FP16 device records, in GFLOP/s (2 x multiply-adds per wall-clock second;
// every run waits for the device). Names read vulkan/<shape>/<fp32|fp16>; the label
// names the device record and the path taken. The plug-in is loaded from where it is
// built; without it, or without a device record, the benchmarks skip with the reason.
// The 3x3 and 1x1 shapes also run with the path forced, so that the fast path and the
// general one compare on one shape beside the CPU rows of the same run:
//   vulkan/<shape>/<fp32|fp16>/<winograd|pointwise-transpose|im2col-single>
// through the plug-in core linked into the benchmark (the path override is a seam of
// the core, which the loaded plug-in does not share). A software device (lavapipe) is
// listed only with NODRA_VK_ALLOW_SOFTWARE_DEVICE=1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

#ifdef NODRA_BENCH_VULKAN_CORE
#include "dnn/vulkan/ops/convolution.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnAcceleratorModule;
using nodra::dnn::DnnMemoryRef;

struct VulkanConvShape {
    const char* name;
    int32_t c, h, w, m, k, stride, pad;
};

const VulkanConvShape kShapes[] = {
    {"resnet_3x3_56x56x64", 64, 56, 56, 64, 3, 1, 1},
    {"resnet_3x3_28x28x128", 128, 28, 28, 128, 3, 1, 1},
    {"resnet_3x3_14x14x256", 256, 14, 14, 256, 3, 1, 1},
    {"resnet_3x3_7x7x512", 512, 7, 7, 512, 3, 1, 1},
    {"resnet_1x1_56x56x64_to_256", 64, 56, 56, 256, 1, 1, 0},
    {"resnet_1x1_56x56x256_to_64", 256, 56, 56, 64, 1, 1, 0},
    {"resnet_1x1_14x14x1024_to_256", 1024, 14, 14, 256, 1, 1, 0},
    {"stem_7x7s2_224x224x3", 3, 224, 224, 64, 7, 2, 3},
};

// The path a forced row takes; null: the selection's (the loaded plug-in).
struct ForcedPath {
    const char* name;
#ifdef NODRA_BENCH_VULKAN_CORE
    nodra::dnn::vulkan::ConvolutionPath path;
#endif
};

#ifdef NODRA_BENCH_VULKAN_CORE
// The module of the linked core on the first record of the element type (kept for the
// process); null with the reason.
DnnAcceleratorModule* coreModule(bool fp16, std::string& why) {
    static DnnAcceleratorModule* modules[2] = {};
    DnnAcceleratorModule*& module = modules[fp16 ? 1 : 0];
    if (module == nullptr) {
        const std::string key = nodra::test::vulkanRecordKey(fp16);
        if (!key.empty()) module = nodra::dnn::vulkan::createModule(key.c_str());
    }
    if (module == nullptr) why = "no Vulkan device record of this element type";
    return module;
}
#endif

void runVulkanConvolution(benchmark::State& state, const VulkanConvShape& s, bool fp16,
                          const ForcedPath* forced) {
    std::string why;
    std::shared_ptr<DnnAcceleratorModule> loaded;
    DnnAcceleratorModule* module = nullptr;
    if (forced == nullptr) {
        loaded = nodra::bench::vulkanBenchModule(fp16, why);
        module = loaded.get();
    } else {
#ifdef NODRA_BENCH_VULKAN_CORE
        module = coreModule(fp16, why);
#else
        why = "the Vulkan plug-in core is not linked";
#endif
    }
    if (module == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t oh = (s.h + 2 * s.pad - s.k) / s.stride + 1;
    const int32_t ow = (s.w + 2 * s.pad - s.k) / s.stride + 1;
    const auto dims = [](int32_t x, int32_t y, int32_t z, int32_t w, int32_t rank) {
        return DimXYZW{x, y, z, w, x * y * z * w, rank};
    };
    const DnnMemoryRef input =
        nodra::bench::vulkanBenchMemory(*module, dims(s.w, s.h, s.c, 1, 4), fp16, 1);
    const DnnMemoryRef weight =
        nodra::bench::vulkanBenchMemory(*module, dims(s.k, s.k, s.c, s.m, 4), fp16, 2);
    const DnnMemoryRef bias =
        nodra::bench::vulkanBenchMemory(*module, dims(s.m, 1, 1, 1, 1), fp16, 3);
    const DnnMemoryRef output =
        nodra::bench::vulkanBenchMemory(*module, dims(ow, oh, s.m, 1, 4), fp16, 4);
    const int32_t pads[2] = {s.pad, s.pad}, strides[2] = {s.stride, s.stride},
                  dilations[2] = {1, 1};
    module->setProfileMode(true);  // every run returns once the device is done
#ifdef NODRA_BENCH_VULKAN_CORE
    if (forced != nullptr) nodra::dnn::vulkan::setConvolutionPathOverride(&forced->path);
#endif
    const nodra::dnn::DnnHandleRef handle = module->createConvolution2dHandle(
        output, input, weight, bias, pads, pads, strides, dilations, 1, {});
#ifdef NODRA_BENCH_VULKAN_CORE
    nodra::dnn::vulkan::setConvolutionPathOverride(nullptr);
#endif
    module->runConvolution(handle);  // the first run outside the timing
    for (auto _ : state) module->runConvolution(handle);
    const double flops = 2.0 * s.m * oh * ow * s.c * s.k * s.k;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(fp16 ? "Vulkan FP16 record, " : "Vulkan FP32 record, ") +
                   module->describeHandle(handle));
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, weight, bias, output}) module->destroyMemory(memory);
}

void registerRow(const VulkanConvShape& s, bool fp16, const ForcedPath* forced) {
    const std::string name = std::string("vulkan/") + s.name + (fp16 ? "/fp16" : "/fp32") +
                             (forced != nullptr ? std::string("/") + forced->name : "");
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&s, fp16, forced](benchmark::State& state) {
                                     runVulkanConvolution(state, s, fp16, forced);
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

const int kRegistered = [] {
    for (const VulkanConvShape& s : kShapes) {
        for (const bool fp16 : {false, true}) registerRow(s, fp16, nullptr);
    }
#ifdef NODRA_BENCH_VULKAN_CORE
    using nodra::dnn::vulkan::ConvolutionPath;
    static const ForcedPath kWinograd{"winograd", ConvolutionPath::Winograd};
    static const ForcedPath kPointwise{"pointwise-transpose", ConvolutionPath::LargePointwise};
    static const ForcedPath kIm2col{"im2col-single", ConvolutionPath::Im2colSingle};
    for (const VulkanConvShape& s : kShapes) {
        if (s.stride != 1) continue;
        for (const bool fp16 : {false, true}) {
            registerRow(s, fp16, s.k == 1 ? &kPointwise : &kWinograd);
            registerRow(s, fp16, &kIm2col);
        }
    }
#endif
    return 0;
}();

}  // namespace
