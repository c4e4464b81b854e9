// The network interface through its exports: handle states and retries, shape
// records, runs and blob data, error detail and call log, names, summary and the
// per-network settings. The C program in c_road.c covers the plain road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api_logger.h"
#include "api/api_test_layers.h"
#include "api/nodra_network.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/graph/layer_base.h"
#include "nodra/nodra.h"
#include "runtime/nodra_instance.h"
#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "support/test_layers.h"

namespace network_api_test {
namespace {

std::string dataPath(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/" + name;
}

const std::string kIdentity = dataPath("builder/identity.onnx");  // X [1,3,2,2], no node
const std::string kAdd = dataPath("api/add.onnx");                // y = x + 1, x [1,2,2,3]
const std::string kChain = dataPath("api/chain.onnx");            // x ["N",3] -> h -> y
const std::string kThrowing = dataPath("api/throwing.onnx");      // raises when computed
const std::string kWeights = dataPath("builder/weights.onnx");    // initializer w = [1, 2]

// The text description whose weights kWeights holds.
const char kDescription[] = R"(ir_version: 7
opset_import { domain: "" version: 13 }
graph {
  initializer { name: "w" dims: 2 data_type: 1 }
  output { name: "w" }
})";

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no failure of its own.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A network on the CPU with one thread, destroyed with the object.
class Network {
public:
    // The test layers are registered before any model is opened, so models that use them can be
    // built. This runs for every Network, so the registration has to bear repeats. A constructor
    // cannot use ASSERT, which returns from the function, so a failed creation is only recorded.
    Network() {
        api_test_register_layers();
        EXPECT_EQ(nodraCreate(&net_, -1, 1), 0);
    }
    // Creates first, then opens. If the open fails, the failure is recorded with its detail and
    // the object lives on without a graph, so the checks that follow in the test fail as well.
    explicit Network(const std::string& model) : Network() {
        EXPECT_EQ(nodraOpenWeightFileA(net_, model.c_str()), 0) << nodraGetErrorDetail(net_);
    }
    ~Network() { nodraDestroy(net_); }
    // The object owns the handle; a copy would destroy the same network a second time.
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    NODRANetwork* get() const { return net_; }
    // Lets a Network be passed straight to the exported functions, while the arrow below reaches
    // the engine's own members, such as graph and parameter.
    operator NODRANetwork*() const { return net_; }
    NODRANetwork* operator->() const { return net_; }
    // Returns a copy, because a later call on the network replaces the text or, when it succeeds,
    // empties it.
    std::string detail() const { return nodraGetErrorDetail(net_); }

private:
    NODRANetwork* net_ = nullptr;
};

// The fields run from the innermost dimension outwards: shape [1,2,1,3] is record(3, 1, 2, 1, 4).
// For lower ranks the tests set the unused outer fields to 1, so [4,3] is record(3, 4, 1, 1, 2).
NODRAShape record(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t dim) {
    return NODRAShape{x, y, z, w, dim};
}

// The rank counts as well: [4,3] and [1,1,4,3] agree in x, y, z and w and differ only in dim.
bool sameRecord(const NODRAShape& a, const NODRAShape& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.dim == b.dim;
}

// The count is in floats, not bytes, and has to fit the blob: 11 for a blob of 12 is refused with
// -5. When the read fails, the failure is recorded and the caller gets the vector as it stands.
std::vector<float> blobData(NODRANetwork* net, unsigned index, unsigned count) {
    std::vector<float> values(count);
    EXPECT_EQ(nodraGetBlobData(net, values.data(), count, index), 0) << nodraGetErrorDetail(net);
    return values;
}

// The length includes the terminating null, so an empty log has length 1. The buffer is filled at
// full length and the null is cut off afterwards, so that the text compares equal to plain
// literals.
std::string debugLog(NODRANetwork* net) {
    size_t length = 0;
    EXPECT_EQ(nodraGetDebugLogLength(net, &length), 0);
    std::string text(length, '\0');
    EXPECT_EQ(nodraGetDebugLog(net, &text[0], length), 0);
    text.resize(length - 1);
    return text;
}

// ---- host file callbacks over stdio, counting closes

int gCloses = 0;

// The first parameter is the table's user pointer, null in kCallbacks and unused here. A path that
// cannot be opened gives null.
void* hostOpen(void*, const char* path) { return std::fopen(path, "rb"); }
// Asks for single bytes, so the result is a byte count; at the end of the file it is smaller than
// the request, down to 0.
long long hostRead(void*, void* file, void* buffer, unsigned long long size) {
    return static_cast<long long>(std::fread(buffer, 1, size, static_cast<FILE*>(file)));
}
// Translates the engine's origin to the one of stdio; a value that is neither SET nor CUR counts
// as END. The result is the new absolute position, not fseek's 0, so a seek to the end gives the
// file size.
long long hostSeek(void*, void* file, long long offset, int origin) {
    const int whence = origin == NODRA_SEEK_SET ? SEEK_SET
                       : origin == NODRA_SEEK_CUR ? SEEK_CUR
                                                  : SEEK_END;
    if (std::fseek(static_cast<FILE*>(file), offset, whence) != 0) return -1;
    return std::ftell(static_cast<FILE*>(file));
}
// The count shows when the engine gives a file back. Tests set it to 0 before the opens they
// measure.
void hostClose(void*, void* file) {
    ++gCloses;
    std::fclose(static_cast<FILE*>(file));
}

// The complete, working table. Tests that need a broken one copy it and change a single member, so
// the other members cannot cause the failure.
const NODRAFileCallbacks kCallbacks = {NODRA_FILE_CALLBACKS_VERSION, nullptr, hostOpen, hostRead,
                                       hostSeek, hostClose};

// ---- states

TEST(NetworkApiState, CallsInTheWrongStateGiveInvalidState) {
    // One handle goes through all the states, new, described and built, so the order of the calls
    // is part of the test. -7 is the answer to a call that does not fit the current state.
    Network net;
    unsigned count = 0;
    NODRAShape shape{};
    // New: no graph to ask.
    EXPECT_EQ(nodraGetInputBlobCount(net, &count), -7);
    EXPECT_EQ(nodraGetInputShape(net, &shape, NODRA_SHAPE_VERSION), -7);
    EXPECT_EQ(nodraUpdate(net), -7);
    // Described: still no graph; a second description is refused.
    ASSERT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), 0) << net.detail();
    EXPECT_EQ(nodraGetBlobCount(net, &count), -7);
    EXPECT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), -7);
    // Settings before the graph exists are taken.
    EXPECT_EQ(nodraSetMemoryMode(net, 1), 0);
    EXPECT_EQ(nodraDisableLayerFusion(net), 0);
    // Opening the weights builds the graph. From here on the queries work, and the settings that
    // were taken just above are refused.
    ASSERT_EQ(nodraOpenWeightFileA(net, kWeights.c_str()), 0) << net.detail();
    // Built: every further open and the pre-build settings are refused.
    EXPECT_EQ(nodraOpenWeightFileA(net, kWeights.c_str()), -7);
    EXPECT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), -7);
    // The file is an ONNX model and no text description, yet the answer is -7: the state decides,
    // not the content.
    EXPECT_EQ(nodraOpenStreamFileA(net, kIdentity.c_str()), -7);
    EXPECT_EQ(nodraSetMemoryMode(net, 0), -7);
    EXPECT_EQ(nodraDisableLayerFusion(net), -7);
    // None of the refused calls has harmed the graph.
    EXPECT_EQ(nodraGetBlobCount(net, &count), 0);
}

