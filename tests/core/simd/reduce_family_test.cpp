// Creation and running of reducers (this test runs once per instruction-set
// level): the operation codes, the core the cascade picks, the refusals with
// their texts, the split of the outputs over the thread pool, and a run after the
// engine instance is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/shape.h"
#include "reduce_test_support.h"
#include "support/split_probe.h"
#include "util/exceptions.h"

namespace nodra::test::reduce {
namespace reduce_family_test {
namespace {

using core::Shape;
using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsettledShape;

TEST(ReduceFamily, ValidOperations) {
    for (int32_t code = -3; code <= 14; ++code) {
        const bool valid = (code >= 0 && code <= 7) || code == 10 || code == 11;
        EXPECT_EQ(Reduce::isValidOperation(code), valid) << code;
    }
    EXPECT_FALSE(Reduce::isValidOperation(std::numeric_limits<int32_t>::min()));
    EXPECT_FALSE(Reduce::isValidOperation(std::numeric_limits<int32_t>::max()));
}

// A map of dims filled with a pattern in [-3, 3) that seed shifts.
std::vector<float> patternedData(const std::vector<int32_t>& dims, uint32_t seed) {
    std::vector<float> data(static_cast<size_t>(Shape(dims).elementCount()));
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<float>((i * 37 + seed) % 101) / 17.0f - 3.0f;
    }
    return data;
}

template <typename Call>
void expectLogicError(const Call& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.status(), -128);
    }
}

TEST(ReduceFamily, UnexpectedOperationIsRefusedByEveryCreator) {
    auto instance = std::make_shared<NodraInstance>(1);
    const int32_t codes[] = {8, 9, 12, -1, std::numeric_limits<int32_t>::min()};
    for (int32_t code : codes) {
        SCOPED_TRACE(code);
        expectLogicError([&] { Reduce::create(kernelContextOf(instance), code, 1); },
                         "Unexpected operation.");
        // The creators build nothing that runs, so every one of them may be asked.
        for (const Core& core : allCores()) {
            expectLogicError([&] { core.create(kernelContextOf(instance), code, 1); },
                             "Unexpected operation.");
        }
    }
}

TEST(ReduceFamily, CreateTakesTheBestAdmittedCore) {
    // The first row of the table the processor admits; the table ends with the
    // portable core, which is always admitted.
    const std::vector<Core> admitted = admittedCores();
    ASSERT_FALSE(admitted.empty());
    EXPECT_EQ(allCores().back().level, IsaLevel::NOSIMD);
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Op& op : allOps()) {
        std::shared_ptr<Reduce> reducer = Reduce::create(kernelContextOf(instance), op.code, 3);
        ASSERT_TRUE(reducer) << op.name;
        EXPECT_EQ(reducer->getIsaLevel(), admitted.front().level) << op.name;
    }
    // Each row's reducer reports its own level.
    for (const Core& core : admitted) {
        EXPECT_EQ(core.create(kernelContextOf(instance), ReduceOperation::SUM, 1)->getIsaLevel(),
                  core.level)
            << core.name;
    }
}

// The instance reference is the only thing a reducer keeps: an expired one makes
// the run compute on the calling thread.
TEST(ReduceFamily, RunsAfterTheInstanceIsGone) {
    std::vector<float> data(2 * 5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 7);
    for (const Core& core : admittedCores()) {
        auto instance = std::make_shared<NodraInstance>(4);
        std::shared_ptr<Reduce> reducer =
            core.create(kernelContextOf(instance), ReduceOperation::SUM, 1);
        instance.reset();
        GuardedFloats out(2);
        Tensor output(out.data(), Shape(std::vector<int32_t>{2}), util::kDatatypeFloat32, {});
        ConstTensor input(data.data(), Shape(std::vector<int32_t>{2, 5000}),
                          util::kDatatypeFloat32, {});
        reducer->run(output, input);
        float want0 = 0, want1 = 0;
        for (size_t i = 0; i < 5000; ++i) want0 += data[i];
        for (size_t i = 5000; i < 10000; ++i) want1 += data[i];
        EXPECT_EQ(out[0], want0) << core.name;
        EXPECT_EQ(out[1], want1) << core.name;
        // The same reducer plans afresh for another shape.
        ConstTensor other(data.data() + 1, Shape(std::vector<int32_t>{1, 3}),
                          util::kDatatypeFloat32, {});
        reducer->run(output, other);
        EXPECT_EQ(out[0], data[1] + data[2] + data[3]) << core.name;
        EXPECT_EQ(out[1], want1) << core.name;
    }
}

