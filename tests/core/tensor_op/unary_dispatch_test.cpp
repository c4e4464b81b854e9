// The walk of the unary element operations: flat and strided paths, broadcasting,
// the parallel split and its independence of the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/simd/unary_ops.h"
#include "core/tensor_op/unary_dispatch.h"
#include "util/exceptions.h"

namespace unary_dispatch_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::tensor_op::dispatchElementwiseUnary;
using nodra::core::tensor_op::kUnaryParallelGrain;
using nodra::core::tensor_op::runUnaryRange;
namespace ops = nodra::core::simd::unary;

// A marker operation: 2x + 1, so every output tells which input it read.
struct TwicePlusOne {
    // Checks which input element each output gets, and how a run is cut into ranges for threads.
    // The dispatch tests apply an operation to input of known content and compare with a reference
    // computed one element at a time, over the flat and the strided path and for several thread
    // counts. The range tests skip the element work: they hand runUnaryRange a RangeRecorder, or a
    // task that throws, and look at the ranges or the exception that comes back.
    float operator()(float x) const { return 2.0f * x + 1.0f; }
};

std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

// Output element at `index` of `out`, taken from the input under right-aligned
// broadcasting.
float broadcastReference(const std::vector<float>& in, const Shape& inShape, const Shape& outShape,
                         uint64_t index) {
    const uint32_t rank = outShape.rank();
    const uint32_t offset = rank - inShape.rank();
    uint64_t inIndex = 0;
    uint64_t rest = index;
    // Peels coordinates off the flat index from the innermost axis outwards. For {4, 1} seen as
    // {4, 5}, index 13 gives column 3, which is ignored, then row 2, so input 2 is read.
    for (uint32_t k = rank; k-- > 0;) {
        const uint64_t coordinate = rest % outShape.dim(k);
        rest /= outShape.dim(k);
        // Leading output axes the input lacks and input axes of size 1 add nothing. The rank test
        // comes first because k - offset would wrap for those leading axes.
        if (k >= offset && inShape.dim(k - offset) != 1) {
            inIndex += coordinate * inShape.stride(k - offset);
        }
    }
    return TwicePlusOne()(in[inIndex]);
}

TEST(UnaryDispatch, ScalarOutputComputesOneElement) {
    std::vector<float> out(2, -7.0f);
    const std::vector<float> in = {3.0f, 5.0f};
    dispatchElementwiseUnary(out.data(), in.data(), nullptr, Shape::makeScalar(), Shape(2),
                             Shape::makeEmpty(), true, {}, TwicePlusOne());
    // 2 * 3 + 1 = 7 from the first input; the second output lies beyond the scalar and stays as it
    // was.
    EXPECT_EQ(out, (std::vector<float>{7.0f, -7.0f}));
}

TEST(UnaryDispatch, BroadcastAndRankChangesTakeTheStridedPath) {
    struct Case {
        Shape in;
        Shape out;
    };
    const std::vector<Case> cases = {
        {Shape(2, 3), Shape(1, 2, 3)},    // other pitch list, same elements
        {Shape(4, 1), Shape(4, 5)},       // element (i, j) reads input i
        {Shape(3, 1), Shape(2, 3, 4)},    // no axes merge
        {Shape::makeScalar(), Shape(5, 7)},
        {Shape(2, 1, 4), Shape(2, 3, 4)},
        {Shape(1, 7), Shape(3, 7)},
        {Shape(2, 3, 4), Shape(2, 3, 4)},  // the flat path
    };
    for (const Case& c : cases) {
        const uint64_t n = c.out.elementCount();
        const std::vector<float> in = iota(c.in.elementCount());
        // Inputs are 0 or more, so results are at least 1 and -1 marks an element that was not
        // written.
        std::vector<float> out(n, -1.0f);
        dispatchElementwiseUnary(out.data(), in.data(), nullptr, c.out, c.in, Shape::makeEmpty(),
                                 true, {}, TwicePlusOne());
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i], broadcastReference(in, c.in, c.out, i))
                << c.in << " -> " << c.out << " at " << i;
        }
    }
}

TEST(UnaryDispatch, ResultsDoNotDependOnTheThreadCountOrPath) {
    // Large enough to split: 3 x 65,536 + 17 elements, through both paths.
    const Shape out(3, 65553);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1e6f, 1e6f);
    std::vector<float> in(out.elementCount());
    for (float& v : in) v = value(random);
    // The NaN falls into the first 65,536 elements and the negative zero into the second. Since
    // NaN equals nothing, the comparisons below also require the cast to turn it into an ordinary
    // number.
    in[5] = std::numeric_limits<float>::quiet_NaN();
    in[70000] = -0.0f;

    std::vector<float> reference(in.size());
    // The same operation is used one element at a time, so the test pins the walk and the split,
    // not the conversion itself.
    for (size_t i = 0; i < in.size(); ++i) reference[i] = ops::Cast<float, int16_t>()(in[i]);

    for (uint32_t threads : {1u, 3u, 8u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        std::vector<float> flat(in.size(), -1.0f);
        dispatchElementwiseUnary(flat.data(), in.data(), nullptr, out, out, Shape::makeEmpty(),
                                 true, instance, ops::Cast<float, int16_t>());
        EXPECT_EQ(flat, reference) << threads << " threads, flat";
        // The same data seen as one more leading axis takes the strided path.
        std::vector<float> strided(in.size(), -1.0f);
        dispatchElementwiseUnary(strided.data(), in.data(), nullptr, Shape(1, 3, 65553), out,
                                 Shape::makeEmpty(), true, instance, ops::Cast<float, int16_t>());
        EXPECT_EQ(strided, reference) << threads << " threads, strided";
    }
}