TEST(NetworkApiState, NullAndForeignHandlesGiveInvalidArgument) {
    unsigned count = 0;
    EXPECT_EQ(nodraGetInputBlobCount(nullptr, &count), -1);
    EXPECT_EQ(nodraUpdate(nullptr), -1);
    // A null handle gives an empty string rather than a null pointer, so a host can print the
    // result without a check.
    EXPECT_STREQ(nodraGetErrorDetail(nullptr), "");
    // The first word is 3, not the tag 1 that misuse_test.cpp writes, and the others are 0. With
    // 32 entries, a check that reads a little past the first word stays inside the array.
    int32_t foreign[32] = {3};
    EXPECT_EQ(nodraUpdate(reinterpret_cast<NODRANetwork*>(foreign)), -1);
}

TEST(NetworkApiState, FailedOpensLeaveTheHandleForARetry) {
    // The same handle takes every failed open and then a good one, so anything a failure left
    // behind would show in the last open.
    Network net;
    const std::string missing = dataPath("api/missing.onnx");
    EXPECT_EQ(nodraOpenWeightFileA(net, missing.c_str()), -2);
    // A directory is no more a model file than a missing path is.
    EXPECT_EQ(nodraOpenWeightFileA(net, dataPath("api").c_str()), -2);
    EXPECT_NE(net.detail().find("is a directory"), std::string::npos) << net.detail();
    EXPECT_EQ(nodraOpenStreamFileA(net, dataPath("api").c_str()), -2);
    // The statuses tell the causes apart: -2 for a file that cannot be read, -4 for content that
    // is no valid model, here a block of no bytes, and -9 for an operator that no builder takes.
    EXPECT_EQ(nodraOpenWeightMem(net, "", 0), -4);
    EXPECT_EQ(nodraOpenWeightFileA(net, dataPath("builder/unknown_op.onnx").c_str()), -9);
    // Every node no builder takes is named, after the first one's message.
    EXPECT_EQ(nodraOpenWeightFileA(net, dataPath("builder/two_unknown_ops.onnx").c_str()), -9);
    EXPECT_NE(net.detail().find("Unsupported layer: FooBar\nUnsupported nodes of the model:\n"
                                "  FooBar (node \"first_unknown\")\n"
                                "  BazQux (node \"second_unknown\")"),
              std::string::npos)
        << net.detail();
    // A half-built graph left here would make the handle count as built, and the next open would
    // get -7 instead of 0.
    EXPECT_FALSE(net->graph);
    ASSERT_EQ(nodraOpenWeightFileA(net, kAdd.c_str()), 0) << net.detail();
    unsigned count = 0;
    EXPECT_EQ(nodraGetInputBlobCount(net, &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST(NetworkApiState, FailedWeightsKeepTheDescription) {
    Network net;
    ASSERT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), 0) << net.detail();
    const char garbage[] = "\x0a\xff\xff\xff";
    // Only the refusal matters here, not which status it has. The size leaves out the null that
    // ends the literal.
    EXPECT_LT(nodraOpenWeightMem(net, garbage, sizeof garbage - 1), 0);
    // An empty block is refused too, and the good weights below are then accepted without opening
    // the description again, so both failures have kept it.
    EXPECT_EQ(nodraOpenWeightMem(net, "", 0), -4);
    {
        // The weights from a block the host releases right after the call.
        std::string block = readFile(kWeights);
        ASSERT_EQ(nodraOpenWeightMem(net, block.data(), block.size()), 0) << net.detail();
        // Wiped before it is freed: if the engine still read from the block, w would come out as
        // 0, 0 instead of 1, 2, whatever the allocator does with the memory.
        std::fill(block.begin(), block.end(), '\0');
    }
    unsigned index = 0;
    ASSERT_EQ(nodraFindBlobIndexByName(net, &index, "w"), 0);
    ASSERT_EQ(nodraUpdate(net), 0) << net.detail();
    EXPECT_EQ(blobData(net, index, 2), (std::vector<float>{1.0f, 2.0f}));
}

// A Caffe network: the description as text, the weights as a binary weight file.
TEST(NetworkApiState, CaffeDescriptionWithWeights) {
    // Declares a single input of shape [1,2,1,3], six values, and no layer. The second half of the
    // test appends a layer to the same text.
    const std::string input =
        "name: \"net\"\ninput: \"data\"\ninput_dim: 1\ninput_dim: 2\ninput_dim: 1\n"
        "input_dim: 3\n";
    // Without layers the network computes nothing: refused while it opens.
    Network empty;
    // The description alone is accepted. The missing layers are found when the weights are opened,
    // since the network is built at that point.
    ASSERT_EQ(nodraOpenStreamMem(empty, input.data(), input.size()), 0) << empty.detail();
    const std::string noWeights = nodra::test::ProtoBytes().bytes(1, "net").str();
    EXPECT_EQ(nodraOpenWeightMem(empty, noWeights.data(), noWeights.size()), -4);
    EXPECT_NE(empty.detail().find("The network has no layers."), std::string::npos)
        << empty.detail();

    const std::string description =
        input + "layer { name: \"relu\" type: \"ReLU\" bottom: \"data\" top: \"out\" }\n";
    // The weight file holds just the network's name and no layer. That is enough because ReLU has
    // no weights, whereas the block of no bytes below is refused.
    const std::string weights = nodra::test::ProtoBytes().bytes(1, "net").str();
    Network net;
    ASSERT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0) << net.detail();
    EXPECT_EQ(nodraOpenWeightMem(net, "", 0), -4);
    EXPECT_NE(net.detail().find("Weight file is empty."), std::string::npos) << net.detail();
    ASSERT_EQ(nodraOpenWeightMem(net, weights.data(), weights.size()), 0) << net.detail();
    NODRAShape shape{};
    ASSERT_EQ(nodraGetInputShape(net, &shape, NODRA_SHAPE_VERSION), 0) << net.detail();
    // The dimensions 1, 2, 1, 3 read from the last to the first: x = 3, y = 1, z = 2, w = 1, rank
    // 4.
    EXPECT_TRUE(sameRecord(shape, record(3, 1, 2, 1, 4)));
    // Starts at a value that is not the expected one, so a call that returned 0 without writing
    // would be noticed.
    unsigned outputs = 9;
    ASSERT_EQ(nodraGetOutputBlobCount(net, &outputs), 0);
    EXPECT_EQ(outputs, 1u);
    std::vector<float> src = {1, -2, 3, -4, 5, -6}, dest(6);
    // ReLU turns the negative values into 0 and keeps the others, so every second value of the
    // result is 0.
    ASSERT_EQ(nodraPredict(net, dest.data(), 6, src.data(), 6), 0) << net.detail();
    EXPECT_EQ(dest, (std::vector<float>{1, 0, 3, 0, 5, 0}));
}

