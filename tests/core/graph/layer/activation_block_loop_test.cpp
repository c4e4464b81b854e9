/*
 * Runs ActivationBlockLoop over float buffers with a kernel that records its calls, then checks
 * results, block sizes, threads, ranges and refusals. A loop gets its src, dst and activation
 * fields first and is then started with run(pool, count), or called with an element range from
 * parallelFor. The kernel changes values in place, so its records show where a block lay and what
 * it held beforehand. The tests read those records without the lock, which works because the run
 * has already returned.
 */
#include "core/graph/layer/activation_block_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace activation_block_loop_test {

using nodra::core::ActivationBlockLoop;
using nodra::core::simd::ActivationNormal;
using nodra::util::ThreadPool;
using namespace nodra::util::exceptions;

namespace {

// Applying it twice gives another value than applying it once (4 becomes 1, then -1.25), so an
// element handed to the kernel twice shows in the output.
float testFunction(float x) { return x * 0.75f - 2.0f; }

// A plain kernel that checks what the loop hands it and records every block.
class RecordingKernel : public ActivationNormal {
public:
    struct Block {
        float firstValue;  // the input value of the block's first element
        int32_t count;
        const float* data;  // where the kernel worked
        std::thread::id thread;
    };

    int32_t getDatatype() const override { return 1; }

    // The record is made before the values change, because firstValue must be the input value that
    // a test later sorts by. Pool threads share one kernel, hence the mutex around the vector and
    // the atomic flag.
    void apply(float* data, int32_t count) const override {
        if (count < 1 || count > 1024) badCount = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back({data[0], count, data, std::this_thread::get_id()});
        }
        for (int32_t i = 0; i < count; ++i) data[i] = testFunction(data[i]);
    }

    // The recorder's fields are mutable because apply is const in the interface it overrides.
    mutable std::atomic<bool> badCount{false};
    mutable std::mutex mutex;
    mutable std::vector<Block> blocks;
};

std::unique_ptr<ThreadPool> makePool(uint32_t threads) {
    auto pool = std::make_unique<ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

// Bytes with guard space around a region that starts `offset` bytes past a
// 64-byte boundary.
struct Region {
    static constexpr size_t kGuard = 256;
    Region(size_t bytes, size_t offset) : storage(bytes + 2 * kGuard + 64, 0xA5) {
        auto base = reinterpret_cast<uintptr_t>(storage.data()) + kGuard;
        // Rounds up to a multiple of 64, then adds the offset: 1256 becomes 1280, and with offset
        // 4 the region starts at 1284.
        base = (base + 63) / 64 * 64 + offset;
        data = reinterpret_cast<uint8_t*>(base);
        size = bytes;
    }
    // Looks at 128 bytes on each side, half of kGuard. The other half and the 64 spare bytes
    // absorb the rounding (up to 63) and the offset, so the upper guard still ends inside storage
    // for the offsets used here, 12 at most.
    bool guardsIntact() const {
        const uint8_t* lo = data - kGuard / 2;
        const uint8_t* end = data;
        const uint8_t* hi = data + size;
        return std::all_of(lo, end, [](uint8_t b) { return b == 0xA5; }) &&
               std::all_of(hi, hi + kGuard / 2, [](uint8_t b) { return b == 0xA5; });
    }
    // data points into this vector, so a copied Region would still point at the source's bytes;
    // the in-place case therefore binds a reference.
    std::vector<uint8_t> storage;
    uint8_t* data;
    size_t size;
};

}  // namespace

