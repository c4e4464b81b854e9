// The live-handle registry under concurrency: threads create, use and destroy their
// own networks while others pass foreign pointers and ask to finalize; several
// threads destroying the same handles free each one exactly once. Registered under
// ThreadSanitizer as well (handle_registry_tsan.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nodra/nodra.h"

namespace handle_registry_test {
namespace {

constexpr int kThreads = 4;
const std::string kModel = std::string(NODRA_SOURCE_DIR) + "/examples/models/tiny_net.onnx";

// Runs body(t) on kThreads threads at once and joins them.
template <class Body>
void onThreads(Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

// Each thread makes, uses and destroys networks of its own; a destroyed address may
// be handed to another thread's new network at once, so no thread touches a handle
// after destroying it. Beside them, calls with pointers that never were networks
// answer -1, and finalize answers 0 or -7 (a network exists) without disturbing them.
TEST(HandleRegistry, ConcurrentCreateCallDestroy) {
    constexpr int kRounds = 12;
    std::atomic<int> wrong{0};
    std::atomic<bool> running{true};
    std::thread outsider([&] {
        int notANetwork = 0;
        auto* foreign = reinterpret_cast<NODRANetwork*>(&notANetwork);
        unsigned rank = 0;
        while (running.load()) {
            if (nodraGetInputDim(foreign, &rank) != -1) ++wrong;
            if (nodraDestroy(foreign) != -1) ++wrong;
            const int finalized = nodraFinalize();
            if (finalized != 0 && finalized != -7) ++wrong;
            std::this_thread::yield();
        }
    });
    onThreads([&](int) {
        for (int round = 0; round < kRounds; ++round) {
            NODRANetwork* net = nullptr;
            if (nodraCreate(&net, -1, 1) != 0 || net == nullptr) {
                ++wrong;
                continue;
            }
            unsigned rank = 0;
            if (round % 3 == 0) {
                // A bare handle: no model yet.
                if (nodraGetInputDim(net, &rank) != -7) ++wrong;
            } else {
                if (nodraOpenWeightFileA(net, kModel.c_str()) != 0) ++wrong;
                if (nodraGetInputDim(net, &rank) != 0 || rank == 0) ++wrong;
            }
            if (nodraDestroy(net) != 0) ++wrong;
        }
    });
    running = false;
    outsider.join();
    EXPECT_EQ(wrong.load(), 0);
}

// With no network made meanwhile (so no address is reused), every thread destroys
// every handle, each in its own order: exactly one destroy of each handle answers 0
// and the others -1, and a call after all of them answers -1.
TEST(HandleRegistry, RacingDestroysFreeEachHandleOnce) {
    constexpr int kHandles = 32;
    std::vector<NODRANetwork*> handles(kHandles, nullptr);
    for (NODRANetwork*& net : handles) ASSERT_EQ(nodraCreate(&net, -1, 1), 0);
    std::vector<std::atomic<int>> freed(kHandles);
    std::atomic<int> wrong{0};
    onThreads([&](int t) {
        for (int i = 0; i < kHandles; ++i) {
            const int h = (i * (2 * t + 1) + 7 * t) % kHandles;  // a permutation per thread
            const int status = nodraDestroy(handles[h]);
            if (status == 0) {
                ++freed[h];
            } else if (status != -1) {
                ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (int h = 0; h < kHandles; ++h) EXPECT_EQ(freed[h].load(), 1) << "handle " << h;
    unsigned rank = 0;
    for (NODRANetwork* net : handles) EXPECT_EQ(nodraGetInputDim(net, &rank), -1);
}

}  // namespace
}  // namespace handle_registry_test