// Every open form reaches the same graph; the engine closes the files it took over,
// also when it refuses them.
TEST(NetworkApiState, OpenFormsAndFileCallbacks) {
    const std::string bytes = readFile(kAdd);
    // Widens the path character by character, which gives the right name as long as the path is
    // plain ASCII.
    const std::wstring wide(kAdd.begin(), kAdd.end());
    struct Case {
        const char* name;
        // One signature for every form; each lambda takes the arguments it needs. The lambdas
        // capture nothing, so they convert to a plain function pointer, and kCallbacks is
        // reachable because it stands at namespace scope.
        int (*open)(NODRANetwork*, const std::string&, const std::string&, const std::wstring&);
        int closes;
    } cases[] = {
        {"FileA", [](NODRANetwork* n, const std::string& p, const std::string&,
                     const std::wstring&) { return nodraOpenWeightFileA(n, p.c_str()); }, 0},
        {"FileW", [](NODRANetwork* n, const std::string&, const std::string&,
                     const std::wstring& w) { return nodraOpenWeightFileW(n, w.c_str()); }, 0},
        {"Mem", [](NODRANetwork* n, const std::string&, const std::string& b,
                   const std::wstring&) { return nodraOpenWeightMem(n, b.data(), b.size()); }, 0},
        {"FileEx", [](NODRANetwork* n, const std::string& p, const std::string&,
                      const std::wstring&) { return nodraOpenWeightFileEx(n, p.c_str(), &kCallbacks); },
         1},
        {"Ex", [](NODRANetwork* n, const std::string& p, const std::string&,
                  const std::wstring&) {
             // Takes a file that is already open. Ownership passes with the call: the engine
             // closes it, so there is one close here although hostOpen was never used.
             return nodraOpenWeightEx(n, &kCallbacks, std::fopen(p.c_str(), "rb"));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        gCloses = 0;
        ASSERT_EQ(c.open(net, kAdd, bytes, wide), 0) << net.detail();
        // Checked before the run: the engine has closed the file by the time the open returns. The
        // forms without callbacks must leave the counter at 0.
        EXPECT_EQ(gCloses, c.closes);
        std::vector<float> src(12, 2.0f), dest(12);
        ASSERT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 12), 0) << net.detail();
        // The model adds 1, so twelve values of 2 become 3 whichever way it was opened.
        EXPECT_EQ(dest, std::vector<float>(12, 3.0f));
    }

    Network net;
    gCloses = 0;
    NODRAFileCallbacks badVersion = kCallbacks;
    badVersion.version = 2;
    EXPECT_EQ(nodraOpenWeightEx(net, &badVersion, std::fopen(kAdd.c_str(), "rb")), -3);
    // The table is refused for its version, yet its close was still called once. A host must
    // therefore not close a file again after handing it over, even when the call fails.
    EXPECT_EQ(gCloses, 1);
    // hostOpen returns null for a missing path, so there is nothing to close and the counter stays
    // at 1; the count of 2 after the description below relies on that.
    EXPECT_EQ(nodraOpenWeightFileEx(net, dataPath("api/missing.onnx").c_str(), &kCallbacks), -2);
    EXPECT_EQ(nodraOpenWeightEx(net, nullptr, nullptr), -1);
    // A description through the callbacks, then its weights.
    const std::string descriptionPath = ::testing::TempDir() + "network_api_description.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the engine reads the file.
    std::ofstream(descriptionPath) << kDescription;
    {
        Network described;
        ASSERT_EQ(nodraOpenStreamFileEx(described, descriptionPath.c_str(), &kCallbacks), 0)
            << described.detail();
        EXPECT_EQ(gCloses, 2);  // the description is read at once
        ASSERT_EQ(nodraOpenWeightFileEx(described, kWeights.c_str(), &kCallbacks), 0)
            << described.detail();
        EXPECT_EQ(gCloses, 3);  // the weights are converted during the build
        unsigned index = 0;
        ASSERT_EQ(nodraFindBlobIndexByName(described, &index, "w"), 0);
        ASSERT_EQ(nodraUpdate(described), 0) << described.detail();
        EXPECT_EQ(blobData(described, index, 2), (std::vector<float>{1.0f, 2.0f}));
    }
    // The network has been destroyed at the end of the block above, and that closed no file a
    // second time.
    EXPECT_EQ(gCloses, 3);
    std::remove(descriptionPath.c_str());
}

// Cut and corrupted models and lying callbacks give a status, never a crash; the
// handle stays usable after each refusal.
TEST(NetworkApiState, HostileModelBytesAndCallbacks) {
    const std::string bytes = readFile(kChain);
    // Tries every length from 0 to one byte short of the whole model, each on a new network, since
    // an open that succeeds would make the handle refuse the next one.
    for (size_t length = 0; length < bytes.size(); ++length) {
        // A cut at a field boundary may still be a model.
        Network fresh;
        EXPECT_LE(nodraOpenWeightMem(fresh, bytes.data(), length), 0);
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string flipped = bytes;
        // The exclusive or with 0xff inverts all eight bits, so the byte is certain to change.
        flipped[at] = static_cast<char>(flipped[at] ^ 0xff);
        Network fresh;
        const int status = nodraOpenWeightMem(fresh, flipped.data(), flipped.size());
        // Both 0 and a refusal are fine, because a changed byte need not break the model. What
        // counts is that the call returns and that the status is never positive.
        EXPECT_LE(status, 0);
    }

    // Static members have no object behind them, so their addresses fit the function pointers of
    // the callback table.
    struct Lying {
        static long long readTooMuch(void*, void*, void*, unsigned long long size) {
            return static_cast<long long>(size) + 1;
        }
        static long long seekFails(void*, void*, long long, int) { return -1; }
        static long long readFails(void*, void*, void*, unsigned long long) { return -1; }
    };
    // Each copy tells one lie and otherwise works like the real table.
    NODRAFileCallbacks tooMuch = kCallbacks, badSeek = kCallbacks, badRead = kCallbacks;
    tooMuch.read = &Lying::readTooMuch;
    badSeek.seek = &Lying::seekFails;
    badRead.read = &Lying::readFails;
    // A read that fails, or claims more than it was asked for, is a file error.
    for (const NODRAFileCallbacks* callbacks : {&tooMuch, &badRead}) {
        Network fresh;
        EXPECT_EQ(nodraOpenWeightFileEx(fresh, kChain.c_str(), callbacks), -2);
        // The detail has to name the callback, so that the host looks for the error in its own
        // code. The table with the failing seek is left out of this loop, as its exact status is
        // not fixed here.
        EXPECT_NE(fresh.detail().find("The file read callback failed."), std::string::npos)
            << fresh.detail();
    }
    for (const NODRAFileCallbacks* callbacks : {&tooMuch, &badSeek, &badRead}) {
        Network fresh;
        gCloses = 0;
        EXPECT_LT(nodraOpenWeightFileEx(fresh, kChain.c_str(), callbacks), 0);
        // The count runs on over both refusals, 1 after the weights and 2 after the description: a
        // file that failed while being read is closed as well, and just once.
        EXPECT_EQ(gCloses, 1);
        EXPECT_LT(nodraOpenStreamFileEx(fresh, kChain.c_str(), callbacks), 0);
        EXPECT_EQ(gCloses, 2);
        // The same model opened by path succeeds on the same handle, so the two failures came from
        // the callbacks and left no trace.
        EXPECT_EQ(nodraOpenWeightFileA(fresh, kChain.c_str()), 0) << fresh.detail();
    }
}

