// nodra:own-process
// Memory-mode bit 16: the model weights packed into the weight cache file and used
// from its mapping. Covers the file's name and header, outputs against an ordinary
// open, reuse by later opens, damaged files (each must be detected, never change an
// output, and be replaced, or left in a read-only directory), the directory's secret
// (each secret its own names and checksums; a bad one neither waited on nor used),
// hostile things at the file's name or as its directory (none may hang the open or
// be used), concurrent opens from threads and from processes, and the cases that
// must leave no file (no bit 16, an unusable directory, a protected model). Forks,
// hence a program of its own; the cases that need another user's files run as root
// and are skipped, with the reason, otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/nodra_network.h"
#include "core/graph/blob.h"
#include "core/graph/build/weight_cache.h"
#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/graph.h"
#include "core/graph/summary_printer.h"
#include "nodra/nodra.h"
#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "util/blob_data_source.h"
#include "util/half.h"

namespace weight_cache_test {
namespace {

namespace fs = std::filesystem;
using nodra::test::ProtoBytes;
using nodra::test::TempDir;

constexpr unsigned kMapWeights = 16;
constexpr size_t kInputCount = 2 * 5 * 5;
constexpr size_t kOutputCount = 3 * 3 * 3;

ProtoBytes valueInfo(const std::string& name, const std::vector<uint64_t>& dims) {
    ProtoBytes shape;
    for (uint64_t d : dims) shape.message(1, ProtoBytes().varint(1, d));
    ProtoBytes tensorType;
    tensorType.varint(1, 1).message(2, shape);
    return ProtoBytes().bytes(1, name).message(2, ProtoBytes().message(1, tensorType));
}

ProtoBytes node(const std::string& op, const std::vector<std::string>& inputs,
                const std::string& output) {
    ProtoBytes n;
    for (const std::string& input : inputs) n.bytes(1, input);
    n.bytes(2, output).bytes(3, output).bytes(4, op);
    return n;
}

ProtoBytes initializer(const std::string& name, const std::vector<uint64_t>& dims, int32_t type,
                       const std::string& raw) {
    ProtoBytes tensor;
    for (uint64_t d : dims) tensor.varint(1, d);
    return tensor.varint(2, static_cast<uint64_t>(type)).bytes(8, name).bytes(9, raw);
}

std::string rawFloats(const std::vector<float>& values) {
    std::string raw(values.size() * 4, '\0');
    std::memcpy(&raw[0], values.data(), raw.size());
    return raw;
}

std::string rawHalves(const std::vector<float>& values) {
    std::vector<uint16_t> halves(values.size());
    nodra::util::convertFloatToHalf(halves.data(), values.data(), values.size());
    std::string raw(halves.size() * 2, '\0');
    std::memcpy(&raw[0], halves.data(), raw.size());
    return raw;
}

// Values that float16 holds exactly, so both open forms read the same weights.
std::vector<float> ramp(size_t count, float scale, int shift) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(static_cast<int>((i * 7) % 17) - shift) * scale;
    }
    return values;
}

// x [1,2,5,5] -> Conv(x, Cast(wh), b) -> Relu -> Add(a) -> Reshape(s) -> y [1,27]. wh
// is a float16 initializer, b and a float32 ones, s an int64 one (never packed: the
// shape is read as the model stores it); `tweak` changes one byte of wh.
std::string modelBytes(bool tweak = false) {
    std::string weights = rawHalves(ramp(3 * 2 * 3 * 3, 0.125f, 8));
    if (tweak) weights[5] = static_cast<char>(weights[5] ^ 0x01);
    ProtoBytes graph;
    graph
        .message(1, node("Cast", {"wh"}, "w")
                        .message(5, ProtoBytes().bytes(1, "to").varint(3, 1).varint(20, 2)))
        .message(1, node("Conv", {"x", "w", "b"}, "c"))
        .message(1, node("Relu", {"c"}, "r"))
        .message(1, node("Add", {"r", "a"}, "z"))
        .message(1, node("Reshape", {"z", "s"}, "y"))
        .bytes(2, "g")
        .message(5, initializer("wh", {3, 2, 3, 3}, 10, weights))
        .message(5, initializer("b", {3}, 1, rawFloats({0.5f, -0.25f, 1.0f})))
        .message(5, initializer("a", {1, 3, 1, 1}, 1, rawFloats({-1.0f, 2.0f, 0.375f})))
        .message(5,
                 initializer("s", {2}, 7, std::string("\x01\0\0\0\0\0\0\0\x1b\0\0\0\0\0\0\0", 16)))
        .message(11, valueInfo("x", {1, 2, 5, 5}))
        .message(12, valueInfo("y", {1, 27}));
    return ProtoBytes()
        .varint(1, 7)
        .message(8, ProtoBytes().bytes(1, "").varint(2, 13))
        .message(7, graph)
        .str();
}

std::vector<float> input() {
    std::vector<float> x(kInputCount);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(static_cast<int>(i % 11) - 5) * 0.5f;
    return x;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A cache file's name: "nodra-", the 16-byte key in hexadecimal, ".wcache".
bool isCacheFileName(const std::string& name) {
    static const std::regex kName("nodra-[0-9a-f]{32}\\.wcache");
    return std::regex_match(name, kName);
}

std::vector<fs::path> cacheFiles(const fs::path& dir) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (isCacheFileName(entry.path().filename().string())) found.push_back(entry.path());
    }
    return found;
}

