// Time to open a model of ResNet-50's weight volume (about 25.7 million float32
// weights, 103 MB) plain and encrypted, from memory and from a file, in one run: the
// cost of decryption (one checking pass over every chunk at open, one decrypting pass
// as the weights are read) beside the cost of parsing and building the graph.
// The model is a chain of 3x3 convolutions of 512 channels on a 7x7 map, built here.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "nodra/nodra.h"
#include "util/model_format/encrypted_stream.h"
#include "util/model_format/model_stream.h"

namespace {

namespace pm = nodra::util::protobuf_model;

constexpr int kLayers = 11;  // 11 x 512 x 512 x 9 weights: 25.9 million
constexpr uint64_t kChannels = 512;

using nodra::bench::fieldBytes;
using nodra::bench::fieldVarint;

// Encodes an ONNX value description of float type and shape [1, 512, 7, 7]. Nested messages are
// built from the inside out, because each one must be complete before it can be wrapped as a field
// of the next.
std::string valueInfo(const std::string& name) {
    std::string shape;
    for (uint64_t d : {uint64_t{1}, kChannels, uint64_t{7}, uint64_t{7}}) {
        shape += fieldBytes(1, fieldVarint(1, d));
    }
    const std::string tensorType = fieldVarint(1, 1) + fieldBytes(2, shape);
    return fieldBytes(1, name) + fieldBytes(2, fieldBytes(1, tensorType));
}

// The engine is passed by reference and moves on with every call, so the layers get different
// weights while the whole model stays the same from run to run.
std::string initializer(const std::string& name, const std::vector<uint64_t>& dims,
                        std::mt19937& random) {
    uint64_t count = 1;
    std::string tensor;
    for (uint64_t d : dims) {
        tensor += fieldVarint(1, d);
        count *= d;
    }
    std::vector<float> values(count);
    std::uniform_real_distribution<float> distribution(-0.02f, 0.02f);
    for (float& v : values) v = distribution(random);
    // The length is given explicitly because the bytes may contain zeros. ONNX raw data is
    // little-endian, so copying the floats as they lie in memory relies on a little-endian host.
    const std::string raw(reinterpret_cast<const char*>(values.data()), count * sizeof(float));
    return tensor + fieldVarint(2, 1) + fieldBytes(8, name) + fieldBytes(9, raw);
}

std::string model() {
    std::mt19937 random(50);
    std::string graph;
    for (int i = 0; i < kLayers; ++i) {
        // The names link the chain: layer 0 reads x and writes a0, layer 1 reads a0, and layer 10
        // reads a9 and writes y.
        const std::string in = i == 0 ? "x" : "a" + std::to_string(i - 1);
        const std::string out = i + 1 == kLayers ? "y" : "a" + std::to_string(i);
        const std::string w = "w" + std::to_string(i), b = "b" + std::to_string(i);
        // A pad of 1 on all four sides keeps the map at 7 + 2 - 3 + 1 = 7, so every layer can take
        // the output of the one before it.
        const std::string pads = fieldBytes(1, "pads") + fieldVarint(20, 7) + fieldVarint(8, 1) +
                                 fieldVarint(8, 1) + fieldVarint(8, 1) + fieldVarint(8, 1);
        graph += fieldBytes(1, fieldBytes(1, in) + fieldBytes(1, w) + fieldBytes(1, b) +
                                   fieldBytes(2, out) + fieldBytes(3, "conv" + std::to_string(i)) +
                                   fieldBytes(4, "Conv") + fieldBytes(5, pads));
        graph += fieldBytes(5, initializer(w, {kChannels, kChannels, 3, 3}, random));
        graph += fieldBytes(5, initializer(b, {kChannels}, random));
    }
    graph += fieldBytes(11, valueInfo("x")) + fieldBytes(12, valueInfo("y"));
    const std::string opset = fieldBytes(1, "") + fieldVarint(2, 13);
    return fieldVarint(1, 7) + fieldBytes(8, opset) + fieldBytes(7, graph);
}

struct Key {
    uint8_t bytes[32];
    Key() {
        // A fixed pattern, the same in every run. The cast keeps the low eight bits: i = 7 gives
        // 260, stored as 4.
        for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    }
};

// The plain and encrypted model in memory and in files, made once.
struct Models {
    // Members are initialised in the order of declaration, and the later ones use the earlier:
    // sealed needs key and plain, sealedPath needs plainPath. Keep this order.
    Key key;
    std::string plain = model();
    std::string sealed = pm::encryptBytes(plain.data(), plain.size(), pm::EncryptionKey(key.bytes));
    // The process id keeps benchmarks running at the same time from sharing files.
    std::string plainPath = "/tmp/nodra_encrypted_open_bench_" + std::to_string(getpid()) + ".onnx";
    std::string sealedPath = plainPath + ".enc";
    Models() {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a benchmark opens it.
        std::ofstream(plainPath, std::ios::binary).write(plain.data(), plain.size());
        std::ofstream(sealedPath, std::ios::binary).write(sealed.data(), sealed.size());
    }
    ~Models() {
        std::remove(plainPath.c_str());
        std::remove(sealedPath.c_str());
    }
};

const Models& models() {
    // Built at the first call and shared by both benchmarks, which call it ahead of their timed
    // loops. The destructor removes the files at normal program exit.
    static const Models instance;
    return instance;
}

// Arguments: encrypted (0/1), from a file (0: memory, 1: file).
void BM_OpenModel(benchmark::State& state) {
    const Models& m = models();
    const bool encrypted = state.range(0) != 0;
    const bool fromFile = state.range(1) != 0;
    const std::string& bytes = encrypted ? m.sealed : m.plain;
    const std::string& path = encrypted ? m.sealedPath : m.plainPath;
    for (auto _ : state) {
        // A new network for each iteration makes every open start from nothing. Creating and
        // destroying it are inside the measured time.
        NODRANetwork* net = nullptr;
        if (nodraCreate(&net, -1, 1) != 0) {
            state.SkipWithError("nodraCreate failed");
            break;
        }
        // Set for the plain model too, so that all four cases make the same calls apart from the
        // open itself.
        nodraSetEncryptionKey(net, m.key.bytes, 32);
        const int status = fromFile ? nodraOpenWeightFileA(net, path.c_str())
                                    : nodraOpenWeightMem(net, bytes.data(), bytes.size());
        if (status != 0) {
            // The error detail is taken while the network still exists. SkipWithError does not
            // leave the loop by itself, hence the break.
            state.SkipWithError(nodraGetErrorDetail(net));
            nodraDestroy(net);
            break;
        }
        nodraDestroy(net);
    }
    state.SetLabel(std::string(encrypted ? "encrypted" : "plain") +
                   (fromFile ? ", file" : ", memory"));
    // The plain size is counted in the encrypted cases as well, so equal rates mean equal times.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(m.plain.size()));
}

// Four cases, each run for at least two seconds, as one open handles about 100 MB and a short run
// would hold few iterations.
BENCHMARK(BM_OpenModel)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"encrypted", "file"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Decryption alone: opening the stream (the checking pass) and reading it through.
void BM_DecryptOnly(benchmark::State& state) {
    const Models& m = models();
    std::vector<char> block(1 << 16);
    for (auto _ : state) {
        auto container = pm::makeMemoryStream(m.sealed.data(), m.sealed.size());
        // Opened anew in each iteration, because reading uses the stream up and the checking pass
        // at open belongs to the measured cost.
        std::shared_ptr<std::istream> plain =
            pm::openEncryptedStream(container, pm::EncryptionKey(m.key.bytes));
        // The loop ends at the first read that can't fill the block; that read still delivers the
        // remainder. With 150000 bytes there would be two full reads of 65536 and a last one of
        // 18928.
        while (plain->read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(m.plain.size()));
}

BENCHMARK(BM_DecryptOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