// ---- shape records

TEST(NetworkApiShape, RecordTable) {
    Network net(kChain);  // x ["N", 3]: unsettled until set
    // Filled with 9 so that a field the call did not write cannot pass for a result.
    NODRAShape shape = record(9, 9, 9, 9, 9);
    const unsigned v = NODRA_SHAPE_VERSION;

    // Versions and nulls.
    EXPECT_EQ(nodraGetInputShape(net, &shape, 2), -3);
    EXPECT_EQ(nodraGetOutputShape(net, &shape, 2), -3);
    EXPECT_EQ(nodraGetBlobShape(net, &shape, 0, 2), -3);
    EXPECT_EQ(nodraSetInputShape(net, &shape, 2), -3);
    EXPECT_EQ(nodraGetInputShape(net, nullptr, v), -1);
    EXPECT_EQ(nodraGetInputShape(nullptr, &shape, v), -1);
    EXPECT_EQ(nodraSetInputShape(net, nullptr, v), -1);

    // Unsettled input: the record is written, then -18.
    EXPECT_EQ(nodraGetInputShape(net, &shape, v), -18);
    // The rank and the fixed inner dimension are there in spite of the -18, so a host can learn
    // what it still has to set. The open dimension "N" would be y, which is not checked.
    EXPECT_EQ(shape.dim, 2u);
    EXPECT_EQ(shape.x, 3u);
    EXPECT_NE(net.detail().find("Unsettled input shape."), std::string::npos) << net.detail();
    EXPECT_EQ(nodraGetOutputShape(net, &shape, v), -18);

    // A new input shape shows in the output before any run.
    const NODRAShape set = record(3, 4, 1, 1, 2);
    // The record stands for [4,3]: it gives the open dimension a size and keeps the 3 that the
    // model fixes.
    ASSERT_EQ(nodraSetInputShape(net, &set, v), 0) << net.detail();
    ASSERT_EQ(nodraGetInputShape(net, &shape, v), 0);
    EXPECT_TRUE(sameRecord(shape, set));
    ASSERT_EQ(nodraGetOutputShape(net, &shape, v), 0) << net.detail();
    EXPECT_TRUE(sameRecord(shape, set));
    // h lies between the two nodes, so its shape shows that the new size went through the inner
    // blobs as well.
    unsigned h = 0;
    ASSERT_EQ(nodraFindBlobIndexByName(net, &h, "h"), 0);
    ASSERT_EQ(nodraGetBlobShape(net, &shape, h, v), 0);
    EXPECT_TRUE(sameRecord(shape, set));
    // Rank 4: w is the leading dimension.
    const NODRAShape four = record(3, 2, 5, 7, 4);
    // The record means [7,5,2,3]. The model declares rank 2, but the setter takes other ranks too;
    // the last dimension stays 3 in each shape that this test expects to be accepted.
    ASSERT_EQ(nodraSetInputShape(net, &four, v), 0);
    ASSERT_EQ(nodraGetOutputShape(net, &shape, v), 0);
    EXPECT_TRUE(sameRecord(shape, four));
    // Records of rank 0 or above 4 are refused.
    EXPECT_EQ(nodraSetInputShape(net, &(shape = record(1, 1, 1, 1, 5)), v), -1);
    EXPECT_EQ(nodraSetInputShape(net, &(shape = record(1, 1, 1, 1, 0)), v), -1);

    // Rank 5: the records give -23; the ND forms report it.
    const unsigned five[] = {2, 1, 1, 4, 3};
    // The shape is [2,1,1,4,3]. A record has four size fields, so a fifth dimension has no place
    // in it and each record query must fail instead of dropping one.
    ASSERT_EQ(nodraSetInputShapeND(net, five, 5), 0);
    EXPECT_EQ(nodraGetInputShape(net, &shape, v), -23);
    EXPECT_EQ(nodraGetOutputShape(net, &shape, v), -23);
    EXPECT_EQ(nodraGetBlobShape(net, &shape, h, v), -23);
    EXPECT_NE(net.detail().find("-23(ndimension shape.)"), std::string::npos) << net.detail();
}

TEST(NetworkApiShape, NDimensionalShapes) {
    Network net(kChain);
    // The sizes stand outermost first, the reverse of a record's fields. The list reads
    // differently backwards, so a getter that returned the wrong order would be caught.
    const std::vector<unsigned> six = {2, 1, 3, 1, 2, 3};
    ASSERT_EQ(nodraSetInputShapeND(net, six.data(), 6), 0) << net.detail();
    unsigned rank = 0;
    ASSERT_EQ(nodraGetInputDim(net, &rank), 0);
    EXPECT_EQ(rank, 6u);
    ASSERT_EQ(nodraGetOutputDim(net, &rank), 0);
    EXPECT_EQ(rank, 6u);
    unsigned h = 0;
    ASSERT_EQ(nodraFindBlobIndexByName(net, &h, "h"), 0);
    ASSERT_EQ(nodraGetBlobDim(net, &rank, h), 0);
    EXPECT_EQ(rank, 6u);

    std::vector<unsigned> dims(6, 0);
    ASSERT_EQ(nodraGetInputShapeND(net, dims.data(), 6), 0);
    EXPECT_EQ(dims, six);
    ASSERT_EQ(nodraGetOutputShapeND(net, dims.data(), 6), 0);
    EXPECT_EQ(dims, six);
    ASSERT_EQ(nodraGetBlobShapeND(net, dims.data(), 6, h), 0);
    EXPECT_EQ(dims, six);
    // The last argument is the room in the caller's array. Five entries cannot hold rank 6, so the
    // call is refused with -5, not cut short.
    EXPECT_EQ(nodraGetOutputShapeND(net, dims.data(), 5), -5);
    // A null array is refused for a rank that would otherwise be taken.
    EXPECT_EQ(nodraSetInputShapeND(net, nullptr, 2), -1);

    // The blob-index setter reaches the same input, and data runs at that shape.
    unsigned x = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(net, &x, 0), 0);
    const unsigned two[] = {2, 3};
    ASSERT_EQ(nodraSetInputBlobShapeND(net, two, 2, x), 0);
    std::vector<float> src = {1, 2, 3, 4, 5, 6}, dest(6);
    ASSERT_EQ(nodraPredict(net, dest.data(), 6, src.data(), 6), 0) << net.detail();
    // Each of the two nodes adds 1, so every value comes out 2 higher than it went in. That the
    // run works after rank 6 shows that shapes can be set again and again.
    EXPECT_EQ(dest, (std::vector<float>{3, 4, 5, 6, 7, 8}));
    // A blob that is no input is refused by the input setters.
    EXPECT_EQ(nodraSetInputBlobShapeND(net, two, 2, h), -1);
}