constexpr const char* kSecretName = nodra::core::kWeightCacheSecretName;
using Secret = nodra::core::WeightCacheSecret;

// Every file in the directory other than cache files, the secret and the model files.
std::vector<std::string> strayFiles(const fs::path& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() || name.rfind("model", 0) == 0 || isCacheFileName(name) ||
            name == kSecretName) {
            continue;
        }
        found.push_back(name);
    }
    return found;
}

// A network on the CPU, destroyed with the object.
class Network {
public:
    explicit Network(unsigned threads = 1) { EXPECT_EQ(nodraCreate(&net_, -1, threads), 0); }
    ~Network() { nodraDestroy(net_); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    NODRANetwork* operator->() const { return net_; }
    operator NODRANetwork*() const { return net_; }
    std::string detail() const { return nodraGetErrorDetail(net_); }

    // Opens the model file with the memory mode; the status of the open.
    int open(const fs::path& model, unsigned mode) {
        if (nodraSetMemoryMode(net_, mode) != 0) return -1000;
        return nodraOpenWeightFileA(net_, model.c_str());
    }
    int openMemory(const std::string& bytes, unsigned mode) {
        if (nodraSetMemoryMode(net_, mode) != 0) return -1000;
        return nodraOpenWeightMem(net_, bytes.data(), bytes.size());
    }
    std::vector<float> run() {
        const std::vector<float> x = input();
        std::vector<float> y(kOutputCount, -999.0f);
        EXPECT_EQ(nodraPredict(net_, y.data(), static_cast<unsigned>(y.size()), x.data(),
                               static_cast<unsigned>(x.size())),
                  0)
            << detail();
        return y;
    }

private:
    NODRANetwork* net_ = nullptr;
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

constexpr size_t kHeaderBytes = nodra::core::kWeightCacheHeaderBytes;
constexpr size_t kKeyAt = nodra::core::kWeightCacheKeyOffset;
constexpr size_t kDigestAt = nodra::core::kWeightCacheDigestOffset;
constexpr size_t kDigestBytes = sizeof(nodra::core::WeightCacheDigest);
// Offsets in the file of the first weight byte (a[0]), of one inside wh and of wh's
// last byte (the last weight byte of the file).
constexpr size_t kFirstWeightByte = kHeaderBytes;
constexpr size_t kMiddleWeightByte = kHeaderBytes + 128 + 100;
constexpr size_t kLastWeightByte = kHeaderBytes + 128 + 216 - 1;

Secret secretFrom(const std::string& bytes) {
    Secret secret{};
    EXPECT_EQ(bytes.size(), secret.size());
    std::memcpy(secret.data(), bytes.data(), std::min(bytes.size(), secret.size()));
    return secret;
}

// The secret of a cache directory.
Secret secretOf(const fs::path& dir) { return secretFrom(readFile(dir / kSecretName)); }

// The digest a cache file's header should carry for its body under `secret`.
std::string bodyDigest(const Secret& secret, const std::string& file) {
    const nodra::core::WeightCacheDigest digest = nodra::core::weightCacheBodyDigest(
        secret, reinterpret_cast<const uint8_t*>(file.data()) + kHeaderBytes,
        file.size() - kHeaderBytes, nullptr);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A well-formed file under `secret` for the model whose first weight differs, its
// digest made to match: used, it would change the outputs.
std::string poisoned(const Secret& secret, std::string file) {
    file[kFirstWeightByte + 3] = static_cast<char>(file[kFirstWeightByte + 3] ^ 0x40);
    file.replace(kDigestAt, kDigestBytes, bodyDigest(secret, file));
    return file;
}

// A cache file with its key and digest zeroed: what does not depend on the secret.
std::string withoutKeyAndDigest(std::string file) {
    file.replace(kKeyAt, kDigestBytes, std::string(kDigestBytes, '\0'));
    file.replace(kDigestAt, kDigestBytes, std::string(kDigestBytes, '\0'));
    return file;
}

// The file as the earlier format (version 1, a 64-byte header without a digest)
// would have held it.
std::string earlierFormat(const std::string& file) {
    std::string old = file.substr(0, 64);
    old[8] = 1;
    old.replace(kKeyAt + kDigestBytes, 64 - kKeyAt - kDigestBytes,
                std::string(64 - kKeyAt - kDigestBytes, '\0'));
    return old + file.substr(kHeaderBytes);
}

// The effective user of the tests, and one that owns nothing here.
bool runningAsRoot() { return ::geteuid() == 0; }
constexpr uid_t kOtherUser = 54321;

class WeightCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cacheDir_ = dir_.path() / "cache";
        ASSERT_EQ(nodraSetTemporaryCachePathA(cacheDir_.c_str()), 0);
        model_ = dir_.write("model.onnx", modelBytes());
        Network plain;
        ASSERT_EQ(plain.open(model_, 0), 0) << plain.detail();
        expected_ = plain.run();
        ASSERT_TRUE(cacheFiles(cacheDir_).empty());
    }
    void TearDown() override { nodraSetTemporaryCachePathA(nullptr); }

    // The one cache file of the directory.
    fs::path onlyCacheFile() {
        std::vector<fs::path> files = cacheFiles(cacheDir_);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? fs::path() : files.front();
    }

    // The file holds the entries of `reference` (a file of this model from any
    // directory), with the checksum of its body under this directory's secret.
    void expectSameEntries(const std::string& bytes, const std::string& reference) {
        EXPECT_EQ(withoutKeyAndDigest(bytes), withoutKeyAndDigest(reference));
        EXPECT_EQ(bytes.substr(kDigestAt, kDigestBytes), bodyDigest(secretOf(cacheDir_), bytes));
    }

    // Opens the model with bit 16 once: the cache file it wrote, and its bytes.
    fs::path firstCacheFile(std::string* bytes) {
        Network net;
        EXPECT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        const fs::path file = onlyCacheFile();
        if (!file.empty()) *bytes = readFile(file);
        return file;
    }

    // Puts `bad` at the cache file's name and opens the model: the outputs are those
    // of an open without the cache, and a new file with the `good` bytes took its place.
    void expectReplaced(const fs::path& file, const std::string& bad, const std::string& good) {
        writeFile(file, bad);
        struct stat damaged {};
        ASSERT_EQ(::stat(file.c_str(), &damaged), 0);
        Network net;
        ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, damaged.st_ino);
        EXPECT_EQ(readFile(file), good);
        EXPECT_TRUE(strayFiles(cacheDir_).empty());
    }

