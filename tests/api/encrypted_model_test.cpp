// Encrypted models through the network interface: every open route gives the plain
// model's outputs bit for bit, missing and wrong keys and damaged containers are
// refused with their statuses, and a protected network hands out only its graph
// inputs and outputs while the key stays out of every text the library produces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/nodra_network.h"
#include "nodra/nodra.h"
#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "util/model_format/encrypted_stream.h"

namespace encrypted_model_test {
namespace {

namespace pm = nodra::util::protobuf_model;
using nodra::test::ProtoBytes;
using nodra::test::TempDir;

// A key whose bytes are easy to find in a text, raw or as hex.
struct Key {
    uint8_t bytes[32];
    Key() {
        for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(0xC0 + i);
    }
};
const Key kKey;

std::string encrypted(const std::string& plain, uint8_t keyOffset = 0) {
    Key key;
    key.bytes[0] = static_cast<uint8_t>(key.bytes[0] + keyOffset);
    return pm::encryptBytes(plain.data(), plain.size(), pm::EncryptionKey(key.bytes),
                            pm::kEncryptedMinChunkSize);
}

std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> values(n);
    for (float& v : values) v = distribution(random);
    return values;
}

std::string rawFloats(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// ---- the models: x [1,8,5,5] -> Conv (16 filters 3x3) -> h -> Relu -> y [1,16,3,3],
// and a Caffe net data [2,3,4,4] -> InnerProduct (32) -> fc -> ReLU -> out. Both keep
// their weights in more than one chunk of the container.

ProtoBytes valueInfo(const std::string& name, const std::vector<uint64_t>& dims) {
    ProtoBytes shape;
    for (uint64_t d : dims) shape.message(1, ProtoBytes().varint(1, d));
    ProtoBytes tensorType = ProtoBytes().varint(1, 1).message(2, shape);
    return ProtoBytes().bytes(1, name).message(2, ProtoBytes().message(1, tensorType));
}

ProtoBytes initializer(const std::string& name, const std::vector<uint64_t>& dims,
                       const std::vector<float>& values) {
    ProtoBytes tensor;
    for (uint64_t d : dims) tensor.varint(1, d);
    return tensor.varint(2, 1).bytes(8, name).bytes(9, rawFloats(values));
}

ProtoBytes node(const std::vector<std::string>& inputs, const std::string& output,
                const std::string& op) {
    ProtoBytes n;
    for (const std::string& in : inputs) n.bytes(1, in);
    return n.bytes(2, output).bytes(3, op + "_" + output).bytes(4, op);
}

std::string onnxModel() {
    ProtoBytes graph = ProtoBytes()
                           .message(1, node({"x", "W", "B"}, "h", "Conv"))
                           .message(1, node({"h"}, "y", "Relu"))
                           .bytes(2, "g")
                           .message(5, initializer("W", {16, 8, 3, 3}, randomFloats(1152, 1)))
                           .message(5, initializer("B", {16}, randomFloats(16, 2)))
                           .message(11, valueInfo("x", {1, 8, 5, 5}))
                           .message(12, valueInfo("y", {1, 16, 3, 3}));
    return ProtoBytes()
        .varint(1, 7)
        .message(8, ProtoBytes().bytes(1, "").varint(2, 13))
        .message(7, graph)
        .str();
}

const char kCaffeDescription[] = R"(name: "net"
layer { name: "data" type: "Input" top: "data"
        input_param { shape { dim: 2 dim: 3 dim: 4 dim: 4 } } }
layer { name: "fc" type: "InnerProduct" bottom: "data" top: "fc"
        inner_product_param { num_output: 32 } }
layer { name: "relu" type: "ReLU" bottom: "fc" top: "out" }
)";

ProtoBytes caffeBlob(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

std::string caffeWeights() {
    ProtoBytes fc = ProtoBytes()
                        .bytes(1, "fc")
                        .message(7, caffeBlob({32, 48}, randomFloats(32 * 48, 3)))
                        .message(7, caffeBlob({32}, randomFloats(32, 4)));
    return ProtoBytes().bytes(1, "net").message(100, fc).str();
}

// ---- opening

// Host callbacks over stdio.
void* hostOpen(void*, const char* path) { return std::fopen(path, "rb"); }
long long hostRead(void*, void* file, void* buffer, unsigned long long size) {
    return static_cast<long long>(std::fread(buffer, 1, size, static_cast<FILE*>(file)));
}
long long hostSeek(void*, void* file, long long offset, int origin) {
    const int whence = origin == NODRA_SEEK_SET   ? SEEK_SET
                       : origin == NODRA_SEEK_CUR ? SEEK_CUR
                                                  : SEEK_END;
    if (std::fseek(static_cast<FILE*>(file), offset, whence) != 0) return -1;
    return std::ftell(static_cast<FILE*>(file));
}
void hostClose(void*, void* file) { std::fclose(static_cast<FILE*>(file)); }
const NODRAFileCallbacks kCallbacks = {
    NODRA_FILE_CALLBACKS_VERSION, nullptr, hostOpen, hostRead, hostSeek, hostClose};

enum class Route { kFileA, kFileW, kMemory, kCallbackPath, kCallbackFile };
const Route kRoutes[] = {Route::kFileA, Route::kFileW, Route::kMemory, Route::kCallbackPath,
                         Route::kCallbackFile};
const char* routeName(Route route) {
    static const char* const kNames[] = {"file A", "file W", "memory", "callback path",
                                         "callback file"};
    return kNames[static_cast<int>(route)];
}

// Opens `bytes` as a description (or as weights) along `route`; files go to `dir`.
int openAlong(NODRANetwork* net, Route route, bool description, const std::string& bytes,
              const TempDir& dir) {
    static int counter = 0;
    const std::filesystem::path file = dir.write("model" + std::to_string(counter++), bytes);
    const std::string path = file.string();
    switch (route) {
        case Route::kFileA:
            return description ? nodraOpenStreamFileA(net, path.c_str())
                               : nodraOpenWeightFileA(net, path.c_str());
        case Route::kFileW:
            return description ? nodraOpenStreamFileW(net, file.wstring().c_str())
                               : nodraOpenWeightFileW(net, file.wstring().c_str());
        case Route::kMemory:
            return description ? nodraOpenStreamMem(net, bytes.data(), bytes.size())
                               : nodraOpenWeightMem(net, bytes.data(), bytes.size());
        case Route::kCallbackPath:
            return description ? nodraOpenStreamFileEx(net, path.c_str(), &kCallbacks)
                               : nodraOpenWeightFileEx(net, path.c_str(), &kCallbacks);
        case Route::kCallbackFile:
            return description
                       ? nodraOpenStreamEx(net, &kCallbacks, std::fopen(path.c_str(), "rb"))
                       : nodraOpenWeightEx(net, &kCallbacks, std::fopen(path.c_str(), "rb"));
    }
    return -128;
}

class Network {
public:
    explicit Network(bool withKey = true) {
        EXPECT_EQ(nodraCreate(&net_, -1, 1), 0);
        if (withKey) {
            EXPECT_EQ(nodraSetEncryptionKey(net_, kKey.bytes, 32), 0);
        }
    }
    ~Network() { nodraDestroy(net_); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    operator NODRANetwork*() const { return net_; }
    NODRANetwork* operator->() const { return net_; }
    std::string detail() const { return nodraGetErrorDetail(net_); }

private:
    NODRANetwork* net_ = nullptr;
};

// Runs input 0 with seeded values and returns output 0.
std::vector<float> predict(NODRANetwork* net, size_t inputs, size_t outputs) {
    const std::vector<float> x = randomFloats(inputs, 11);
    std::vector<float> y(outputs);
    EXPECT_EQ(nodraPredict(net, y.data(), static_cast<unsigned>(y.size()), x.data(),
                           static_cast<unsigned>(x.size())),
              0)
        << nodraGetErrorDetail(net);
    return y;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

constexpr size_t kOnnxIn = 8 * 25, kOnnxOut = 16 * 9, kCaffeIn = 2 * 48, kCaffeOut = 2 * 32;

TEST(EncryptedModel, EveryRouteGivesThePlainModelsOutputsBitForBit) {
    TempDir dir("encrypted_model");
    const std::string onnx = onnxModel();
    const std::string weights = caffeWeights();
    const std::string description(kCaffeDescription);
    std::vector<float> onnxPlain, caffePlain;
    {
        Network net(false);
        ASSERT_EQ(nodraOpenWeightMem(net, onnx.data(), onnx.size()), 0) << net.detail();
        onnxPlain = predict(net, kOnnxIn, kOnnxOut);
        EXPECT_EQ(net->protectedModel, 0);
    }
    {
        // A key set on a plain model changes nothing.
        Network net;
        ASSERT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0);
        ASSERT_EQ(nodraOpenWeightMem(net, weights.data(), weights.size()), 0) << net.detail();
        caffePlain = predict(net, kCaffeIn, kCaffeOut);
        EXPECT_EQ(net->protectedModel, 0);
    }
    const std::string onnxSealed = encrypted(onnx);
    const std::string descriptionSealed = encrypted(description);
    const std::string weightsSealed = encrypted(weights);
    for (Route route : kRoutes) {
        SCOPED_TRACE(routeName(route));
        {
            Network net;
            ASSERT_EQ(openAlong(net, route, false, onnxSealed, dir), 0) << net.detail();
            EXPECT_EQ(net->protectedModel, 1);
            EXPECT_TRUE(sameBits(predict(net, kOnnxIn, kOnnxOut), onnxPlain));
        }
        // Caffe: both streams encrypted, then either one alone.
        const std::pair<const std::string*, const std::string*> caffeCases[] = {
            {&descriptionSealed, &weightsSealed},
            {&descriptionSealed, &weights},
            {&description, &weightsSealed},
        };
        for (const auto& [text, blobs] : caffeCases) {
            Network net;
            ASSERT_EQ(openAlong(net, route, true, *text, dir), 0) << net.detail();
            ASSERT_EQ(openAlong(net, route, false, *blobs, dir), 0) << net.detail();
            EXPECT_EQ(net->protectedModel, 1);
            EXPECT_TRUE(sameBits(predict(net, kCaffeIn, kCaffeOut), caffePlain));
        }
    }
}

TEST(EncryptedModel, MissingWrongAndShortKeysAndDamageAreRefused) {
    TempDir dir("encrypted_model");
    const std::string sealed = encrypted(onnxModel());
    const std::string otherKey = encrypted(onnxModel(), 1);
    std::string flipped = sealed;
    flipped[pm::kEncryptedHeaderSize + 100] ^= 1;
    const std::string truncated = sealed.substr(0, sealed.size() - 1);
    const std::string headerOnly = sealed.substr(0, pm::kEncryptedHeaderSize);
    struct Case {
        const char* name;
        const std::string* bytes;
        bool withKey;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"no key", &sealed, false, -7, "Encryption key is not set."},
        {"wrong key", &otherKey, true, -4, "Model authentication failed."},
        {"flipped bit", &flipped, true, -4, "Model authentication failed."},
        {"truncated", &truncated, true, -4, "Model authentication failed."},
        {"header only", &headerOnly, true, -4, "Model authentication failed."},
    };
    for (Route route : kRoutes) {
        for (const Case& c : cases) {
            for (bool description : {false, true}) {
                SCOPED_TRACE(testing::Message() << routeName(route) << ", " << c.name
                                                << (description ? ", description" : ""));
                Network net(c.withKey);
                EXPECT_EQ(openAlong(net, route, description, *c.bytes, dir), c.status);
                EXPECT_NE(net.detail().find(c.message), std::string::npos) << net.detail();
                EXPECT_EQ(net->protectedModel, 0);
                // The handle is still new: a key (again) and the right model open.
                EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 32), 0);
                if (!description) {
                    EXPECT_EQ(nodraOpenWeightMem(net, sealed.data(), sealed.size()), 0)
                        << net.detail();
                }
            }
        }
    }
}

