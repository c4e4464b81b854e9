// Time to open (parse, build, fuse, sort) ONNX graphs of many small nodes through the
// C interface, at growing node counts, so that the scaling shows: a chain of Relu
// nodes, a fan of Relu nodes that all read the graph input and leave their outputs
// unread, and a fan-out where every Relu reads the output of one head node (with one
// graph output, or with every Relu's output a graph output). The
// models are made in memory; tools/make_relu_chain_model.py writes the chain as a
// file for measurements of memory.
//
// BM_OpenFloat16ResNet opens a ResNet-50-sized model whose weights are float16
// initializers (each read through a Cast to float32), generated into a temporary
// directory: without memory-mode bit 16, with it on a first open (the weight cache
// file is removed before every iteration, so each one writes it) and with it on
// later opens (reusing the file). Resident memory after the open is reported too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nodra/nodra.h"
#include "util/half.h"

namespace {

using nodra::bench::fieldBytes;
using nodra::bench::fieldVarint;

// ValueInfoProto of a float32 [1, 16] tensor.
std::string valueInfo(const std::string& name) {
    std::string shape = fieldBytes(1, fieldVarint(1, 1)) + fieldBytes(1, fieldVarint(1, 16));
    std::string tensorType = fieldVarint(1, 1) + fieldBytes(2, shape);
    return fieldBytes(1, name) + fieldBytes(2, fieldBytes(1, tensorType));
}

std::string reluNode(const std::string& input, const std::string& output, const std::string& name) {
    return fieldBytes(1, fieldBytes(1, input) + fieldBytes(2, output) + fieldBytes(3, name) +
                             fieldBytes(4, "Relu"));
}

enum Shape { kChain = 0, kFan = 1, kFanOut = 2, kFanOutOutputs = 3 };

std::string model(Shape shape, int64_t nodes) {
    const bool fanOut = shape == kFanOut || shape == kFanOutOutputs;
    std::string graph;
    std::string outputs = fieldBytes(12, valueInfo("y"));
    if (fanOut) graph += reluNode("x", "head", "head");
    for (int64_t i = 0; i < nodes; ++i) {
        const std::string index = std::to_string(i);
        const std::string output = i + 1 == nodes ? "y" : "t" + index;
        std::string input = "x";
        if (shape == kChain && i > 0) input = "t" + std::to_string(i - 1);
        if (fanOut) input = "head";
        graph += reluNode(input, output, "r" + index);
        if (shape == kFanOutOutputs && i + 1 < nodes) outputs += fieldBytes(12, valueInfo(output));
    }
    graph += fieldBytes(11, valueInfo("x")) + outputs;
    const std::string opset = fieldBytes(1, "") + fieldVarint(2, 13);
    return fieldVarint(1, 7) + fieldBytes(8, opset) + fieldBytes(7, graph);
}

// Arguments: graph shape, node count.
void BM_OpenGraph(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    const std::string bytes = model(shape, state.range(1));
    for (auto _ : state) {
        NODRANetwork* net = nullptr;
        if (nodraCreate(&net, 0, 1) != 0) {
            state.SkipWithError("nodraCreate failed");
            break;
        }
        if (nodraOpenWeightMem(net, bytes.data(), bytes.size()) != 0) {
            state.SkipWithError(nodraGetErrorDetail(net));
            nodraDestroy(net);
            break;
        }
        nodraDestroy(net);
    }
    static const char* const kNames[] = {"chain", "fan", "fan-out", "fan-out, all outputs"};
    state.SetLabel(kNames[shape]);
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.range(1)),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_OpenGraph)
    ->ArgsProduct({{kChain, kFan}, {1000, 4000, 16000}})
    ->ArgNames({"shape", "nodes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGraph)
    ->ArgsProduct({{kFanOut, kFanOutOutputs}, {250, 1000, 4000, 10000}})
    ->ArgNames({"shape", "nodes"})
    ->Unit(benchmark::kMillisecond);
// The long chains, one open each (10^6 nodes take minutes; select them with
// --benchmark_filter=nodes:1000000 and measure the peak memory with /usr/bin/time -v).
BENCHMARK(BM_OpenGraph)
    ->ArgsProduct({{kChain}, {100000, 1000000}})
    ->ArgNames({"shape", "nodes"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- a ResNet-50-sized float16 model

std::string intsAttribute(const std::string& name, const std::vector<int64_t>& values) {
    std::string attribute = fieldBytes(1, name) + fieldVarint(20, 7);
    for (int64_t v : values) attribute += fieldVarint(8, static_cast<uint64_t>(v));
    return fieldBytes(5, attribute);
}

std::string intAttribute(const std::string& name, int64_t value) {
    return fieldBytes(
        5, fieldBytes(1, name) + fieldVarint(3, static_cast<uint64_t>(value)) + fieldVarint(20, 2));
}

class ResNetWriter {
public:
    // The binary ONNX model: input x [1,3,224,224], output y [1,1000].
    std::string model() {
        std::string x = stem();
        int64_t channels = 64;
        const int64_t widths[] = {64, 128, 256, 512};
        const int blocks[] = {3, 4, 6, 3};
        for (int stage = 0; stage < 4; ++stage) {
            for (int b = 0; b < blocks[stage]; ++b) {
                const int64_t stride = stage > 0 && b == 0 ? 2 : 1;
                x = bottleneck(x, channels, widths[stage], stride);
                channels = widths[stage] * 4;
            }
        }
        const std::string pooled = node("GlobalAveragePool", {x}, "");
        const std::string flat = node("Flatten", {pooled}, "");
        const std::string w = weight({1000, channels});
        const std::string bias = weight({1000});
        nodes_ += fieldBytes(1, fieldBytes(1, flat) + fieldBytes(1, w) + fieldBytes(1, bias) +
                                    fieldBytes(2, "y") + fieldBytes(3, "fc") +
                                    fieldBytes(4, "Gemm") + intAttribute("transB", 1));
        std::string graph = nodes_ + initializers_;
        graph += fieldBytes(11, valueInfoOf("x", {1, 3, 224, 224}));
        graph += fieldBytes(12, valueInfoOf("y", {1, 1000}));
        const std::string opset = fieldBytes(1, "") + fieldVarint(2, 13);
        return fieldVarint(1, 7) + fieldBytes(8, opset) + fieldBytes(7, graph);
    }
    uint64_t parameters() const { return parameters_; }

private:
    static std::string valueInfoOf(const std::string& name, const std::vector<int64_t>& dims) {
        std::string shape;
        for (int64_t d : dims) shape += fieldBytes(1, fieldVarint(1, static_cast<uint64_t>(d)));
        const std::string tensorType = fieldVarint(1, 1) + fieldBytes(2, shape);
        return fieldBytes(1, name) + fieldBytes(2, fieldBytes(1, tensorType));
    }

    std::string fresh(const char* prefix) { return prefix + std::to_string(serial_++); }

    // A node with one output; returns the output's name.
    std::string node(const std::string& op, const std::vector<std::string>& inputs,
                     const std::string& attributes) {
        const std::string output = fresh("t");
        std::string n;
        for (const std::string& input : inputs) n += fieldBytes(1, input);
        n += fieldBytes(2, output) + fieldBytes(3, output) + fieldBytes(4, op) + attributes;
        nodes_ += fieldBytes(1, n);
        return output;
    }

    // A float16 initializer of small pseudo-random values, read through a Cast.
    std::string weight(const std::vector<int64_t>& dims) {
        uint64_t count = 1;
        for (int64_t d : dims) count *= static_cast<uint64_t>(d);
        std::vector<float> values(count);
        for (float& v : values) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            v = (static_cast<float>(state_ >> 40) / 16777216.0f - 0.5f) * 0.1f;
        }
        std::string raw(count * 2, '\0');
        nodra::util::convertFloatToHalf(reinterpret_cast<uint16_t*>(&raw[0]), values.data(), count);
        const std::string name = fresh("w");
        std::string tensor;
        for (int64_t d : dims) tensor += fieldVarint(1, static_cast<uint64_t>(d));
        tensor += fieldVarint(2, 10) + fieldBytes(8, name) + fieldBytes(9, raw);
        initializers_ += fieldBytes(5, tensor);
        parameters_ += count;
        return node("Cast", {name}, intAttribute("to", 1));
    }

    std::string conv(const std::string& x, int64_t in, int64_t out, int64_t kernel,
                     int64_t stride) {
        const std::string w = weight({out, in, kernel, kernel});
        const std::string b = weight({out});
        const int64_t pad = kernel / 2;
        return node("Conv", {x, w, b},
                    intsAttribute("kernel_shape", {kernel, kernel}) +
                        intsAttribute("strides", {stride, stride}) +
                        intsAttribute("pads", {pad, pad, pad, pad}));
    }

    std::string relu(const std::string& x) { return node("Relu", {x}, ""); }

    std::string stem() {
        const std::string c = relu(conv("x", 3, 64, 7, 2));
        return node("MaxPool", {c},
                    intsAttribute("kernel_shape", {3, 3}) + intsAttribute("strides", {2, 2}) +
                        intsAttribute("pads", {1, 1, 1, 1}));
    }

    std::string bottleneck(const std::string& x, int64_t in, int64_t width, int64_t stride) {
        std::string y = relu(conv(x, in, width, 1, 1));
        y = relu(conv(y, width, width, 3, stride));
        y = conv(y, width, width * 4, 1, 1);
        const std::string shortcut =
            in != width * 4 || stride != 1 ? conv(x, in, width * 4, 1, stride) : x;
        return relu(node("Add", {y, shortcut}, ""));
    }

    std::string nodes_;
    std::string initializers_;
    uint64_t parameters_ = 0;
    uint64_t state_ = 42;
    int serial_ = 0;
};

// The model file and the cache directory, made once and removed at exit.
class ResNetFiles {
public:
    ResNetFiles() {
        dir_ = std::filesystem::temp_directory_path() /
               ("nodra_open_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "cache");
        ResNetWriter writer;
        const std::string bytes = writer.model();
        parameters_ = writer.parameters();
        modelBytes_ = bytes.size();
        std::ofstream(model(), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~ResNetFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path model() const { return dir_ / "resnet50_fp16.onnx"; }
    std::filesystem::path cache() const { return dir_ / "cache"; }
    uint64_t parameters() const { return parameters_; }
    uint64_t modelBytes() const { return modelBytes_; }
    // Removes the cache files; the directory's secret stays, as it does for a user.
    void clearCache() const {
        for (const auto& entry : std::filesystem::directory_iterator(cache())) {
            if (entry.path().extension() == ".wcache") std::filesystem::remove(entry.path());
        }
    }

private:
    std::filesystem::path dir_;
    uint64_t parameters_ = 0;
    uint64_t modelBytes_ = 0;
};

const ResNetFiles& resNetFiles() {
    static const ResNetFiles files;
    return files;
}

// Resident kilobytes of this process from /proc/self/status ("VmRSS", "RssAnon",
// "RssFile").
double residentKb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    }
    return 0.0;
}

enum OpenMode { kPlain = 0, kCacheWrite = 1, kCacheReuse = 2 };

// Arguments: how the weights are opened; 1 to time the first run after the open too
// (without bit 16 the weights are converted on first use, not at the open).
void BM_OpenFloat16ResNet(benchmark::State& state) {
    const auto mode = static_cast<OpenMode>(state.range(0));
    const bool firstRun = state.range(1) != 0;
    const std::vector<float> x(3 * 224 * 224, 0.5f);
    std::vector<float> y(1000);
    const ResNetFiles& files = resNetFiles();
    nodraSetTemporaryCachePathA(files.cache().c_str());
    files.clearCache();
    auto open = [&](NODRANetwork*& net) {
        if (nodraCreate(&net, 0, nodra::bench::threadsOf(0)) != 0) return false;
        if (mode != kPlain && nodraSetMemoryMode(net, 16) != 0) return false;
        return nodraOpenWeightFileA(net, files.model().c_str()) == 0;
    };
    if (mode == kCacheReuse) {
        NODRANetwork* net = nullptr;
        const bool ok = open(net);
        nodraDestroy(net);
        if (!ok) state.SkipWithError("the first open failed");
    }
    double rss = 0, anon = 0, file = 0;
    for (auto _ : state) {
        if (mode == kCacheWrite) {
            state.PauseTiming();
            files.clearCache();
            state.ResumeTiming();
        }
        NODRANetwork* net = nullptr;
        if (!open(net) ||
            (firstRun && nodraPredict(net, y.data(), static_cast<unsigned>(y.size()), x.data(),
                                      static_cast<unsigned>(x.size())) != 0)) {
            state.SkipWithError(net ? nodraGetErrorDetail(net) : "nodraCreate failed");
            nodraDestroy(net);
            break;
        }
        state.PauseTiming();
        rss = residentKb("VmRSS");
        anon = residentKb("RssAnon");
        file = residentKb("RssFile");
        nodraDestroy(net);
        state.ResumeTiming();
    }
    nodraSetTemporaryCachePathA(nullptr);
    static const char* const kNames[] = {"without bit 16", "bit 16, writing", "bit 16, reusing"};
    state.SetLabel(std::string(kNames[mode]) + (firstRun ? ", open and first run" : ", open"));
    state.counters["params_M"] = static_cast<double>(files.parameters()) / 1e6;
    state.counters["model_MB"] = static_cast<double>(files.modelBytes()) / 1048576.0;
    state.counters["rss_MB"] = rss / 1024.0;
    state.counters["rss_anon_MB"] = anon / 1024.0;
    state.counters["rss_file_MB"] = file / 1024.0;
}

BENCHMARK(BM_OpenFloat16ResNet)
    ->ArgsProduct({{kPlain, kCacheWrite, kCacheReuse}, {0, 1}})
    ->ArgNames({"mode", "run"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