    TempDir dir_{"nodra_weight_cache"};
    fs::path cacheDir_;
    fs::path model_;
    std::vector<float> expected_;
};

TEST_F(WeightCacheTest, FirstOpenWritesOneFileAndRunsFromItsMapping) {
    Network net;
    ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
    const fs::path file = onlyCacheFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
    EXPECT_TRUE(sameBits(net.run(), expected_));

    // Header: magic, version 4, three entries, the payload, the key, the body's digest; 64
    // zero bytes at the end.
    const std::string bytes = readFile(file);
    ASSERT_GE(bytes.size(), kHeaderBytes + 64);
    EXPECT_EQ(bytes.substr(0, 8), "NODRAWC1");
    uint32_t version = 0, count = 0;
    uint64_t payload = 0;
    std::memcpy(&version, &bytes[8], 4);
    std::memcpy(&count, &bytes[12], 4);
    std::memcpy(&payload, &bytes[16], 8);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(count, 3u);
    // In name order: a (3 floats) at 128, b (3 floats) at 192, wh (54 floats, 216
    // bytes) at 256, ending at 472, rounded up to 512.
    EXPECT_EQ(payload, 512u - kHeaderBytes);
    EXPECT_EQ(bytes.size(), kHeaderBytes + payload + 64u);
    EXPECT_EQ(bytes.substr(bytes.size() - 64), std::string(64, '\0'));
    // The name is "nodra-" and the key in hexadecimal.
    std::string keyHex;
    for (size_t i = 0; i < kDigestBytes; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<uint8_t>(bytes[kKeyAt + i]));
        keyHex += digits;
    }
    EXPECT_EQ(file.filename().string(), "nodra-" + keyHex + ".wcache");
    EXPECT_EQ(bytes.substr(kKeyAt + kDigestBytes, kDigestAt - kKeyAt - kDigestBytes),
              std::string(kDigestAt - kKeyAt - kDigestBytes, '\0'));
    EXPECT_EQ(bytes.substr(kDigestAt, kDigestBytes), bodyDigest(secretOf(cacheDir_), bytes));
    // The directory's secret: a regular file of this user, mode 0600 whatever the
    // umask, of the secret's size.
    struct stat secret {};
    ASSERT_EQ(::lstat((cacheDir_ / kSecretName).c_str(), &secret), 0);
    EXPECT_TRUE(S_ISREG(secret.st_mode));
    EXPECT_EQ(secret.st_mode & 07777, 0600u);
    EXPECT_EQ(secret.st_uid, ::geteuid());
    EXPECT_EQ(static_cast<size_t>(secret.st_size), sizeof(Secret));
    EXPECT_EQ(bytes.substr(kDigestAt + kDigestBytes, kHeaderBytes - kDigestAt - kDigestBytes),
              std::string(kHeaderBytes - kDigestAt - kDigestBytes, '\0'));

    // Every packed blob reads in place from the mapping of that file, each entry
    // 64-byte aligned, and counts nothing as constant memory.
    std::vector<nodra::core::blob::SummaryPrinter::Entry> packed;
    for (const char* name : {"wh", "b", "a"}) {
        SCOPED_TRACE(name);
        std::shared_ptr<nodra::core::Blob> blob = net->graph->getBlobManager().getBlob(name);
        ASSERT_TRUE(blob);
        auto* weights = dynamic_cast<nodra::core::blob::CpuWeightBuffer*>(
            blob->getCpuView().getReadonlyBuffer().get());
        ASSERT_NE(weights, nullptr);
        EXPECT_EQ(weights->format(), nodra::core::blob::kWeightFormatInPlace);
        const auto& window = weights->window();
        EXPECT_EQ(window->source->modelPath(), file);
        const uint8_t* base = window->source->buffer();
        const auto* data = static_cast<const uint8_t*>(weights->getData());
        EXPECT_GE(data, base + kHeaderBytes);
        EXPECT_LE(data + weights->elementByteSize(), base + window->source->size() - 64);
        EXPECT_EQ((data - base) % 64, 0);
        EXPECT_FALSE(weights->hasConvertedData());
        packed.emplace_back(name, blob);
    }
    // The int64 shape keeps its ordinary weights.
    std::shared_ptr<nodra::core::Blob> shape = net->graph->getBlobManager().getBlob("s");
    ASSERT_TRUE(shape);
    auto* shapeWeights = dynamic_cast<nodra::core::blob::CpuWeightBuffer*>(
        shape->getCpuView().getReadonlyBuffer().get());
    if (shapeWeights != nullptr) {
        EXPECT_NE(shapeWeights->format(), nodra::core::blob::kWeightFormatInPlace);
    }
    const nodra::core::blob::SummaryPrinter summary(packed, net->instance);
    EXPECT_EQ(summary.constantCpuMemory(), 0u);
}