TEST(EncryptedModel, TheKeySetterTakesOnly32BytesWhileTheNetworkIsNew) {
    const std::string onnx = onnxModel();
    Network net(false);
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 31), -1);
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 33), -1);
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 0), -1);
    EXPECT_EQ(nodraSetEncryptionKey(net, nullptr, 32), -1);
    EXPECT_EQ(nodraSetEncryptionKey(nullptr, kKey.bytes, 32), -1);
    EXPECT_FALSE(net->encryptionKey.has_value());
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 32), 0);
    const std::string description(kCaffeDescription);
    ASSERT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0);
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 32), -7);  // described
    Network built;
    ASSERT_EQ(nodraOpenWeightMem(built, onnx.data(), onnx.size()), 0);
    EXPECT_EQ(nodraSetEncryptionKey(built, kKey.bytes, 32), -7);
}

// True when the text holds the key's bytes, or the key as hex in either case.
bool holdsKey(const std::string& text) {
    const std::string raw(reinterpret_cast<const char*>(kKey.bytes), sizeof(kKey.bytes));
    std::string lower, upper;
    for (uint8_t b : kKey.bytes) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", b);
        lower += hex;
        std::snprintf(hex, sizeof(hex), "%02X", b);
        upper += hex;
    }
    return text.find(raw) != std::string::npos || text.find(lower) != std::string::npos ||
           text.find(upper) != std::string::npos ||
           text.find(lower.substr(0, 16)) != std::string::npos;
}

