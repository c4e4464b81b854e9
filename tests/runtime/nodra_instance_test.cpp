/*
 * Checks that an instance creates its thread pool and is its last owner, refuses 33 threads, and
 * makes the constructing thread flush denormals.
 */
#include "runtime/nodra_instance.h"
#include "util/thread_pool.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <thread>

namespace nodra_instance_test {

using nodra::NodraInstance;
using namespace nodra::util::exceptions;

TEST(NodraInstance, OwnsAPoolWithTheRequestedThreadCount) {
    // A request of 0 gives one thread per usable processor.
    const uint32_t usable = nodra::util::ThreadPool::usableProcessors();
    const struct {
        uint32_t requested;
        uint32_t expect;
    } cases[] = {{1, 1}, {4, 4}, {0, usable}};
    for (const auto& c : cases) {
        std::weak_ptr<nodra::util::ThreadPool> weak;
        {
            NodraInstance instance(c.requested);
            weak = instance.getThreadPool();
            // This strong reference must end with the block, or the pool would outlive the
            // instance.
            auto pool = weak.lock();
            ASSERT_TRUE(pool);
            EXPECT_EQ(pool->getThreadNum(), c.expect) << c.requested;
        }
        EXPECT_TRUE(weak.expired()) << "the pool outlived its instance";
    }
    EXPECT_EQ(NodraInstance().getThreadPool().lock()->getThreadNum(), 1u);
}

TEST(NodraInstance, RejectsAThreadCountAboveThirtyTwo) {
    try {
        NodraInstance instance(33);
        ADD_FAILURE() << "33 threads accepted";
    } catch (const NodraInvalidArgument& e) {
        EXPECT_EQ(e.status(), -1);
        EXPECT_STREQ(e.what(), "Unexpected thread num.");
    }
}

TEST(NodraInstance, CreatingThreadFlushesDenormals) {
    // MXCSR is per thread, so a separate thread keeps the changed mode away from other tests.
    std::thread([] {
        // Starts from the default with both modes off; flush-to-zero (0x8000) and
        // denormals-are-zero (0x40) then make it 0x9FC0.
        _mm_setcsr(0x1F80);
        NodraInstance instance(2);
        // Bits 0-5 are sticky exception flags that arithmetic may set.
        EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0x1F80u | 0x8040u);
    }).join();
}

}  // namespace nodra_instance_test
