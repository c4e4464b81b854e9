// First use of the two process-wide kernel caches from eight threads at once,
// each with its own engine instance (this file is its own process, so the caches
// start empty). Registered a second time under ThreadSanitizer
// (kernel_cache_concurrency_tsan.cmake).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/eltwise_simd_ops.h"
#include "core/tensor_op/function.h"

namespace kernel_cache_concurrency_test {

namespace top = nodra::core::tensor_op;
using nodra::NodraInstance;
using nodra::core::Shape;

namespace {

constexpr int kThreads = 8;

// Each thread fills its own element, and the main thread reads it only after the join, so no lock
// is needed. The addresses are only compared, never dereferenced, because the shared pointer they
// come from is gone at the end of its statement.
struct Seen {
    std::vector<const void*> eltwise;   // kernels of operations 0..5
    std::vector<const void*> function;  // kernels of operations 0..4
    bool valuesRight = true;
};

void useEverything(Seen& seen) {
    auto instance = std::make_shared<NodraInstance>(2);
    const Shape s(3, 5);
    const Shape row(std::vector<int32_t>{5});
    std::vector<float> a(15, 3.0f), b(5, 2.0f), out(15);
    nodra::core::Tensor t(out.data(), s, 1, instance);
    // The second operand is a row of 5 that is broadcast over the 3 rows of the first.
    const nodra::core::ConstTensor ta(a.data(), s, 1, instance), tb(b.data(), row, 1, instance);
    using Binary = void (*)(nodra::core::Tensor&, const nodra::core::ConstTensor&, const nodra::core::ConstTensor&);
    // The position is also the cache index passed to findKernel, so div has to stay before mul.
    const Binary ops[] = {&top::add, &top::sub, &top::div, &top::mul, &top::min, &top::max};
    // Results for 3 and 2 in the same order, 3 / 2 = 1.5 being the third. All are exact in float,
    // so == is enough.
    const float want[] = {5.0f, 1.0f, 1.5f, 6.0f, 2.0f, 3.0f};
    for (int op = 0; op < 6; ++op) {
        ops[op](t, ta, tb);
        for (float v : out) seen.valuesRight = seen.valuesRight && v == want[op];
        seen.eltwise.push_back(top::eltwise::SimdOps::getInstance().findKernel(op, 1).get());
    }
    using Unary = void (*)(nodra::core::Tensor&, const nodra::core::ConstTensor&);
    const Unary fns[] = {&top::exp, &top::log, &top::sqrt, &top::sin, &top::cos};
    for (int op = 0; op < 5; ++op) {
        fns[op](t, ta);
        seen.valuesRight = seen.valuesRight && std::isfinite(out[0]);
        seen.function.push_back(top::function::SimdOps::getInstance().findKernel(op, 1).get());
    }
}

TEST(KernelCaches, ConcurrentFirstUseCreatesOneKernelPerOperation) {
    // This has to run before any thread starts: an earlier use in the process would leave no first
    // use to race for.
    ASSERT_EQ(top::eltwise::SimdOps::getInstance().findKernel(0, 1), nullptr)
        << "the cache must start empty in this process";
    std::atomic<int> arrived{0};
    std::vector<Seen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread counts itself in and then spins until all eight have arrived, so that
            // their first calls overlap instead of running one after another.
            arrived.fetch_add(1);
            while (arrived.load() < kThreads) std::this_thread::yield();
            useEverything(seen[i]);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].valuesRight);
        // Had two threads each kept a kernel of their own, their lists would differ from that of
        // thread 0. Lists of nulls would also be equal, hence the null checks that follow.
        EXPECT_EQ(seen[i].eltwise, seen[0].eltwise);
        EXPECT_EQ(seen[i].function, seen[0].function);
        for (const void* k : seen[i].eltwise) EXPECT_NE(k, nullptr);
        for (const void* k : seen[i].function) EXPECT_NE(k, nullptr);
    }
}

}  // namespace
}  // namespace kernel_cache_concurrency_test