std::string debugLog(NODRANetwork* net) {
    size_t length = 0;
    EXPECT_EQ(nodraGetDebugLogLength(net, &length), 0);
    std::string text(length, '\0');
    EXPECT_EQ(nodraGetDebugLog(net, &text[0], length), 0);
    return text;
}

TEST(EncryptedModel, AProtectedNetworkShowsOnlyItsInputsAndOutputs) {
    const std::string sealed = encrypted(onnxModel());
    Network net(false);
    ASSERT_EQ(nodraEnableDebugLog(net, 1), 0);
    std::string texts;  // every text the library hands out on the way
    EXPECT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 31), -1);
    texts += net.detail();
    ASSERT_EQ(nodraSetEncryptionKey(net, kKey.bytes, 32), 0);
    ASSERT_EQ(nodraDisableLayerFusion(net), 0);  // keeps h a blob of its own
    ASSERT_EQ(nodraSetProfileMode(net, 1), 0);
    ASSERT_EQ(nodraOpenWeightMem(net, sealed.data(), sealed.size()), 0) << net.detail();
    ASSERT_EQ(net->protectedModel, 1);
    const std::vector<float> y = predict(net, kOnnxIn, kOnnxOut);

    unsigned x = 0, h = 0, out = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(net, &x, 0), 0);
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &out, 0), 0);
    // The inner blob's name is refused too; its index comes from the same model opened
    // in the clear, whose blob index table is the same.
    EXPECT_EQ(nodraFindBlobIndexByName(net, &h, "h"), -16);
    texts += net.detail();
    {
        Network clear(false);
        ASSERT_EQ(nodraDisableLayerFusion(clear), 0);
        const std::string onnx = onnxModel();
        ASSERT_EQ(nodraOpenWeightMem(clear, onnx.data(), onnx.size()), 0);
        ASSERT_EQ(nodraFindBlobIndexByName(clear, &h, "h"), 0);
    }
    std::vector<float> input(kOnnxIn), values(kOnnxOut);
    EXPECT_EQ(nodraGetBlobData(net, input.data(), kOnnxIn, x), 0);
    EXPECT_TRUE(sameBits(input, randomFloats(kOnnxIn, 11)));
    EXPECT_EQ(nodraGetBlobData(net, values.data(), kOnnxOut, out), 0);
    EXPECT_TRUE(sameBits(values, y));
    EXPECT_EQ(nodraGetBlobData(net, values.data(), kOnnxOut, h), -16);
    texts += net.detail();
    size_t length = 0;
    EXPECT_EQ(nodraGetSummaryLength(net, &length), -16);
    texts += net.detail();
    std::vector<char> summary(1 << 16);
    EXPECT_EQ(nodraSummary(net, summary.data(), summary.size()), -16);
    texts += net.detail();

    // A copy of the inner blob into another network is refused too. That network
    // holds the key but a plain model: its summary is readable and keyless.
    Network plain;
    ASSERT_EQ(nodraEnableDebugLog(plain, 1), 0);
    const std::string onnx = onnxModel();
    ASSERT_EQ(nodraOpenWeightMem(plain, onnx.data(), onnx.size()), 0);
    unsigned plainX = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(plain, &plainX, 0), 0);
    EXPECT_EQ(nodraCopyBlobData(plain, plainX, net, h), -16);
    texts += plain.detail();
    ASSERT_EQ(nodraSummary(plain, summary.data(), summary.size()), 0);
    texts += summary.data();

    texts += debugLog(net) + debugLog(plain);
    EXPECT_NE(texts.find("nodraSetEncryptionKey(key_size=32) = 0"), std::string::npos) << texts;
    EXPECT_FALSE(holdsKey(texts)) << texts;
    EXPECT_FALSE(holdsKey(std::string(net->errorDetail)));
}

