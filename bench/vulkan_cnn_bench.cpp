// Time per prediction of the whole-network models of the end-to-end tests (ResNet-18,
// ResNet-50 and MobileNetV2 at 224, the encoder at BERT-base sizes: 12 layers, hidden
// 768, 12 heads, sequence 128; from tools/make_vulkan_cnn_models.py) through the C
// interface, on the CPU environment, on each Vulkan environment (the software device
// where no GPU is present) and on the CUDA FP32 and FP16 records (skipped without a
// CUDA device). Argument: the environment id of nodraGetEnvironment (-1: the CPU;
// kCudaFp32 and kCudaFp16: the CUDA records, found at run time). Linked to
// libnodra.so, which finds the plug-ins beside itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nodra/nodra.h"

namespace {

constexpr int32_t kCudaBackend = 2;
constexpr int32_t kVulkanBackend = 6;
constexpr int64_t kCudaFp32 = -2, kCudaFp16 = -3;

// The first record of the CUDA backend of that precision; -1 where there is none.
int cudaEnvironment(bool fp16) {
    unsigned count = 0;
    if (nodraGetEnvironmentCount(&count) != 0) return -1;
    for (unsigned i = 0; i < count; ++i) {
        NODRAEnvironment record{};
        if (nodraGetEnvironment(&record, i, NODRA_ENVIRONMENT_VERSION) != 0 ||
            record.backend != kCudaBackend)
            continue;
        if (((record.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) != 0) == fp16) return record.id;
    }
    return -1;
}

void predictModel(benchmark::State& state, const char* model) {
    int env = static_cast<int>(state.range(0));
    if (state.range(0) == kCudaFp32 || state.range(0) == kCudaFp16) {
        env = cudaEnvironment(state.range(0) == kCudaFp16);
        if (env < 0) {
            state.SkipWithError("no CUDA device");
            return;
        }
    }
    NODRANetwork* net = nullptr;
    if (nodraCreate(&net, env, 0) != 0) {
        state.SkipWithError("no such environment");
        return;
    }
    const std::string path = std::string(NODRA_VULKAN_CNN_MODEL_DIR) + "/" + model + ".onnx";
    if (nodraOpenWeightFileA(net, path.c_str()) != 0) {
        state.SkipWithError(nodraGetErrorDetail(net));
        nodraDestroy(net);
        return;
    }
    unsigned in[8] = {}, out[8] = {};
    nodraGetInputShapeND(net, in, 8);
    nodraGetOutputShapeND(net, out, 8);
    const auto elementsOf = [](const unsigned(&dims)[8]) {
        size_t count = 1;
        for (unsigned d : dims) count *= d != 0 ? d : 1;
        return count;
    };
    std::vector<float> image(elementsOf(in), 0.25f);
    std::vector<float> prob(elementsOf(out));
    // The first prediction compiles and records the device's work: left out of the time.
    if (nodraPredict(net, prob.data(), unsigned(prob.size()), image.data(),
                     unsigned(image.size())) != 0) {
        state.SkipWithError(nodraGetErrorDetail(net));
        nodraDestroy(net);
        return;
    }
    for (auto _ : state) {
        if (nodraPredict(net, prob.data(), unsigned(prob.size()), image.data(),
                         unsigned(image.size())) != 0) {
            state.SkipWithError(nodraGetErrorDetail(net));
            break;
        }
        benchmark::DoNotOptimize(prob.data());
    }
    NODRAEnvironment record{};
    if (env >= 0 && nodraGetEnvironment(&record, unsigned(env), NODRA_ENVIRONMENT_VERSION) == 0)
        state.SetLabel(record.name);
    nodraDestroy(net);
}

void environments(benchmark::internal::Benchmark* b) {
    unsigned count = 1;
    nodraGetEnvironmentCount(&count);
    b->Arg(-1);
    for (unsigned i = 0; i < count; ++i) {
        NODRAEnvironment record{};
        if (nodraGetEnvironment(&record, i, NODRA_ENVIRONMENT_VERSION) == 0 &&
            record.type == NODRA_ENVIRONMENT_ACCELERATOR && record.backend == kVulkanBackend)
            b->Arg(record.id);
    }
    b->Arg(kCudaFp32);
    b->Arg(kCudaFp16);
}

void BM_ResNet18(benchmark::State& state) { predictModel(state, "resnet18"); }
void BM_ResNet50(benchmark::State& state) { predictModel(state, "resnet50"); }
void BM_MobileNetV2(benchmark::State& state) { predictModel(state, "mobilenetv2"); }
void BM_Encoder(benchmark::State& state) { predictModel(state, "encoder"); }
BENCHMARK(BM_ResNet18)->Apply(environments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResNet50)->Apply(environments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MobileNetV2)->Apply(environments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encoder)->Apply(environments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