// ---- runs and blob data

TEST(NetworkApiRun, PredictSizesAndReadsBeforeARun) {
    Network net(kAdd);
    std::vector<float> src(12, 1.0f), dest(12);
    // One value short on the source side, then one short on the destination side; the two messages
    // tell the host which size was wrong.
    EXPECT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 11), -5);
    EXPECT_NE(net.detail().find("Unexpected src size."), std::string::npos) << net.detail();
    EXPECT_EQ(nodraPredict(net, dest.data(), 11, src.data(), 12), -5);
    EXPECT_NE(net.detail().find("Unexpected dst size."), std::string::npos) << net.detail();

    unsigned y = 0;
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &y, 0), 0);
    float* buffer = nullptr;
    unsigned bytes = 0;
    // Nothing has been computed yet, so there is nothing to read. This also shows that the two
    // refused predictions did not run the network.
    EXPECT_EQ(nodraGetBlobData(net, dest.data(), 12, y), -7);
    EXPECT_EQ(nodraRefOutputBlobBuffer(net, &buffer, &bytes, 0), -7);

    ASSERT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 12), 0) << net.detail();
    ASSERT_EQ(nodraRefOutputBlobBuffer(net, &buffer, &bytes, 0), 0);
    // This size is in bytes, 12 floats of 4 bytes each, while nodraPredict and nodraGetBlobData
    // count floats.
    EXPECT_EQ(bytes, 48u);
    EXPECT_EQ(std::vector<float>(buffer, buffer + 12), std::vector<float>(12, 2.0f));
    EXPECT_EQ(nodraGetBlobData(net, dest.data(), 11, y), -5);
    // The index counts outputs, not blobs, and the model has one output, so 1 is already out of
    // range.
    EXPECT_EQ(nodraRefOutputBlobBuffer(net, &buffer, &bytes, 1), -1);

    // A new input shape makes the results stale until the next run.
    const NODRAShape shape = {3, 2, 2, 1, 4};
    // The record stands for [1,2,2,3], which is the shape the model already has. Setting a shape
    // makes the results stale even when the sizes stay the same.
    ASSERT_EQ(nodraSetInputShape(net, &shape, NODRA_SHAPE_VERSION), 0);
    EXPECT_EQ(nodraGetBlobData(net, dest.data(), 12, y), -7);
}

TEST(NetworkApiRun, InputBufferEqualsInputData) {
    std::vector<float> values(12);
    // Runs from -1 to 1.75 in steps of 0.25. The values are exact in binary and all different, so
    // a shifted or partial copy would show.
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * i - 1.0f;

    // Both networks come from the same file, so the blob indices looked up in one also serve the
    // other.
    Network byData(kAdd), byBuffer(kAdd);
    unsigned x = 0, y = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(byData, &x, 0), 0);
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(byData, &y, 0), 0);
    EXPECT_EQ(nodraSetInputBlobData(byData, values.data(), 11, x), -5);
    EXPECT_NE(byData.detail().find("Unexpected src size was passed."), std::string::npos);
    ASSERT_EQ(nodraSetInputBlobData(byData, values.data(), 12, x), 0);
    ASSERT_EQ(nodraUpdate(byData), 0) << byData.detail();

    float* input = nullptr;
    unsigned bytes = 0;
    ASSERT_EQ(nodraRefInputBlobBuffer(byBuffer, &input, &bytes, 0), 0) << byBuffer.detail();
    ASSERT_EQ(bytes, 48u);
    // The host writes into the engine's own buffer, and no further call is needed to hand the data
    // over: the next update reads it.
    std::memcpy(input, values.data(), bytes);
    ASSERT_EQ(nodraUpdate(byBuffer), 0) << byBuffer.detail();
    EXPECT_EQ(blobData(byBuffer, y, 12), blobData(byData, y, 12));

    // Second round through the same buffer: the new values are used.
    ASSERT_EQ(nodraRefInputBlobBuffer(byBuffer, &input, nullptr, 0), 0);
    // Each round asks for the buffer again before it writes. The size pointer may be null, as in
    // the call above.
    for (int i = 0; i < 12; ++i) input[i] = 5.0f;
    ASSERT_EQ(nodraUpdate(byBuffer), 0);
    EXPECT_EQ(blobData(byBuffer, y, 12), std::vector<float>(12, 6.0f));
    EXPECT_EQ(nodraRefInputBlobBuffer(byBuffer, &input, nullptr, 1), -1);

    // Copying a blob between networks; an input of a network that was never given
    // data has none to copy yet.
    Network unfilled(kAdd);
    // The destination comes first, then the source. The source has no data here, and the error
    // text lands on the destination network.
    EXPECT_EQ(nodraCopyBlobData(byData, x, unfilled, x), -7);
    EXPECT_NE(byData.detail().find("holds no data yet"), std::string::npos) << byData.detail();
    ASSERT_EQ(nodraCopyBlobData(byData, x, byBuffer, y), 0) << byData.detail();
    // The copied output held 6 everywhere and becomes the input of this run, so the result is 7.
    // The input of one network and the output of another can be joined this way because their
    // sizes agree.
    ASSERT_EQ(nodraUpdate(byData), 0);
    EXPECT_EQ(blobData(byData, y, 12), std::vector<float>(12, 7.0f));
}