TEST_F(WeightCacheTest, LaterOpensReuseTheFileUnchanged) {
    fs::path file;
    struct stat before {};
    {
        Network first;
        ASSERT_EQ(first.open(model_, kMapWeights), 0) << first.detail();
        file = onlyCacheFile();
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
    }
    // The same weights from a file, from memory and on two threads: one file, the
    // same inode, never written again.
    const std::string bytes = modelBytes();
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        Network net(form == 2 ? 2 : 1);
        ASSERT_EQ(form == 1 ? net.openMemory(bytes, kMapWeights) : net.open(model_, kMapWeights), 0)
            << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(cacheFiles(cacheDir_).size(), 1u);
    }

    // One changed weight byte: another name, another file.
    const fs::path changed = dir_.write("model_changed.onnx", modelBytes(true));
    Network net;
    ASSERT_EQ(net.open(changed, kMapWeights), 0) << net.detail();
    std::vector<fs::path> files = cacheFiles(cacheDir_);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].filename(), files[1].filename());
    Network plain;
    ASSERT_EQ(plain.open(changed, 0), 0);
    EXPECT_TRUE(sameBits(net.run(), plain.run()));
}

TEST_F(WeightCacheTest, DamagedFileIsReplacedNotUsed) {
    std::string good;
    const fs::path file = firstCacheFile(&good);
    ASSERT_FALSE(file.empty());
    struct Damage {
        const char* what;
        std::string (*apply)(std::string);
    } damages[] = {
        {"one byte longer", [](std::string b) { return b + '\0'; }},
        {"truncated in the entries", [](std::string b) { return b.substr(0, 100); }},
        {"truncated in the header", [](std::string b) { return b.substr(0, 20); }},
        {"empty", [](std::string) { return std::string(); }},
        {"magic",
         [](std::string b) {
             b[3] = 'X';
             return b;
         }},
        {"version 2 (the SHA-256 format)",
         [](std::string b) {
             b[8] = 2;
             return b;
         }},
        {"version 3 (the unkeyed XXH3 format)",
         [](std::string b) {
             b[8] = 3;
             return b;
         }},
        {"version 5",
         [](std::string b) {
             b[8] = 5;
             return b;
         }},
        {"entry count",
         [](std::string b) {
             b[12] = 4;
             return b;
         }},
        {"key",
         [](std::string b) {
             b[kKeyAt + kDigestBytes - 1] ^= 0x40;
             return b;
         }},
        {"header padding",
         [](std::string b) {
             b[100] = 1;
             return b;
         }},
        {"digest",
         [](std::string b) {
             b[kDigestAt + 5] ^= 0x01;
             return b;
         }},
        {"earlier format", [](std::string b) { return earlierFormat(b); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        expectReplaced(file, damage.apply(good), good);
    }

    // A symbolic link at the name, even to a valid file, is neither followed nor
    // used: a regular file replaces the link and the link's target stays as it was.
    const fs::path target = dir_.write("model_link_target", good);
    fs::remove(file);
    fs::create_symlink(target, file);
    Network net;
    ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
    EXPECT_TRUE(sameBits(net.run(), expected_));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(readFile(file), good);
    EXPECT_EQ(readFile(target), good);
    EXPECT_FALSE(fs::equivalent(target, file));

    // A directory at the name: the temporary file is written, cannot be renamed into
    // place and is removed again; the open falls back to the ordinary weights.
    fs::remove(file);
    fs::create_directory(file);
    Network blocked;
    ASSERT_EQ(blocked.open(model_, kMapWeights), 0) << blocked.detail();
    EXPECT_TRUE(sameBits(blocked.run(), expected_));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
}

TEST_F(WeightCacheTest, ConcurrentOpensEndWithOneValidFile) {
    std::string good;
    {
        // The file's expected content, made in a directory of its own.
        TempDir other("nodra_weight_cache_ref");
        ASSERT_EQ(nodraSetTemporaryCachePathA(other.path().c_str()), 0);
        Network net;
        ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        const std::vector<fs::path> files = cacheFiles(other.path());
        ASSERT_EQ(files.size(), 1u);
        good = readFile(files.front());
        ASSERT_EQ(nodraSetTemporaryCachePathA(cacheDir_.c_str()), 0);
    }

    // Two threads of this process.
    std::vector<float> outputs[2];
    int status[2] = {-1, -1};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                Network net(2);
                status[t] = net.open(model_, kMapWeights);
                if (status[t] == 0) outputs[t] = net.run();
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(status[t], 0);
        EXPECT_TRUE(sameBits(outputs[t], expected_));
    }
    ASSERT_EQ(cacheFiles(cacheDir_).size(), 1u);
    expectSameEntries(readFile(onlyCacheFile()), good);
    EXPECT_TRUE(strayFiles(cacheDir_).empty());

    // Two processes, started together on a directory without a file and without a
    // secret: both make the secret, and must agree on it to end with one file.
    fs::remove(onlyCacheFile());
    fs::remove(cacheDir_ / kSecretName);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char start = 0;
        ::close(go[1]);
        int code = ::read(go[0], &start, 1) == 1 ? 0 : 3;
        if (code == 0) {
            Network net;
            if (net.open(model_, kMapWeights) != 0) {
                code = 1;
            } else if (!sameBits(net.run(), expected_)) {
                code = 2;
            }
        }
        ::_exit(code);
    }
    ::close(go[0]);
    Network net;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    const int opened = net.open(model_, kMapWeights);
    int childStatus = 0;
    ASSERT_EQ(::waitpid(child, &childStatus, 0), child);
    ASSERT_EQ(opened, 0) << net.detail();
    EXPECT_TRUE(sameBits(net.run(), expected_));
    ASSERT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
    ASSERT_EQ(cacheFiles(cacheDir_).size(), 1u);
    expectSameEntries(readFile(onlyCacheFile()), good);
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
}