// Every function that names, sizes or reads a blob, on every blob index of the same
// model opened encrypted and in the clear: the protected network answers as the
// plain one for graph inputs and outputs and with the permission status for every
// inner blob (the intermediate h and the initializers); the plain network answers
// for all of them.
TEST(EncryptedModel, AProtectedNetworkNamesAndSizesOnlyItsInputsAndOutputs) {
    const std::string onnx = onnxModel();
    const std::string sealed = encrypted(onnx);
    Network plain(false), secret;
    ASSERT_EQ(nodraDisableLayerFusion(plain), 0);  // keeps h a blob of its own
    ASSERT_EQ(nodraDisableLayerFusion(secret), 0);
    // Mode 1: h keeps its data after the run, so that the plain network reads it.
    ASSERT_EQ(nodraSetMemoryMode(plain, 1), 0);
    ASSERT_EQ(nodraSetMemoryMode(secret, 1), 0);
    ASSERT_EQ(nodraOpenWeightMem(plain, onnx.data(), onnx.size()), 0) << plain.detail();
    ASSERT_EQ(nodraOpenWeightMem(secret, sealed.data(), sealed.size()), 0) << secret.detail();
    ASSERT_EQ(secret->protectedModel, 1);
    const std::vector<float> y = predict(plain, kOnnxIn, kOnnxOut);
    ASSERT_TRUE(sameBits(predict(secret, kOnnxIn, kOnnxOut), y));
    unsigned count = 0, secretCount = 0, x = 0, out = 0;
    ASSERT_EQ(nodraGetBlobCount(plain, &count), 0);
    ASSERT_EQ(nodraGetBlobCount(secret, &secretCount), 0);
    ASSERT_EQ(secretCount, count);
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(secret, &x, 0), 0);
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(secret, &out, 0), 0);
    // A network to copy into: its input takes x's shape.
    Network target(false);
    ASSERT_EQ(nodraOpenWeightMem(target, onnx.data(), onnx.size()), 0);
    unsigned targetX = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(target, &targetX, 0), 0);

    // Each call gives its status and what it handed out.
    struct Answer {
        int status;
        std::string value;
    };
    auto bytesOf = [](const void* data, size_t n) {
        return std::string(static_cast<const char*>(data), n);
    };
    struct Call {
        const char* name;
        std::function<Answer(NODRANetwork*, unsigned)> call;
    };
    const Call calls[] = {
        {"nodraGetBlobShape",
         [&](NODRANetwork* net, unsigned i) {
             NODRAShape shape{};
             const int status = nodraGetBlobShape(net, &shape, i, NODRA_SHAPE_VERSION);
             return Answer{status, bytesOf(&shape, sizeof(shape))};
         }},
        {"nodraGetBlobDim",
         [&](NODRANetwork* net, unsigned i) {
             unsigned dim = 0;
             const int status = nodraGetBlobDim(net, &dim, i);
             return Answer{status, std::to_string(dim)};
         }},
        {"nodraGetBlobShapeND",
         [&](NODRANetwork* net, unsigned i) {
             unsigned dims[NODRA_MAX_RANK] = {};
             const int status = nodraGetBlobShapeND(net, dims, NODRA_MAX_RANK, i);
             return Answer{status, bytesOf(dims, sizeof(dims))};
         }},
        {"nodraGetBlobData",
         [&](NODRANetwork* net, unsigned i) {
             std::vector<float> values(16 * 8 * 9, -7.0f);
             const int status =
                 nodraGetBlobData(net, values.data(), static_cast<unsigned>(values.size()), i);
             return Answer{status, bytesOf(values.data(), values.size() * sizeof(float))};
         }},
        {"nodraGetBlobNameLengthByIndex",
         [&](NODRANetwork* net, unsigned i) {
             size_t length = 0;
             const int status = nodraGetBlobNameLengthByIndex(net, i, &length);
             return Answer{status, std::to_string(length)};
         }},
        {"nodraFindBlobNameByIndex",
         [&](NODRANetwork* net, unsigned i) {
             char name[256] = {};
             const int status = nodraFindBlobNameByIndex(net, name, sizeof(name), i);
             return Answer{status, name};
         }},
        {"nodraFindBlobIndexByName",
         [&](NODRANetwork* net, unsigned i) {
             char name[256] = {};
             EXPECT_EQ(nodraFindBlobNameByIndex(plain, name, sizeof(name), i), 0);
             unsigned index = ~0u;
             const int status = nodraFindBlobIndexByName(net, &index, name);
             return Answer{status, std::to_string(index)};
         }},
        {"nodraCopyBlobData",
         [&](NODRANetwork* net, unsigned i) {
             return Answer{nodraCopyBlobData(target, targetX, net, i), ""};
         }},
    };
    for (const Call& c : calls) {
        for (unsigned i = 0; i < count; ++i) {
            SCOPED_TRACE(testing::Message() << c.name << " on blob " << i);
            const Answer clear = c.call(plain, i);
            const Answer hidden = c.call(secret, i);
            EXPECT_NE(clear.status, -16);
            if (std::string(c.name) != "nodraCopyBlobData") {
                EXPECT_EQ(clear.status, 0);
            }
            if (i == x || i == out) {
                EXPECT_EQ(hidden.status, clear.status) << secret.detail();
                EXPECT_EQ(hidden.value, clear.value);
            } else {
                EXPECT_EQ(hidden.status, -16);
            }
        }
    }
    EXPECT_GE(count, 5u);  // x, W, B, h and y at least: inner blobs were asked about

    // An unknown name is refused as an inner one, so names cannot be probed.
    unsigned index = 0;
    EXPECT_EQ(nodraFindBlobIndexByName(plain, &index, "no such blob"), -12);
    EXPECT_EQ(nodraFindBlobIndexByName(secret, &index, "no such blob"), -16);
    // The direct buffers reach only inputs and outputs, which stay available.
    float* buffer = nullptr;
    unsigned bytes = 0;
    EXPECT_EQ(nodraRefInputBlobBuffer(secret, &buffer, &bytes, 0), 0);
    EXPECT_EQ(bytes, kOnnxIn * sizeof(float));
    ASSERT_EQ(nodraUpdate(secret), 0);
    EXPECT_EQ(nodraRefOutputBlobBuffer(secret, &buffer, &bytes, 0), 0);
    ASSERT_EQ(bytes, kOnnxOut * sizeof(float));
    EXPECT_TRUE(sameBits(std::vector<float>(buffer, buffer + kOnnxOut), y));
}