TEST(NetworkApiRun, ProtectedModelHidesInnerBlobs) {
    Network net(kChain);
    const unsigned two[] = {1, 3};
    ASSERT_EQ(nodraSetInputShapeND(net, two, 2), 0);
    std::vector<float> src = {1, 2, 3}, dest(3);
    ASSERT_EQ(nodraPredict(net, dest.data(), 3, src.data(), 3), 0) << net.detail();
    unsigned h = 0, y = 0;
    ASSERT_EQ(nodraFindBlobIndexByName(net, &h, "h"), 0);
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &y, 0), 0);
    // Set directly in the engine's structure and after the run, so the refusal below comes from
    // this flag and not from missing results.
    net->protectedModel = 1;
    std::vector<float> values(3);
    EXPECT_EQ(nodraGetBlobData(net, values.data(), 3, h), -16);
    // Outputs stay readable in a protected model. 1, 2, 3 went through two additions of 1 and came
    // out as 3, 4, 5.
    EXPECT_EQ(nodraGetBlobData(net, values.data(), 3, y), 0);
    EXPECT_EQ(values, (std::vector<float>{3, 4, 5}));
}

// ---- error detail and call log

TEST(NetworkApiDiagnostics, ErrorDetailNamesFunctionCodeAndLayer) {
    Network net(kThrowing);
    std::vector<float> src = {1, 2}, dest(2);
    EXPECT_EQ(nodraPredict(net, dest.data(), 2, src.data(), 2), -15);
    // The whole text is compared, so the format is fixed: function, status with its meaning, then
    // the layer's name and type and the error it raised.
    EXPECT_EQ(net.detail(), "nodraPredict: -15(unimplemented.) Layer:y(Throwing) Error:no compute");
    unsigned count = 0;
    // A call that succeeds empties the detail, so the text belongs to the last call and not to the
    // last failure.
    ASSERT_EQ(nodraGetInputBlobCount(net, &count), 0);
    EXPECT_EQ(net.detail(), "");

    EXPECT_EQ(nodraGetBlobData(net, dest.data(), 2, 0), -7);
    // rfind with position 0 can match at the start only, which makes this a test for the prefix;
    // the wording after it is left open.
    EXPECT_EQ(net.detail().rfind("nodraGetBlobData: -7(invalid state.) ", 0), 0u) << net.detail();
    unsigned index = 0;
    EXPECT_EQ(nodraFindBlobIndexByName(net, &index, "nope"), -12);
    EXPECT_EQ(net.detail(), "nodraFindBlobIndexByName: -12(not found.) not found blob name:nope");
}

TEST(NetworkApiDiagnostics, CallLogHasOneLinePerCallAndNoData) {
    Network net(kAdd);
    // The log is off until it is switched on, and the calls made before that are not added later.
    EXPECT_EQ(debugLog(net), "");
    ASSERT_EQ(nodraEnableDebugLog(net, 1), 0);
    // The values are easy to find in a text: the input would show as 12345 and the result,
    // 12346.5, as 12346. Both are searched for below.
    std::vector<float> src(12, 12345.5f), dest(12);
    ASSERT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 12), 0);
    EXPECT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 3), -5);
    unsigned index = 0;
    EXPECT_EQ(nodraFindBlobIndexByName(net, &index, "secret_name"), -12);
    ASSERT_EQ(nodraGetBlobData(net, dest.data(), 12, 1), 0);

    const std::string log = debugLog(net);
    // The call that switches the log on is its first line, and failed calls are logged like the
    // others. Sizes and indices are written out, but the blob name is left out of its line,
    // although the error detail does show it.
    EXPECT_EQ(log,
              "nodraEnableDebugLog(on=1) = 0\n"
              "nodraPredict(dest_size=12, src_size=12) = 0\n"
              "nodraPredict(dest_size=12, src_size=3) = -5\n"
              "nodraFindBlobIndexByName() = -12\n"
              "nodraGetBlobData(size=12, blob_index=1) = 0\n");
    EXPECT_EQ(log.find("12345"), std::string::npos);
    EXPECT_EQ(log.find("12346"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    // The last-API text is the last call's line; the log readers leave it alone.
    EXPECT_EQ(net->apiLogger->lastApi(), "nodraGetBlobData(size=12, blob_index=1) = 0");

    size_t length = 0;
    ASSERT_EQ(nodraGetDebugLogLength(net, &length), 0);
    std::string small(length - 1, '\0');
    // The length counts the null, so a buffer one byte shorter would just hold the text without
    // it. That is refused with -5.
    EXPECT_EQ(nodraGetDebugLog(net, &small[0], length - 1), -5);
    ASSERT_EQ(nodraEnableDebugLog(net, 0), 0);
    // Switching the log off also drops the lines it held.
    EXPECT_EQ(debugLog(net), "");
}

// ---- blobs and names

TEST(NetworkApiNames, IndicesNamesAndBuffers) {
    Network net(kIdentity);  // X is input and output
    unsigned count = 0, in = 9, out = 9, index = 9;
    ASSERT_EQ(nodraGetBlobCount(net, &count), 0);
    // X is listed once as the input and once as the output, which makes two entries although there
    // is no node.
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(net, &in, 0), 0);
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &out, 0), 0);
    // One name, two table entries; the lookups by name find one of them.
    EXPECT_EQ(in, out);
    EXPECT_LT(in, count);
    for (unsigned i : {0u, 1u}) {
        size_t length = 0;
        ASSERT_EQ(nodraGetBlobNameLengthByIndex(net, i, &length), 0);
        EXPECT_EQ(length, std::strlen("X") + 1);
        char name[8] = {};
        // The length with its null is 2, so room for one character is too small. The refusal comes
        // first and the same buffer then takes the name.
        EXPECT_EQ(nodraFindBlobNameByIndex(net, name, length - 1, i), -5);
        ASSERT_EQ(nodraFindBlobNameByIndex(net, name, length, i), 0);
        EXPECT_STREQ(name, "X");
    }
    ASSERT_EQ(nodraFindBlobIndexByName(net, &index, "X"), 0);
    EXPECT_EQ(index, in);
    EXPECT_EQ(nodraFindBlobIndexByName(net, &index, "nope"), -12);
    EXPECT_EQ(nodraFindBlobIndexByName(net, &index, nullptr), -1);
    size_t length = 0;
    // The count is itself the first index past the end. Here that gives -12, the same status as an
    // unknown name.
    EXPECT_EQ(nodraGetBlobNameLengthByIndex(net, count, &length), -12);
    EXPECT_EQ(net.detail(), "nodraGetBlobNameLengthByIndex: -12(not found.) Blob index not found: 2");
    // Both sides make the same call, so a repeated refusal must give the same status; the next
    // line only demands that it is negative.
    EXPECT_EQ(nodraGetBlobIndexByInputIndex(net, &index, 1), nodraGetBlobIndexByInputIndex(net, &index, 1));
    EXPECT_LT(nodraGetBlobIndexByInputIndex(net, &index, 1), 0);
}

// ---- summary

