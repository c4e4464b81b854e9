// Concurrent calls on one network handle: the handle serialises them, so every
// nodraPredict returns 0 with the bytes a single thread gets for the same input, and
// readers running beside the predictions see one complete result. Separate handles
// run side by side with the same results. Registered under ThreadSanitizer as well
// (network_concurrency_tsan.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nodra/nodra.h"

namespace network_concurrency_test {
namespace {

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 200;
const std::string kModel = std::string(NODRA_SOURCE_DIR) + "/examples/models/tiny_net.onnx";

struct Network {
    NODRANetwork* net = nullptr;
    Network() {
        EXPECT_EQ(nodraCreate(&net, -1, 2), NODRA_STATUS_SUCCESS);
        EXPECT_EQ(nodraOpenWeightFileA(net, kModel.c_str()), NODRA_STATUS_SUCCESS)
            << nodraGetErrorDetail(net);
    }
    ~Network() { nodraDestroy(net); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
};

unsigned elementCount(const std::vector<unsigned>& dims) {
    unsigned count = 1;
    for (unsigned d : dims) count *= d;
    return count;
}

std::vector<unsigned> shapeOf(NODRANetwork* net, bool input) {
    unsigned rank = 0;
    EXPECT_EQ(input ? nodraGetInputDim(net, &rank) : nodraGetOutputDim(net, &rank), 0);
    std::vector<unsigned> dims(rank);
    EXPECT_EQ(input ? nodraGetInputShapeND(net, dims.data(), rank)
                    : nodraGetOutputShapeND(net, dims.data(), rank),
              0);
    return dims;
}

// One distinct input per thread, and what one thread alone predicts for it.
struct Expectations {
    unsigned inputCount = 0, outputCount = 0;
    std::vector<std::vector<float>> inputs, outputs;
};

Expectations singleThreaded() {
    Network network;
    Expectations e;
    e.inputCount = elementCount(shapeOf(network.net, true));
    e.outputCount = elementCount(shapeOf(network.net, false));
    for (int t = 0; t < kThreads; ++t) {
        std::vector<float> input(e.inputCount);
        for (unsigned i = 0; i < e.inputCount; ++i)
            input[i] = static_cast<float>((i * (7u + 4u * t)) % 97u) / 97.0f - 0.5f;
        std::vector<float> output(e.outputCount);
        EXPECT_EQ(nodraPredict(network.net, output.data(), e.outputCount, input.data(),
                               e.inputCount),
                  0);
        e.inputs.push_back(std::move(input));
        e.outputs.push_back(std::move(output));
    }
    // The inputs must lead to distinct outputs, or a mixed-up call would go unseen.
    for (int t = 1; t < kThreads; ++t)
        EXPECT_NE(std::memcmp(e.outputs[0].data(), e.outputs[t].data(), e.outputCount * 4), 0);
    return e;
}

// kThreads threads, each predicting kCallsPerThread times on `handles[t]`; answers
// the number of calls that failed or gave other bytes than expected.
int predictEverywhere(const Expectations& e, const std::vector<NODRANetwork*>& handles) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> output(e.outputCount);
            for (int c = 0; c < kCallsPerThread; ++c) {
                std::fill(output.begin(), output.end(), -1.0f);
                const int status = nodraPredict(handles[t], output.data(), e.outputCount,
                                                e.inputs[t].data(), e.inputCount);
                if (status != 0 ||
                    std::memcmp(output.data(), e.outputs[t].data(), e.outputCount * 4) != 0)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return wrong.load();
}

TEST(NetworkConcurrency, OneHandleSerialisesPredictions) {
    const Expectations e = singleThreaded();
    Network shared;
    EXPECT_EQ(predictEverywhere(e, std::vector<NODRANetwork*>(kThreads, shared.net)), 0);
}

TEST(NetworkConcurrency, SeparateHandlesRunSideBySide) {
    const Expectations e = singleThreaded();
    std::vector<Network> networks(kThreads);
    std::vector<NODRANetwork*> handles;
    for (const Network& network : networks) handles.push_back(network.net);
    EXPECT_EQ(predictEverywhere(e, handles), 0);
}

// Readers of the same handle (output data, shapes, summary, call log length)
// run between the predictions; each sees the output of one complete prediction.
TEST(NetworkConcurrency, ReadersBesideThePredictionsSeeWholeResults) {
    const Expectations e = singleThreaded();
    Network shared;
    ASSERT_EQ(nodraEnableDebugLog(shared.net, 1), 0);
    unsigned outputBlob = 0;
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(shared.net, &outputBlob, 0), 0);
    std::vector<float> first(e.outputCount);
    ASSERT_EQ(nodraPredict(shared.net, first.data(), e.outputCount, e.inputs[0].data(),
                           e.inputCount),
              0);

    std::atomic<bool> done{false};
    std::atomic<int> wrongReads{0};
    std::thread reader([&] {
        std::vector<float> output(e.outputCount);
        std::vector<char> text(1 << 16);
        while (!done.load()) {
            if (nodraGetBlobData(shared.net, output.data(), e.outputCount, outputBlob) != 0) {
                ++wrongReads;
                continue;
            }
            bool known = false;
            for (const std::vector<float>& expected : e.outputs)
                known = known ||
                        std::memcmp(output.data(), expected.data(), e.outputCount * 4) == 0;
            if (!known) ++wrongReads;
            unsigned dims[8];
            if (nodraGetOutputShapeND(shared.net, dims, 8) != 0) ++wrongReads;
            if (nodraSummary(shared.net, text.data(), text.size()) != 0) ++wrongReads;
            size_t length = 0;
            if (nodraGetDebugLogLength(shared.net, &length) != 0) ++wrongReads;
        }
    });
    EXPECT_EQ(predictEverywhere(e, std::vector<NODRANetwork*>(kThreads, shared.net)), 0);
    done = true;
    reader.join();
    EXPECT_EQ(wrongReads.load(), 0);
}

// Copies between two networks in both directions at once hold both handles' locks
// without deadlocking.
TEST(NetworkConcurrency, CrossCopiesBetweenTwoHandles) {
    Network a, b;
    unsigned inputA = 0, inputB = 0;
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(a.net, &inputA, 0), 0);
    ASSERT_EQ(nodraGetBlobIndexByInputIndex(b.net, &inputB, 0), 0);
    const std::vector<float> values(elementCount(shapeOf(a.net, true)), 0.25f);
    const unsigned size = static_cast<unsigned>(values.size());
    ASSERT_EQ(nodraSetInputBlobData(a.net, values.data(), size, inputA), 0);
    ASSERT_EQ(nodraSetInputBlobData(b.net, values.data(), size, inputB), 0);
    std::atomic<int> failures{0};
    std::thread aToB([&] {
        for (int c = 0; c < kCallsPerThread; ++c)
            if (nodraCopyBlobData(b.net, inputB, a.net, inputA) != 0) ++failures;
    });
    std::thread bToA([&] {
        for (int c = 0; c < kCallsPerThread; ++c)
            if (nodraCopyBlobData(a.net, inputA, b.net, inputB) != 0) ++failures;
    });
    aToB.join();
    bToA.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace network_concurrency_test