// Memory mode 16 packs a plain model's weights into a cache file; a protected
// network never writes one, since the file would hold its weights in the clear.
TEST(EncryptedModel, AProtectedNetworkWritesNoWeightCacheFile) {
    TempDir dir("encrypted_model_cache");
    ASSERT_EQ(nodraSetTemporaryCachePathA(dir.path().c_str()), 0);
    const auto cacheFiles = [&dir] {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().extension() == ".wcache") ++count;
        }
        return count;
    };
    const std::string onnx = onnxModel();
    const std::string sealed = encrypted(onnx);
    const std::string weightsSealed = encrypted(caffeWeights());
    const std::string description(kCaffeDescription);
    {
        Network net;
        ASSERT_EQ(nodraSetMemoryMode(net, 16), 0);
        ASSERT_EQ(nodraOpenWeightMem(net, sealed.data(), sealed.size()), 0) << net.detail();
        EXPECT_EQ(predict(net, kOnnxIn, kOnnxOut).size(), kOnnxOut);
    }
    {
        Network net;
        ASSERT_EQ(nodraSetMemoryMode(net, 16), 0);
        ASSERT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0);
        ASSERT_EQ(nodraOpenWeightMem(net, weightsSealed.data(), weightsSealed.size()), 0)
            << net.detail();
        EXPECT_EQ(predict(net, kCaffeIn, kCaffeOut).size(), kCaffeOut);
    }
    EXPECT_EQ(cacheFiles(), 0u);
    {
        // The same settings on the plain model do write the file.
        Network net(false);
        ASSERT_EQ(nodraSetMemoryMode(net, 16), 0);
        ASSERT_EQ(nodraOpenWeightMem(net, onnx.data(), onnx.size()), 0) << net.detail();
    }
    EXPECT_EQ(cacheFiles(), 1u);
    nodraSetTemporaryCachePathA(nullptr);
}