std::string summary(NODRANetwork* net) {
    // Asks for the length first, as a host would. The length includes the null, which is cut off
    // at the end.
    size_t length = 0;
    EXPECT_EQ(nodraGetSummaryLength(net, &length), 0);
    std::string text(length, '\0');
    EXPECT_EQ(nodraSummary(net, &text[0], length), 0);
    // The text has to fill the reported length exactly: a null in the middle or unused room at the
    // end would break the equality.
    EXPECT_EQ(std::strlen(text.c_str()) + 1, length);
    text.resize(length - 1);
    return text;
}

TEST(NetworkApiSummary, LengthProfileAndMemorySections) {
    Network net(kAdd);
    // Taken before any run and with both switches off, so it lists the layers but neither times
    // nor memory.
    const std::string plain = summary(net);
    EXPECT_NE(plain.find("====LayerInfo===="), std::string::npos);
    EXPECT_NE(plain.find("TestAdd"), std::string::npos);
    EXPECT_EQ(plain.find("InferTime"), std::string::npos);
    EXPECT_EQ(plain.find("====Memory"), std::string::npos);

    size_t length = 0;
    ASSERT_EQ(nodraGetSummaryLength(net, &length), 0);
    std::string small(length, '\0');
    EXPECT_EQ(nodraSummary(net, &small[0], length - 1), -5);

    // Unlike the memory mode, profiling and memory printing can be switched on after the graph is
    // built. The run that follows supplies the times.
    ASSERT_EQ(nodraSetProfileMode(net, 1), 0);
    ASSERT_EQ(nodraEnablePrintMemoryUsage(net, 1), 0);
    std::vector<float> src(12), dest(12);
    ASSERT_EQ(nodraPredict(net, dest.data(), 12, src.data(), 12), 0);
    const std::string profiled = summary(net);
    EXPECT_NE(profiled.find("InferTime(Average)[us]"), std::string::npos);
    EXPECT_NE(profiled.find("====Profile(Summary)===="), std::string::npos);
    EXPECT_NE(profiled.find("====Memory(Blob only)===="), std::string::npos);

    Network fresh;
    // Without a graph there is nothing to sum up, so even the length is refused with -7.
    EXPECT_EQ(nodraGetSummaryLength(fresh, &length), -7);
    // Profiling asked for before the graph exists applies once it is built.
    ASSERT_EQ(nodraSetProfileMode(fresh, 1), 0);
    ASSERT_EQ(nodraOpenWeightFileA(fresh, kAdd.c_str()), 0);
    EXPECT_TRUE(fresh->graph->getProfiler());
}

// ---- settings

TEST(NetworkApiSettings, MemoryModeTable) {
    // The mode is a set of bits: 1 releases constants, 4 reuses between stages, 8 reuses in place
    // and 16 goes through the cache file. Bit 2 releases initializers and brings the release of
    // constants with it, so row 2 has two marks. 31 sets all five bits.
    struct Row {
        unsigned mode;
        uint8_t releaseConstant, releaseInitializer, interstage, inPlace, mapThroughCache;
    } rows[] = {
        {0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0},  {4, 0, 0, 1, 0, 0},
        {8, 0, 0, 0, 1, 0}, {16, 0, 0, 0, 0, 1}, {31, 1, 1, 1, 1, 1},
    };
    // Bit 16 writes a weight cache file: into a directory of this test's own.
    const nodra::test::TempDir cache("nodra_memory_mode");
    // The path is set without a network, so it holds for the whole process. It is reset with null
    // after the loop, while the directory still exists.
    ASSERT_EQ(nodraSetTemporaryCachePathA(cache.path().c_str()), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        Network net;
        ASSERT_EQ(nodraSetMemoryMode(net, row.mode), 0);
        // Read before the open: the setting goes straight into the network's parameters and does
        // not wait for a graph.
        const nodra::core::GraphParameter& p = *net->parameter;
        EXPECT_EQ(p.releaseConstantInputs, row.releaseConstant);
        EXPECT_EQ(p.releaseInitializerInputs, row.releaseInitializer);
        EXPECT_EQ(p.reuseInterstage, row.interstage);
        EXPECT_EQ(p.reuseInPlace, row.inPlace);
        EXPECT_EQ(p.mapWeightsThroughCache, row.mapThroughCache);
        ASSERT_EQ(nodraOpenWeightFileA(net, kAdd.c_str()), 0) << net.detail();
        // Graph and network share one parameter object, so the values checked above are the ones
        // the graph works with.
        EXPECT_EQ(net->graph->getParameter().get(), net->parameter.get());
        // The graph keeps a blob optimizer exactly when blob reuse was asked for.
        EXPECT_EQ(net->graph->getBlobOptimizer() != nullptr, (row.mode & 12) != 0);
    }
    ASSERT_EQ(nodraSetTemporaryCachePathA(nullptr), 0);
    Network net;
    // 32 is the first bit past the five known ones. An unknown bit is refused, not ignored.
    EXPECT_EQ(nodraSetMemoryMode(net, 32), -1);
    // Never set: 1 | 4 on the CPU.
    Network unset(kAdd);
    const nodra::core::GraphParameter& p = *unset->parameter;
    EXPECT_EQ(p.releaseConstantInputs, 1);
    EXPECT_EQ(p.releaseInitializerInputs, 0);
    EXPECT_EQ(p.reuseInterstage, 1);
    EXPECT_EQ(p.reuseInPlace, 0);
    EXPECT_EQ(p.mapWeightsThroughCache, 0);
    EXPECT_NE(unset->graph->getBlobOptimizer(), nullptr);
}