// A reducer keeps its planning lists from run to run: one reducer run over inputs
// of ranks 4, 2, 5, 1 and 4 again (the mask picks other axes at each rank, merged
// runs of axes of other lengths), on one thread and on four, gives each run the
// bits of a fresh reducer on the same input.
TEST(ReduceFamily, AKeptReducerPlansEachShapeAfresh) {
    const uint32_t mask = 0b0101;
    const std::vector<std::vector<int32_t>> shapes = {{3, 4, 5, 6}, {7, 9},       {2, 3, 1, 4, 5},
                                                      {11},         {3, 4, 5, 6}, {6, 1, 5, 40}};
    for (const uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Core& core : admittedCores()) {
            for (const int32_t code : {ReduceOperation::SUM, ReduceOperation::MAX}) {
                std::shared_ptr<Reduce> kept = core.create(kernelContextOf(instance), code, mask);
                uint32_t seed = 7;
                for (const std::vector<int32_t>& dims : shapes) {
                    SCOPED_TRACE(std::string(core.name) + " code " + std::to_string(code) + " " +
                                 dimsText(dims) + " on " + std::to_string(threads));
                    const std::vector<float> data = patternedData(dims, seed++);
                    const std::vector<float> fresh =
                        runReduce(core, code, mask, dims, data, instance);
                    std::vector<float> out(fresh.size(), kUntouched);
                    Tensor output(out.data(),
                                  Shape(std::vector<int32_t>{static_cast<int32_t>(out.size())}),
                                  util::kDatatypeFloat32, kernelContextOf(instance));
                    ConstTensor input(data.data(), Shape(dims), util::kDatatypeFloat32,
                                      kernelContextOf(instance));
                    kept->run(output, input);
                    ASSERT_EQ(out.size(), fresh.size());
                    for (size_t i = 0; i < out.size(); ++i) {
                        EXPECT_EQ(bitsOf(out[i]), bitsOf(fresh[i])) << "output " << i;
                    }
                }
            }
        }
    }
}

// A reduction over the last two axes of a map goes by thread shares of its planes
// within the by-thread bounds (the squeeze-excite maps, 32 planes of 112 x 112 on four
// threads), by work above them (a plane of 363 x 362) and on the caller below two
// shares; on every split each output keeps the bits of the one-thread run and is the
// double-precision reduction of its plane.
TEST(ReduceFamily, ReductionsOverTheLastTwoAxesMatchOnEveryThreadCount) {
    const std::vector<std::vector<int32_t>> shapes = {
        {1, 672, 14, 14}, {1, 32, 112, 112}, {2, 5, 7, 7},    {1, 41, 14, 14},
        {1, 3, 363, 362}, {96, 14, 14},      {1, 16, 1, 3136}};
    auto one = std::make_shared<NodraInstance>(1);
    for (const uint32_t threads : {2u, 4u, 7u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Core& core : admittedCores()) {
            for (const int32_t code :
                 {ReduceOperation::MEAN, ReduceOperation::MAX, ReduceOperation::LOGSUMEXP}) {
                uint32_t seed = 11;
                for (const std::vector<int32_t>& dims : shapes) {
                    SCOPED_TRACE(std::string(core.name) + " code " + std::to_string(code) + " " +
                                 dimsText(dims) + " on " + std::to_string(threads));
                    const std::vector<float> data = patternedData(dims, seed++);
                    const std::vector<float> single = runReduce(core, code, 0b11, dims, data, one);
                    const std::vector<float> split =
                        runReduce(core, code, 0b11, dims, data, instance);
                    const std::vector<double> want = reference(code, dims, 0b11, data);
                    ASSERT_EQ(split.size(), single.size());
                    ASSERT_EQ(split.size(), want.size());
                    for (size_t i = 0; i < split.size(); ++i) {
                        EXPECT_EQ(bitsOf(split[i]), bitsOf(single[i])) << "output " << i;
                        EXPECT_NEAR(split[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i])))
                            << "output " << i;
                    }
                }
            }
        }
    }
}