TEST(UnaryDispatch, BroadcastSplitOverThreadsMatchesTheReference) {
    const Shape inShape(300, 1);
    // Rows of 1000 do not line up with the grain: 131,072, for instance, is row 131, column 72, so
    // a task starting there has to begin inside a row.
    const Shape outShape(300, 1000);
    const std::vector<float> in = iota(300);
    auto instance = std::make_shared<NodraInstance>(4);
    std::vector<float> out(outShape.elementCount(), -1.0f);
    dispatchElementwiseUnary(out.data(), in.data(), nullptr, outShape, inShape,
                             Shape::makeEmpty(), true, instance, TwicePlusOne());
    for (uint64_t i = 0; i < out.size(); ++i) {
        // The integer division gives the row, which is also the input value; element 131,072 must
        // be 2 * 131 + 1 = 263.
        ASSERT_EQ(out[i], 2.0f * static_cast<float>(i / 1000) + 1.0f) << i;
    }
}

// Records the ranges a run hands to its task.
struct RangeRecorder {
    // Held through shared pointers, so copies of the recorder, should the run make them, all add
    // to the one list the test reads. It also lets the const call operator append.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> ranges =
        std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
    void operator()(uint64_t begin, uint64_t end) const {
        // Ranges may arrive from several threads at once.
        std::lock_guard<std::mutex> lock(*mutex);
        ranges->emplace_back(begin, end);
    }
    std::vector<std::pair<uint64_t, uint64_t>> sorted() const {
        // Arrival order depends on scheduling, so the ranges are sorted by their start. No lock is
        // taken here: call it after the run has returned.
        auto copy = *ranges;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

TEST(UnaryDispatch, ParallelSplitGivesWholeGrainsAtMostOnePerThread) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        uint32_t threads;
        uint64_t count;
        bool parallel;
        Ranges expected;
    };
    // Up to one grain of 65,536 stays a single range, and one element more already makes a second.
    // For 8 threads, 1,000,000 / 8 = 125,000 rounds up to two grains, 131,072; for 6 threads,
    // 166,667 rounds up to three, 196,608. The last range takes what is left.
    const std::vector<Case> cases = {
        {4, 65535, true, {{0, 65535}}},
        {4, 65536, true, {{0, 65536}}},
        {4, 65537, true, {{0, 65536}, {65536, 65537}}},
        {4, 1000000, false, {{0, 1000000}}},
        {1, 1000000, true, {{0, 1000000}}},
        {8, 1000000, true,
         {{0, 131072}, {131072, 262144}, {262144, 393216}, {393216, 524288}, {524288, 655360},
          {655360, 786432}, {786432, 917504}, {917504, 1000000}}},
        {6, 1000000, true,
         {{0, 196608}, {196608, 393216}, {393216, 589824}, {589824, 786432}, {786432, 983040},
          {983040, 1000000}}},
    };
    for (const Case& c : cases) {
        auto instance = std::make_shared<NodraInstance>(c.threads);
        RangeRecorder recorder;
        runUnaryRange(c.parallel, instance, c.count, recorder);
        EXPECT_EQ(recorder.sorted(), c.expected) << c.threads << " threads, " << c.count;
    }

    // 32 threads: one task per chunk of 65,536, the last one shorter.
    auto instance = std::make_shared<NodraInstance>(32);
    RangeRecorder recorder;
    runUnaryRange(true, instance, 1000000, recorder);
    const Ranges ranges = recorder.sorted();
    // 1,000,000 holds 15 whole grains and a rest of 16,960, so 16 of the 32 threads get work.
    ASSERT_EQ(ranges.size(), 16u);
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(ranges[i],
                  std::make_pair(i * kUnaryParallelGrain, (i + 1) * kUnaryParallelGrain));
    }
    EXPECT_EQ(ranges.back(), std::make_pair(uint64_t{983040}, uint64_t{1000000}));
}

TEST(UnaryDispatch, WithoutAnInstanceTheWholeRangeRunsOnTheCaller) {
    RangeRecorder recorder;
    std::weak_ptr<NodraInstance> gone;
    {
        auto instance = std::make_shared<NodraInstance>(4);
        // The weak pointer does not keep the instance alive; it expires when the block ends. The
        // count of 300,000 is well above one grain, so it is the missing instance that keeps the
        // range whole.
        gone = instance;
    }
    runUnaryRange(true, gone, 300000, recorder);
    EXPECT_EQ(recorder.sorted(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 300000}}));
}

TEST(UnaryDispatch, AFailingTaskReachesTheCaller) {
    auto instance = std::make_shared<NodraInstance>(4);
    auto throwing = [](uint64_t begin, uint64_t) {
        // The range starting at 0 succeeds, so the exception has to come from a later one. Were
        // the count not split, nothing would throw and the failure below would be reported.
        if (begin > 0) throw nodra::util::exceptions::NodraInvalidArgument("chunk failed");
    };
    try {
        runUnaryRange(true, instance, 400000, throwing);
        ADD_FAILURE() << "no exception";
    } catch (const nodra::util::exceptions::NodraException& e) {
        // Message and status must both survive the way from the task to the caller, even though
        // several ranges may throw.
        EXPECT_EQ(e.message(), "chunk failed");
        EXPECT_EQ(e.status(), -1);
    }
}

}  // namespace
}  // namespace unary_dispatch_test