// An encrypted model's external data file is read only when it is itself encrypted
// under the same key.
TEST(EncryptedModel, ExternalDataOfAnEncryptedModelMustBeEncryptedToo) {
    const std::string data = rawFloats(randomFloats(16, 5));
    ProtoBytes external =
        ProtoBytes()
            .varint(1, 16)
            .varint(2, 1)
            .bytes(8, "B")
            .message(13, ProtoBytes().bytes(1, "location").bytes(2, "weights.bin"))
            .message(13, ProtoBytes().bytes(1, "length").bytes(2, "64"))
            .varint(14, 1);
    ProtoBytes graph = ProtoBytes()
                           .message(1, node({"x", "B"}, "y", "Add"))
                           .bytes(2, "g")
                           .message(5, external)
                           .message(11, valueInfo("x", {16}))
                           .message(12, valueInfo("y", {16}));
    const std::string model = ProtoBytes()
                                  .varint(1, 7)
                                  .message(8, ProtoBytes().bytes(1, "").varint(2, 13))
                                  .message(7, graph)
                                  .str();
    std::vector<float> expected;
    {
        TempDir dir("encrypted_model");
        dir.write("weights.bin", data);
        Network net(false);
        ASSERT_EQ(nodraOpenWeightFileA(net, dir.write("model.onnx", model).c_str()), 0)
            << net.detail();
        expected = predict(net, 16, 16);
    }
    struct Case {
        const char* name;
        std::string modelBytes;
        std::string dataBytes;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"both encrypted", encrypted(model), encrypted(data), 0, ""},
        {"plain data file", encrypted(model), data, -2, "must be encrypted"},
        {"data file under another key", encrypted(model), encrypted(data, 1), -4,
         "Model authentication failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("encrypted_model");
        dir.write("weights.bin", c.dataBytes);
        const std::string path = dir.write("model.onnx", c.modelBytes).string();
        Network net;
        EXPECT_EQ(nodraOpenWeightFileA(net, path.c_str()), c.status);
        EXPECT_NE(net.detail().find(c.message), std::string::npos) << net.detail();
        if (c.status == 0) {
            EXPECT_EQ(net->protectedModel, 1);
            EXPECT_TRUE(sameBits(predict(net, 16, 16), expected));
        }
    }
}

// Random mutations of a small encrypted model fed to the open: each is refused,
// nothing crashes or hangs.
TEST(EncryptedModel, RandomMutationsOfAnEncryptedModelAreRefused) {
    const std::string sealed = encrypted(onnxModel());
    std::mt19937 random(66);
    Network net;
    for (int round = 0; round < 150; ++round) {
        std::string bytes = sealed;
        const size_t at = random() % bytes.size();
        switch (random() % 3) {
            case 0:
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8)));
                break;
            case 1:
                bytes.resize(at);
                break;
            default:
                bytes.insert(at, 1 + random() % 40, static_cast<char>(random()));
                break;
        }
        const int status = nodraOpenWeightMem(net, bytes.data(), bytes.size());
        // A cut or flip in the magic leaves no container: then the bytes are refused
        // as a model.
        EXPECT_LT(status, 0) << "round " << round;
        if (pm::isEncryptedBlock(bytes.data(), bytes.size())) {
            EXPECT_EQ(status, -4) << "round " << round << ": " << net.detail();
        }
    }
    EXPECT_EQ(nodraOpenWeightMem(net, sealed.data(), sealed.size()), 0) << net.detail();
}

}  // namespace
}  // namespace encrypted_model_test