// Outputs are split over the pool only when there are more of them than one chunk
// holds (about 8192 input elements, 1024 for LOGSUMEXP) and the reads are worth
// two tasks: 2 x 65536 elements, 2 x 8192 for LOGSUMEXP.
TEST(ReduceFamily, SplitsWhenTheOutputsExceedOneChunk) {
    auto instance = std::make_shared<NodraInstance>(2);
    std::shared_ptr<util::ThreadPool> pool = instance->getThreadPool().lock();
    ASSERT_TRUE(pool);
    const struct {
        int32_t code;
        int32_t rows;
        int32_t columns;  // R
        bool splits;
    } cases[] = {
        {ReduceOperation::SUM, 700, 200, true},   // chunks of 41 outputs
        {ReduceOperation::SUM, 64, 200, false},   // several chunks, 12800 reads
        {ReduceOperation::SUM, 41, 4000, true},   // chunks of 3 outputs
        {ReduceOperation::SUM, 3, 4000, false},   // one chunk
        {ReduceOperation::SUM, 16, 9000, true},   // R above 8192: chunks of 1 output
        {ReduceOperation::SUM, 14, 9000, false},  // 126000 reads
        {ReduceOperation::SUM, 1, 200000, false},
        {ReduceOperation::LOGSUMEXP, 100, 200, true},  // chunks of 6 outputs
        {ReduceOperation::LOGSUMEXP, 80, 200, false},  // 16000 reads
        {ReduceOperation::LOGSUMEXP, 2, 9000, true},   // R above 1024: chunks of 1 output
        {ReduceOperation::LOGSUMEXP, 2, 1025, false},
    };
    for (const Core& core : admittedCores()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(core.name) + " code " + std::to_string(c.code) + " shape " +
                         std::to_string(c.rows) + "x" + std::to_string(c.columns));
            std::vector<float> data(static_cast<size_t>(c.rows) * c.columns, 1.0f);
            std::vector<float> out(static_cast<size_t>(c.rows));
            Tensor output(out.data(), Shape(std::vector<int32_t>{c.rows}), util::kDatatypeFloat32,
                          kernelContextOf(instance));
            ConstTensor input(data.data(), Shape(std::vector<int32_t>{c.rows, c.columns}),
                              util::kDatatypeFloat32, kernelContextOf(instance));
            std::shared_ptr<Reduce> reducer = core.create(kernelContextOf(instance), c.code, 1);
            SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] { reducer->run(output, input); }), c.splits);
        }
    }
}

struct Buffers {
    std::vector<float> in = std::vector<float>(24, 1.0f);
    std::vector<float> out = std::vector<float>(24, 0.0f);
};

TEST(ReduceFamily, RefusesWhatItCannotCompute) {
    auto instance = std::make_shared<NodraInstance>(1);
    const int32_t f32 = util::kDatatypeFloat32;
    for (const Core& core : admittedCores()) {
        SCOPED_TRACE(core.name);
        std::shared_ptr<Reduce> sum =
            core.create(kernelContextOf(instance), ReduceOperation::SUM, 1);
        Buffers b;
        Tensor out6(b.out.data(), Shape(std::vector<int32_t>{6}), f32, kernelContextOf(instance));
        // An input without axes.
        expectLogicError(
            [&] {
                sum->run(out6, ConstTensor(b.in.data(), Shape::makeScalar(), f32,
                                           kernelContextOf(instance)));
            },
            "Axis is out of range.");
        const ConstTensor input(b.in.data(), Shape(std::vector<int32_t>{2, 3, 4}), f32,
                                kernelContextOf(instance));
        // A mask without a bit for any axis of the input.
        std::shared_ptr<Reduce> none =
            core.create(kernelContextOf(instance), ReduceOperation::SUM, 0b1000);
        EXPECT_THROW(none->run(out6, input), NodraInternalLogicError);
        // An output too small for the 6 results.
        Tensor out5(b.out.data(), Shape(std::vector<int32_t>{5}), f32, kernelContextOf(instance));
        EXPECT_THROW(sum->run(out5, input), NodraInternalLogicError);
        // Another element type.
        Tensor outInt(b.out.data(), Shape(std::vector<int32_t>{6}), 6, kernelContextOf(instance));
        EXPECT_THROW(sum->run(outInt, input), NodraInternalLogicError);
        // Output overlapping the input.
        Tensor inPlace(b.in.data() + 20, Shape(std::vector<int32_t>{6}), f32,
                       kernelContextOf(instance));
        EXPECT_THROW(sum->run(inPlace, input), NodraInternalLogicError);
        // A shape whose sizes are not known yet.
        EXPECT_THROW(
            sum->run(out6, ConstTensor(b.in.data(), Shape(), f32, kernelContextOf(instance))),
            NodraUnsettledShape);
        EXPECT_EQ(b.out, std::vector<float>(24, 0.0f)) << "a refused run wrote";
    }
}

}  // namespace
}  // namespace reduce_family_test
}  // namespace nodra::test::reduce