TEST_F(WeightCacheTest, OpensThatWriteNoFile) {
    // A directory that cannot be created: a regular file lies where its parent would be.
    const fs::path blocked = dir_.write("model_not_a_dir", "x") / "cache";
    struct Case {
        const char* what;
        unsigned mode;
        fs::path directory;
        bool protectedModel;
    } cases[] = {
        {"without bit 16", 1 | 4 | 8, cacheDir_, false},
        {"unusable directory", kMapWeights, blocked, false},
        {"protected model", kMapWeights, cacheDir_, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(nodraSetTemporaryCachePathA(c.directory.c_str()), 0);
        Network net;
        net->protectedModel = c.protectedModel ? 1 : 0;
        ASSERT_EQ(net.open(model_, c.mode), 0) << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
        EXPECT_TRUE(cacheFiles(cacheDir_).empty());
        EXPECT_TRUE(strayFiles(cacheDir_.parent_path()).empty());
        EXPECT_FALSE(fs::exists(blocked));
    }
}

// Damage behind a valid header: each file is detected, the outputs are those of an
// open without the cache bit for bit, and the file is replaced by a good one. (Were
// the body not checked, the flipped weights and the zeroed payload would change the
// outputs and stay in place; were the checksum not keyed, the file of another
// directory's secret with this key written in would pass.)
TEST_F(WeightCacheTest, DamageBehindAValidHeaderIsDetected) {
    std::string good, foreign, underOtherSecret;
    const fs::path file = firstCacheFile(&good);
    ASSERT_FALSE(file.empty());
    {
        // Another model's valid file in this directory, taken out again.
        Network changed;
        ASSERT_EQ(changed.open(dir_.write("model_changed.onnx", modelBytes(true)), kMapWeights), 0);
        for (const fs::path& made : cacheFiles(cacheDir_)) {
            if (made == file) continue;
            foreign = readFile(made);
            fs::remove(made);
        }
    }
    {
        // This model's valid file in a directory of another secret.
        TempDir other("nodra_weight_cache_other");
        ASSERT_EQ(nodraSetTemporaryCachePathA(other.path().c_str()), 0);
        Network same;
        ASSERT_EQ(same.open(model_, kMapWeights), 0);
        const std::vector<fs::path> files = cacheFiles(other.path());
        ASSERT_EQ(files.size(), 1u);
        underOtherSecret = readFile(files.front());
        ASSERT_EQ(nodraSetTemporaryCachePathA(cacheDir_.c_str()), 0);
    }
    ASSERT_EQ(foreign.size(), good.size());
    ASSERT_NE(foreign, good);
    ASSERT_EQ(withoutKeyAndDigest(underOtherSecret), withoutKeyAndDigest(good));
    ASSERT_NE(underOtherSecret.substr(kDigestAt, kDigestBytes),
              good.substr(kDigestAt, kDigestBytes));
    auto flip = [](size_t at) {
        return [at](std::string b) {
            b[at] = static_cast<char>(b[at] ^ 0xff);
            return b;
        };
    };
    struct Damage {
        const char* what;
        std::function<std::string(std::string)> apply;
    } damages[] = {
        {"first weight byte flipped", flip(kFirstWeightByte)},
        {"a middle weight byte flipped", flip(kMiddleWeightByte)},
        {"last weight byte flipped", flip(kLastWeightByte)},
        {"last byte of the file flipped", [&](std::string b) { return flip(b.size() - 1)(b); }},
        {"payload zeroed",
         [](std::string b) {
             std::fill(b.begin() + kHeaderBytes, b.end(), '\0');
             return b;
         }},
        {"cut short behind the header",
         [](std::string b) { return b.substr(0, kHeaderBytes + 100); }},
        {"another model's file", [&](std::string) { return foreign; }},
        {"this model's file under another secret, this key written in",
         [&](std::string b) {
             std::string moved = underOtherSecret;
             return moved.replace(kKeyAt, kDigestBytes, b.substr(kKeyAt, kDigestBytes));
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        const std::string bad = damage.apply(good);
        ASSERT_NE(bad, good);
        expectReplaced(file, bad, good);
    }
}

// Drops, for the calling thread, the capabilities that let root write into a
// directory whatever its mode; restored when the object goes.
class WithoutFileOverrides {
public:
    WithoutFileOverrides() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof(reduced));
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverrides() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileOverrides(const WithoutFileOverrides&) = delete;
    WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// A damaged file in a directory that cannot be written: detected, not used, and left.
TEST_F(WeightCacheTest, DamageInAReadOnlyDirectoryIsLeft) {
    std::string bad;
    const fs::path file = firstCacheFile(&bad);
    ASSERT_FALSE(file.empty());
    bad[kMiddleWeightByte] = static_cast<char>(bad[kMiddleWeightByte] ^ 0xff);
    writeFile(file, bad);
    struct stat damaged {};
    ASSERT_EQ(::stat(file.c_str(), &damaged), 0);
    ASSERT_EQ(::chmod(cacheDir_.c_str(), 0500), 0);
    {
        WithoutFileOverrides limits;
        const fs::path probe = cacheDir_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            ::chmod(cacheDir_.c_str(), 0700);
            GTEST_SKIP() << "this user writes into a directory of mode 0500";
        }
        Network net;
        ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
    }
    ASSERT_EQ(::chmod(cacheDir_.c_str(), 0700), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, damaged.st_ino);
    EXPECT_EQ(readFile(file), bad);
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
}

// Without a temporary cache path the files go to a directory of the user's own in
// the system's temporary directory, made with mode 0700; a link in its place, or a
// directory others may write, is not used.
TEST_F(WeightCacheTest, TheDefaultDirectoryIsTheUsersOwn) {
    const std::optional<std::string> tmpdir =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    const fs::path system = dir_.path() / "tmp";
    fs::create_directories(system);
    ::setenv("TMPDIR", system.c_str(), 1);
    ASSERT_EQ(nodraSetTemporaryCachePathA(nullptr), 0);
    const fs::path own = system / ("nodra-weights-" + std::to_string(::geteuid()));
    const fs::path elsewhere = dir_.path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool used;
    } cases[] = {
        {"made by the open", [] {}, true},
        {"reused", [] {}, true},
        {"a link to a directory of the user's",
         [&] {
             fs::remove_all(own);
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, own);
         },
         false},
        {"writable by others",
         [&] {
             fs::remove(own);
             fs::create_directory(own);
             ::chmod(own.c_str(), 0777);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        Network net;
        ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
        EXPECT_EQ(cacheFiles(own).size(), c.used ? 1u : 0u);
        if (c.used) {
            struct stat info {};
            ASSERT_EQ(::lstat(own.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        }
        EXPECT_TRUE(cacheFiles(system).empty());
        EXPECT_TRUE(cacheFiles(elsewhere).empty());
    }
    if (tmpdir) {
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A host's directory that the open makes is made 0700 whatever the umask, also when
// its path ends in a separator, and is then used.
TEST_F(WeightCacheTest, AHostDirectoryMadeByTheOpenIsPrivate) {
    const fs::path made = dir_.path() / "made" / "deeper";
    ASSERT_EQ(nodraSetTemporaryCachePathA((made.string() + "/").c_str()), 0);
    const mode_t umask = ::umask(0002);
    Network net;
    const int status = net.open(model_, kMapWeights);
    ::umask(umask);
    ASSERT_EQ(status, 0) << net.detail();
    EXPECT_TRUE(sameBits(net.run(), expected_));
    EXPECT_EQ(cacheFiles(made).size(), 1u);
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// ---- hostile things at the file's name, as its directory or as its secret

// Plants a thing at the cache file's name or as its directory, given the cache
// directory, the file's path and a poisoned well-formed file to use where a file is
// planted.
using Plant =
    std::function<void(const fs::path& dir, const fs::path& file, const std::string& poison)>;

// What lies at the cache file's name, or what the directory is, before the open.
struct Hostile {
    const char* what;
    bool needsRoot;
    Plant plant;
    bool replaced;  // afterwards the name holds the good file; else it is as planted
};

constexpr uid_t kThisUser = static_cast<uid_t>(-1);  // chown's "leave as it is"

// Things that are not regular files, made at a name.
void makeFifo(const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }

void makeSocket(const fs::path& at) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(at.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, at.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

void makeDirectory(const fs::path& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }

void makeDeviceNode(const fs::path& at) {
    if (::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    }
}

// `bytes` in a file of `mode` at `at`, given to another user when asked.
void makeFile(const fs::path& at, const std::string& bytes, mode_t mode, bool otherOwner) {
    writeFile(at, bytes);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
    const uid_t owner = otherOwner ? kOtherUser : kThisUser;
    if (::chown(at.c_str(), owner, owner) != 0) {
        GTEST_SKIP() << "cannot give a file to another user: " << std::strerror(errno);
    }
}

// A symbolic link at `at` to a file of mode 0600 with `bytes`, beside the directory.
void makeLink(const fs::path& at, const std::string& bytes, const char* targetName) {
    const fs::path target = at.parent_path().parent_path() / targetName;
    writeFile(target, bytes);
    ::chmod(target.c_str(), 0600);
    fs::create_symlink(target, at);
}

// A plant that makes a thing without content at the cache file's name.
Plant atTheName(void (*make)(const fs::path&)) {
    return [make](const fs::path&, const fs::path& file, const std::string&) { make(file); };
}

// The poisoned file at the name with `mode`, given to another user when asked.
Plant poisonedFile(mode_t mode, bool otherOwner) {
    return [=](const fs::path&, const fs::path& file, const std::string& poison) {
        makeFile(file, poison, mode, otherOwner);
    };
}

// The poisoned file at the name (this user's, mode 0600) in a directory of `mode`,
// given to another user when asked.
Plant poisonedDirectory(mode_t mode, bool otherOwner) {
    return [=](const fs::path& dir, const fs::path& file, const std::string& poison) {
        poisonedFile(0600, false)(dir, file, poison);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        const uid_t owner = otherOwner ? kOtherUser : kThisUser;
        if (::chown(dir.c_str(), owner, owner) != 0) {
            GTEST_SKIP() << "cannot give a directory to another user: " << std::strerror(errno);
        }
    };
}

constexpr char kPoisonTarget[] = "model_poison_target";

const Hostile kHostile[] = {
    {"FIFO", false, atTheName(makeFifo), true},
    {"socket", false, atTheName(makeSocket), true},
    {"directory", false, atTheName(makeDirectory), false},
    {"symbolic link to a poisoned file", false,
     [](const fs::path&, const fs::path& file, const std::string& poison) {
         makeLink(file, poison, kPoisonTarget);
     },
     true},
    {"device node", true, atTheName(makeDeviceNode), true},
    {"poisoned file of another user", true, poisonedFile(0644, true), true},
    {"poisoned file writable by others", false, poisonedFile(0602, false), true},
    {"poisoned file writable by its group", false, poisonedFile(0620, false), true},
    {"directory of another user", true, poisonedDirectory(0700, true), false},
    {"directory of mode 0777 without the sticky bit", false, poisonedDirectory(0777, false), false},
    {"directory writable by its group", false, poisonedDirectory(0770, false), false},
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.what; }

// A test name made of the letters and digits of a case's description.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

// The longest an open may take: an open of this small model ends in milliseconds,
// one that waits on a FIFO never.
constexpr std::chrono::seconds kOpenDeadline{1};

struct TimedOpen {
    bool inTime = false;
    int status = -1000;
    std::vector<float> outputs;
};

// Opens the model with bit 16 on a thread of its own and waits for the open at most
// kOpenDeadline; should the open wait on a FIFO at `fifo`, a writer is given to it
// so that it ends, and the test with it.
TimedOpen openWithDeadline(const fs::path& model, const fs::path& fifo) {
    TimedOpen result;
    std::promise<void> opened;
    std::future<void> done = opened.get_future();
    std::thread opener([&] {
        Network net;
        result.status = net.open(model, kMapWeights);
        opened.set_value();
        if (result.status == 0) result.outputs = net.run();
    });
    result.inTime = done.wait_for(kOpenDeadline) == std::future_status::ready;
    struct stat info {};
    if (!result.inTime && ::lstat(fifo.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    opener.join();
    return result;
}

class WeightCacheHostileTest : public WeightCacheTest,
                               public ::testing::WithParamInterface<Hostile> {};

TEST_P(WeightCacheHostileTest, TheOpenNeitherWaitsNorUsesIt) {
    const Hostile& hostile = GetParam();
    if (hostile.needsRoot && !runningAsRoot()) {
        GTEST_SKIP() << "needs root to make a device node or another user's file";
    }
    // The good file and its name, then the cache directory as the open finds it.
    std::string good;
    const fs::path file = firstCacheFile(&good);
    ASSERT_FALSE(file.empty());
    fs::remove(file);
    const std::string poison = poisoned(secretOf(cacheDir_), good);
    hostile.plant(cacheDir_, file, poison);
    if (HasFatalFailure() || IsSkipped()) {
        ::chmod(cacheDir_.c_str(), 0700);
        return;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(file.c_str(), &planted), 0);

    const TimedOpen opened = openWithDeadline(model_, file);
    EXPECT_TRUE(opened.inTime) << "the open waited";
    ASSERT_EQ(opened.status, 0);
    EXPECT_TRUE(sameBits(opened.outputs, expected_));

    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    if (hostile.replaced) {
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_uid, ::geteuid());
        EXPECT_EQ(readFile(file), good);
    } else {
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (S_ISREG(planted.st_mode)) {
            EXPECT_EQ(readFile(file), poison);
        }
    }
    const fs::path target = cacheDir_.parent_path() / kPoisonTarget;
    if (fs::exists(target)) {
        EXPECT_EQ(readFile(target), poison);
    }
    ::chmod(cacheDir_.c_str(), 0700);
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Things, WeightCacheHostileTest, ::testing::ValuesIn(kHostile),
                         caseName<Hostile>);

// Two secrets, two files for the same model: the names (the keys) and the body
// checksums differ, the entries are the same, and the file made under one secret is
// not reused under the other.
TEST_F(WeightCacheTest, EachSecretGivesItsOwnNameAndChecksum) {
    std::string first;
    const fs::path firstFile = firstCacheFile(&first);
    ASSERT_FALSE(firstFile.empty());
    const fs::path secretFile = cacheDir_ / kSecretName;
    const std::string firstSecret = readFile(secretFile);
    ASSERT_EQ(firstSecret.size(), sizeof(Secret));
    const fs::path otherDir = dir_.path() / "other";
    struct Case {
        const char* what;
        fs::path directory;
        std::function<void()> prepare;
    } cases[] = {
        {"another directory, its secret made by the open", otherDir, [] {}},
        {"the secret replaced by other bytes", cacheDir_,
         [&] {
             std::string other = firstSecret;
             for (char& c : other) c = static_cast<char>(~c);
             makeFile(secretFile, other, 0600, false);
         }},
        {"the secret removed, made again by the open", cacheDir_, [&] { fs::remove(secretFile); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        ASSERT_EQ(nodraSetTemporaryCachePathA(c.directory.c_str()), 0);
        Network net;
        ASSERT_EQ(net.open(model_, kMapWeights), 0) << net.detail();
        EXPECT_TRUE(sameBits(net.run(), expected_));
        EXPECT_NE(readFile(c.directory / kSecretName), firstSecret);
        std::vector<fs::path> made;
        for (const fs::path& file : cacheFiles(c.directory)) {
            if (file != firstFile) made.push_back(file);
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_NE(made[0].filename(), firstFile.filename());
        const std::string bytes = readFile(made[0]);
        EXPECT_NE(bytes.substr(kKeyAt, kDigestBytes), first.substr(kKeyAt, kDigestBytes));
        EXPECT_NE(bytes.substr(kDigestAt, kDigestBytes), first.substr(kDigestAt, kDigestBytes));
        EXPECT_EQ(withoutKeyAndDigest(bytes), withoutKeyAndDigest(first));
        EXPECT_EQ(readFile(firstFile), first);
        fs::remove(made[0]);
        ASSERT_EQ(nodraSetTemporaryCachePathA(cacheDir_.c_str()), 0);
    }
}

// What lies at the secret's name before the open, given the real secret's bytes.
struct BadSecret {
    const char* what;
    bool needsRoot;
    std::function<void(const fs::path& at, const std::string& secret)> plant;
};

// The real secret's bytes in a file of `mode`, given to another user when asked.
std::function<void(const fs::path&, const std::string&)> secretFile(mode_t mode, bool otherOwner) {
    return [=](const fs::path& at, const std::string& secret) {
        makeFile(at, secret, mode, otherOwner);
    };
}

// A thing without content at the secret's name.
std::function<void(const fs::path&, const std::string&)> notAFile(void (*make)(const fs::path&)) {
    return [make](const fs::path& at, const std::string&) {
        fs::remove(at);
        make(at);
    };
}

const BadSecret kBadSecrets[] = {
    {"FIFO", false, notAFile(makeFifo)},
    {"socket", false, notAFile(makeSocket)},
    {"directory", false, notAFile(makeDirectory)},
    {"device node", true, notAFile(makeDeviceNode)},
    {"symbolic link to the secret", false,
     [](const fs::path& at, const std::string& secret) {
         fs::remove(at);
         makeLink(at, secret, "model_secret_target");
     }},
    {"file of another user", true, secretFile(0600, true)},
    {"readable by its group", false, secretFile(0640, false)},
    {"readable by others", false, secretFile(0604, false)},
    {"writable by others", false, secretFile(0602, false)},
    {"a byte short", false,
     [](const fs::path& at, const std::string& secret) {
         makeFile(at, secret.substr(0, secret.size() - 1), 0600, false);
     }},
    {"a byte long", false,
     [](const fs::path& at, const std::string& secret) {
         makeFile(at, secret + '\x01', 0600, false);
     }},
    {"empty", false, [](const fs::path& at, const std::string&) { makeFile(at, "", 0600, false); }},
};

void PrintTo(const BadSecret& bad, std::ostream* out) { *out << bad.what; }

class WeightCacheBadSecretTest : public WeightCacheTest,
                                 public ::testing::WithParamInterface<BadSecret> {};

// A bad secret is neither waited on nor used, nor replaced: the open goes on without
// the cache. The cache file at the name is poisoned under the real secret, whose bytes
// the planted files hold, so an open that took such a secret would change the
// outputs; one that replaced it would write a second file.
TEST_P(WeightCacheBadSecretTest, TheOpenNeitherWaitsNorUsesIt) {
    const BadSecret& bad = GetParam();
    if (bad.needsRoot && !runningAsRoot()) {
        GTEST_SKIP() << "needs root to make a device node or another user's file";
    }
    std::string good;
    const fs::path file = firstCacheFile(&good);
    ASSERT_FALSE(file.empty());
    const fs::path at = cacheDir_ / kSecretName;
    const std::string secret = readFile(at);
    const std::string poison = poisoned(secretFrom(secret), good);
    writeFile(file, poison);
    bad.plant(at, secret);
    if (HasFatalFailure() || IsSkipped()) return;
    struct stat planted {};
    ASSERT_EQ(::lstat(at.c_str(), &planted), 0);

    const TimedOpen opened = openWithDeadline(model_, at);
    EXPECT_TRUE(opened.inTime) << "the open waited";
    ASSERT_EQ(opened.status, 0);
    EXPECT_TRUE(sameBits(opened.outputs, expected_));

    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    const std::vector<fs::path> files = cacheFiles(cacheDir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == file);
    EXPECT_EQ(readFile(file), poison);
    EXPECT_TRUE(strayFiles(cacheDir_).empty());
}

INSTANTIATE_TEST_SUITE_P(Things, WeightCacheBadSecretTest, ::testing::ValuesIn(kBadSecrets),
                         caseName<BadSecret>);

}  // namespace
}  // namespace weight_cache_test