TEST(ActivationBlockLoop, MatchesSerialReferenceInAndOutOfPlace) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    for (uint32_t threads : {1u, 4u}) {
        auto pool = makePool(threads);
        // 1025 is one past a 1024 block and 8193 one past the 8192 grain. For 0 the kernel must
        // not be called at all, since a block of no elements would set badCount.
        for (int32_t count : {0, 1, 1025, 8193, 100000}) {
            for (bool inPlace : {false, true}) {
                // Offset 4 is aligned for a float but not for wider vectors, and offset 1 not even
                // for a float. The separate output lies 8 bytes further on (12 or 9), so the two
                // buffers differ in alignment.
                for (size_t offset : {size_t{4}, size_t{1}}) {
                    SCOPED_TRACE(testing::Message() << "threads " << threads << " count " << count
                                                    << (inPlace ? " in place" : " separate")
                                                    << " offset " << offset);
                    std::vector<float> input(count);
                    for (auto& v : input) v = dist(rng);
                    const size_t bytes = input.size() * sizeof(float);
                    Region src(bytes, offset);
                    Region separate(bytes, offset + 8);
                    Region& dst = inPlace ? src : separate;
                    // An empty vector may return a null data(), which memcpy must not be given
                    // even for zero bytes.
                    if (count > 0) std::memcpy(src.data, input.data(), bytes);

                    auto kernel = std::make_shared<RecordingKernel>();
                    ActivationBlockLoop loop;
                    loop.src = src.data;
                    loop.dst = dst.data;
                    loop.activation = kernel;
                    loop.run(*pool, count);

                    std::vector<float> output(count);
                    if (count > 0) std::memcpy(output.data(), dst.data, bytes);
                    for (int32_t i = 0; i < count; ++i) {
                        ASSERT_EQ(output[i], testFunction(input[i])) << "element " << i;
                    }
                    EXPECT_TRUE(dst.guardsIntact());
                    if (!inPlace) {
                        std::vector<float> kept(count);
                        if (count > 0) std::memcpy(kept.data(), src.data, bytes);
                        EXPECT_EQ(kept, input) << "input changed";
                    }
                    // In place on the destination, whatever its alignment.
                    for (const auto& b : kernel->blocks) {
                        const auto* first = reinterpret_cast<const uint8_t*>(b.data);
                        EXPECT_TRUE(first >= dst.data &&
                                    first + b.count * sizeof(float) <= dst.data + bytes);
                    }
                    EXPECT_FALSE(kernel->badCount);
                    int64_t seen = 0;
                    for (const auto& b : kernel->blocks) seen += b.count;
                    // Every output element was compared above, so none was missed; a total equal
                    // to count then leaves no room for a repeated one.
                    EXPECT_EQ(seen, count);
                }
            }
        }
    }
}

TEST(ActivationBlockLoop, SmallCountsRunOnTheCallerInWholeBlocks) {
    auto pool = makePool(4);
    const struct {
        int32_t count;
        // The sizes are compared in recorded order without sorting, because one thread must have
        // made all the calls. 8192 is exactly one grain, so even a pool of four leaves it to the
        // caller.
        std::vector<int32_t> blocks;
    } cases[] = {{1, {1}}, {1025, {1024, 1}}, {8192, std::vector<int32_t>(8, 1024)}};
    for (const auto& c : cases) {
        std::vector<float> data(c.count, 1.0f);
        auto kernel = std::make_shared<RecordingKernel>();
        ActivationBlockLoop loop;
        loop.src = reinterpret_cast<const uint8_t*>(data.data());
        loop.dst = reinterpret_cast<uint8_t*>(data.data());
        loop.activation = kernel;
        loop.run(*pool, c.count);
        std::vector<int32_t> sizes;
        for (const auto& b : kernel->blocks) {
            sizes.push_back(b.count);
            EXPECT_EQ(b.thread, std::this_thread::get_id());
        }
        EXPECT_EQ(sizes, c.blocks) << "count " << c.count;
    }
}