// x -> Neg -> a -> Abs -> b; Add(a, b) -> c -> Neg -> y; o = Abs(x) is a graph output
// that Add(o, y) -> z reads after it. In the default mode a, b and c give up their
// data once their last reader has run, and not earlier (y and z hold the right
// values); the outputs stay readable. An inner blob the host reads or looks up by
// name keeps its data from the next run on, also where the planner shares buffers
// (modes 9 and 13, which plan from the third run: a plan made before the mark is
// dropped). Mode 1 keeps every blob.
TEST(NetworkApiSettings, DefaultModeReleasesInnerBlobsAfterTheirLastReader) {
    using nodra::test::onnxFloatTensorInfo;
    using nodra::test::onnxNode;
    using nodra::test::ProtoBytes;
    // Builds the model message by hand. In the ONNX graph message, field 1 holds the nodes, 2 the
    // name, 11 the inputs and 12 the outputs; a, b and c are not listed under 12, which makes them
    // inner blobs.
    ProtoBytes graph;
    graph.message(1, onnxNode("Neg", {"x"}, "a"))
        .message(1, onnxNode("Abs", {"a"}, "b"))
        .message(1, onnxNode("Add", {"a", "b"}, "c"))
        .message(1, onnxNode("Abs", {"x"}, "o"))
        .message(1, onnxNode("Neg", {"c"}, "y"))
        .message(1, onnxNode("Add", {"o", "y"}, "z"))
        .bytes(2, "release")
        .message(11, onnxFloatTensorInfo("x", {4}))
        .message(12, onnxFloatTensorInfo("o", {4}))
        .message(12, onnxFloatTensorInfo("y", {4}))
        .message(12, onnxFloatTensorInfo("z", {4}));
    const std::string model = nodra::test::onnxModelBytes(graph, 13);
    const std::vector<float> x = {-2, -0.5f, 1, 3};
    // For the first value, x = -2: a = 2, b = 2, c = a + b = 4. For the third, x = 1: a = -1, b =
    // 1, c = 0. A buffer released or reused too early would change these sums.
    const std::vector<float> a = {2, 0.5f, -1, -3}, b = {2, 0.5f, 1, 3}, c = {4, 1, 0, 0};
    // Continues the same columns: with c = 4, y = -4, o = |-2| = 2 and z = o + y = -2.
    const std::vector<float> y = {-4, -1, 0, 0}, o = {2, 0.5f, 1, 3}, z = {-2, -0.5f, 1, 3};

    // -1 means that the mode is never set, which gives the default, 5 or 1 | 4. 9 is 1 | 8 and 13
    // is 1 | 4 | 8, so every mode but 1 has a reuse bit.
    for (const int mode : {-1, 1, 9, 13}) {
        SCOPED_TRACE(mode);
        const bool keep = mode == 1;
        Network net;
        // Keeps the layers apart as the nodes are written, so that a, b and c remain blobs of
        // their own. It has to come before the open, since a built network refuses it.
        ASSERT_EQ(nodraDisableLayerFusion(net), 0);
        if (mode >= 0) {
            ASSERT_EQ(nodraSetMemoryMode(net, static_cast<unsigned>(mode)), 0);
        }
        ASSERT_EQ(nodraOpenWeightMem(net, model.data(), model.size()), 0) << net.detail();
        // The indices by enumeration: a lookup by name would keep the blob.
        std::map<std::string, unsigned> index;
        unsigned count = 0;
        ASSERT_EQ(nodraGetBlobCount(net, &count), 0);
        for (unsigned i = 0; i < count; ++i) {
            char name[16] = {};
            ASSERT_EQ(nodraFindBlobNameByIndex(net, name, sizeof name, i), 0);
            // emplace keeps the first index when a name appears more than once in the table.
            index.emplace(name, i);
        }
        // Returns the status alone and drops the values. The call is not neutral: asking for a
        // blob, even without success, marks it to be kept from the next run on.
        auto status = [&](const char* name) {
            std::vector<float> values(4);
            return nodraGetBlobData(net, values.data(), 4, index.at(name));
        };
        for (int run = 1; run <= 5; ++run) {
            SCOPED_TRACE(run);
            ASSERT_EQ(nodraSetInputBlobData(net, x.data(), 4, index.at("x")), 0);
            ASSERT_EQ(nodraUpdate(net), 0) << net.detail();
            EXPECT_EQ(blobData(net, index.at("o"), 4), o);
            EXPECT_EQ(blobData(net, index.at("y"), 4), y);
            EXPECT_EQ(blobData(net, index.at("z"), 4), z);
            EXPECT_EQ(blobData(net, index.at("x"), 4), x);
            // a is read in every run, b looked up by name after the third (planned)
            // run, c read only after the last: the default releases a in run 1 and c
            // in all.
            const int removed = keep ? 0 : -19;
            // In run 1 the data of a is already gone, but this very request marks it, so from run
            // 2 on the same call succeeds. Mode 1 gives 0 from the start.
            EXPECT_EQ(status("a"), run == 1 ? removed : 0);
            if (run > 1) {
                EXPECT_EQ(blobData(net, index.at("a"), 4), a);
            }
            if (run == 3) {
                unsigned found = 0;
                // Only looks the name up and reads nothing, so the lookup alone has to make b
                // readable from run 4 on.
                ASSERT_EQ(nodraFindBlobIndexByName(net, &found, "b"), 0);
            } else if (run > 3) {
                EXPECT_EQ(blobData(net, index.at("b"), 4), b);
            }
            if (keep) {
                // Limited to mode 1: in the other modes a read here would mark c and spoil the
                // check after the loop.
                EXPECT_EQ(blobData(net, index.at("c"), 4), c);
            }
        }
        // The first request for c in the releasing modes. Five runs without anyone asking for it
        // have kept nothing.
        EXPECT_EQ(status("c"), keep ? 0 : -19);
    }
}

TEST(NetworkApiSettings, FusionSwitchAndForceCpuPrefix) {
    {
        Network net;
        ASSERT_EQ(nodraDisableLayerFusion(net), 0);
        ASSERT_EQ(nodraOpenWeightFileA(net, kChain.c_str()), 0);
        EXPECT_EQ(net->graph->getParameter()->fusion, 0);
        // One layer for each of the two nodes, so nothing was joined. For the network opened
        // without the switch, only the flag is checked, which is 1 by default.
        EXPECT_EQ(net->graph->getLayerManager().layers().size(), 2u);
        Network fused(kChain);
        EXPECT_EQ(fused->graph->getParameter()->fusion, 1);
    }

    // Finds the layer by name and reads its CPU mark. A layer that is not a DNNLayerBase counts as
    // not forced. A name that matches no layer records a failure, so an expected false cannot pass
    // just because the layer is absent.
    auto forced = [](NODRANetwork* net, const std::string& name) {
        for (const auto& layer : net->graph->getLayerManager().layers()) {
            if (layer->getName() == name) {
                auto* dnn = dynamic_cast<nodra::core::DNNLayerBase*>(layer.get());
                return dnn && dnn->isForceCpu();
            }
        }
        ADD_FAILURE() << "no layer " << name;
        return false;
    };
    Network before;
    // Layers are named after their first output: "h" and "y".
    ASSERT_EQ(nodraSetForceCpuExecutionLayersFwdMatching(before, "h"), 0);
    // Without a graph the prefix is only stored; the open below applies it to the layers as they
    // are built.
    EXPECT_EQ(before->parameter->text, "h");
    ASSERT_EQ(nodraOpenWeightFileA(before, kChain.c_str()), 0);
    EXPECT_TRUE(forced(before, "h"));
    EXPECT_FALSE(forced(before, "y"));

    // On a built graph the prefix takes effect at once, with no new open.
    ASSERT_EQ(nodraSetForceCpuExecutionLayersFwdMatching(before, "y"), 0);
    EXPECT_TRUE(forced(before, "y"));
    EXPECT_EQ(nodraSetForceCpuExecutionLayersFwdMatching(before, nullptr), -1);

    ASSERT_EQ(nodraSetDnnPreloadFlag(before, 1), 0);
    // Here the flag is read from the instance behind the network, not from the parameters that
    // hold the other settings.
    EXPECT_EQ(before->instance->getDnnPreloadFlag(), 1);
}

}  // namespace
}  // namespace network_api_test