TEST(ActivationBlockLoop, HundredThousandFloatsOnFourThreads) {
    constexpr int32_t kCount = 100000;
    auto pool = makePool(4);
    std::vector<float> data(kCount);
    // Each element holds its own index, so firstValue tells where a block began. Floats hold
    // integers exactly up to 2^24, far above 100000.
    for (int32_t i = 0; i < kCount; ++i) data[i] = static_cast<float>(i);
    auto kernel = std::make_shared<RecordingKernel>();
    ActivationBlockLoop loop;
    loop.src = reinterpret_cast<const uint8_t*>(data.data());
    loop.dst = reinterpret_cast<uint8_t*>(data.data());
    loop.activation = kernel;
    ASSERT_EQ(loop.grain(), 8192);

    // The ranges the loop is called with.
    std::mutex m;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    nodra::util::parallelFor(*pool, 0, kCount, loop.grain(), [&](int32_t first, int32_t last) {
        {
            // The lock covers only the list and is released before the loop is called, so the
            // ranges can still run side by side.
            std::lock_guard<std::mutex> lock(m);
            ranges.emplace_back(first, last);
        }
        loop(first, last);
    });
    std::sort(ranges.begin(), ranges.end());
    // A full range is four grains, 4 * 8192 = 32768; the last one takes the remaining 100000 -
    // 98304 = 1696 elements.
    const std::vector<std::pair<int32_t, int32_t>> expect = {
        {0, 32768}, {32768, 65536}, {65536, 98304}, {98304, 100000}};
    EXPECT_EQ(ranges, expect);

    // Blocks of 1024 from the start of each range; only the last range ends in
    // a short block.
    auto blocks = kernel->blocks;
    std::sort(blocks.begin(), blocks.end(),
              [](const auto& a, const auto& b) { return a.firstValue < b.firstValue; });
    // The three full ranges give 96 blocks and 1696 = 1024 + 672 gives two more. The last starts
    // at 97 * 1024 = 99328.
    ASSERT_EQ(blocks.size(), 98u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].firstValue, static_cast<float>(i * 1024));
        EXPECT_EQ(blocks[i].count, i + 1 < blocks.size() ? 1024 : 672);
    }
}

TEST(ActivationBlockLoop, RefusesWhatItCannotProcess) {
    auto pool = makePool(2);
    std::vector<float> data(64, 1.0f);
    auto bytes = reinterpret_cast<uint8_t*>(data.data());
    struct Case {
        const char* name;
        int64_t count;
        std::function<void(ActivationBlockLoop&)> change;
        int32_t status;
    };
    // Each row spoils one thing in a setup that otherwise works. 2^31 is one above the largest
    // int32_t, and with only 64 floats behind it that row must be refused before memory is
    // touched. In the overlap row 32 floats would be read from bytes 0-127 and written to 4-131,
    // inside the buffer but neither in place nor separate.
    const Case cases[] = {
        {"2^31 elements", int64_t{1} << 31, [](ActivationBlockLoop&) {}, -1},
        {"negative count", -1, [](ActivationBlockLoop&) {}, -1},
        {"half-size elements", 32, [](ActivationBlockLoop& l) { l.elementSize = 2; }, -128},
        {"zero-size elements", 32, [](ActivationBlockLoop& l) { l.elementSize = 0; }, -128},
        {"no kernel", 32, [](ActivationBlockLoop& l) { l.activation.reset(); }, -128},
        {"no output", 32, [](ActivationBlockLoop& l) { l.dst = nullptr; }, -128},
        {"partial overlap", 32, [&](ActivationBlockLoop& l) { l.dst = bytes + 4; }, -128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kernel = std::make_shared<RecordingKernel>();
        ActivationBlockLoop loop;
        loop.src = bytes;
        loop.dst = bytes;
        loop.activation = kernel;
        c.change(loop);
        try {
            loop.run(*pool, c.count);
            ADD_FAILURE() << "accepted";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), c.status) << e.text();
        }
        EXPECT_TRUE(kernel->blocks.empty());
    }
    // The rows share this buffer, so one check at the end shows that no refused call wrote to it.
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](float v) { return v == 1.0f; }));
}

}  // namespace activation_block_loop_test
