#include "core/simd/layer_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/kernel_family.h"
#include "core/simd/norm_test_support.h"
#include "core/base/tensor.h"
#include "util/datatype.h"
#include "support/kernel_table.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace layer_norm_test {
namespace {

using test::GuardWordFloats;
using test::NormBound;
using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraInternalLogicError;

constexpr float kEpsilon = 1e-5f;
constexpr int32_t kFloat = util::kDatatypeFloat32;
constexpr int32_t kHalf = util::kDatatypeFloat16;

// One input with its scale, optional bias and which extra outputs are attached.
struct Problem {
    std::vector<uint32_t> dims;
    int32_t axis = -1;
    std::vector<float> x, scale, bias;  // bias empty: none
    bool withMean = false;
    bool withInv = false;

    uint64_t rowLength() const {
        const auto rank = static_cast<int32_t>(dims.size());
        const int32_t a = axis < 0 ? axis + rank : axis;
        uint64_t n = 1;
        for (int32_t i = a; i < rank; ++i) n *= dims[static_cast<size_t>(i)];
        return n;
    }
    uint64_t rows() const { return x.size() / rowLength(); }
};

Problem makeProblem(std::vector<uint32_t> dims, int32_t axis, bool withBias, float offset,
                    float spread, uint32_t seed) {
    Problem p;
    p.dims = std::move(dims);
    p.axis = axis;
    p.x = test::randomValues(Shape(p.dims).elementCount(), offset, spread, seed);
    const uint64_t n = p.rowLength();
    p.scale = test::randomValues(n, 0.0f, 2.0f, seed + 1);
    if (withBias) p.bias = test::randomValues(n, 0.5f, 2.0f, seed + 2);
    return p;
}

struct Result {
    GuardWordFloats y, mean, inv;
    explicit Result(const Problem& p) : y(p.x.size()), mean(p.rows()), inv(p.rows()) {}
};

// The layer's calling order: configure (in create), scale, bias, extra outputs, run.
Result runKernel(Layernorm& kernel, const Problem& p) {
    Result r(p);
    const Shape shape(p.dims);
    const Shape params(std::vector<uint32_t>{static_cast<uint32_t>(p.rowLength())});
    const Shape perRow(std::vector<uint32_t>{static_cast<uint32_t>(p.rows())});
    kernel.setScale(ConstTensor(p.scale.data(), params, kFloat, {}));
    if (!p.bias.empty()) kernel.setBias(ConstTensor(p.bias.data(), params, kFloat, {}));
    if (p.withMean) kernel.attachMean(Tensor(r.mean.data(), perRow, kFloat, {}));
    if (p.withInv) kernel.attachInvStdDev(Tensor(r.inv.data(), perRow, kFloat, {}));
    Tensor y(r.y.data(), shape, kFloat, {});
    kernel.run(y, ConstTensor(p.x.data(), shape, kFloat, {}));
    return r;
}

void expectNormalized(const Problem& p, const Result& r, int lanes, const std::string& what) {
    ASSERT_TRUE(r.y.guardsIntact()) << what << ": wrote outside the output";
    ASSERT_TRUE(r.mean.guardsIntact() && r.inv.guardsIntact()) << what;
    EXPECT_EQ(r.mean.untouched(), !p.withMean) << what;
    EXPECT_EQ(r.inv.untouched(), !p.withInv) << what;
    const uint64_t n = p.rowLength();
    int reported = 0;
    for (uint64_t row = 0; row < p.rows(); ++row) {
        const float* x = p.x.data() + row * n;
        const NormBound bound(x, n, kEpsilon, test::accumulationError(n, lanes));
        if (p.withMean) {
            const double slack = 4 * test::kFloatUnit * bound.meanAbs + FLT_MIN;
            EXPECT_TRUE(r.mean[row] >= bound.meanLo - slack && r.mean[row] <= bound.meanHi + slack)
                << what << ": row " << row << " mean " << r.mean[row] << ", reference "
                << bound.mean;
        }
        if (p.withInv) {
            EXPECT_TRUE(r.inv[row] >= bound.invLo && r.inv[row] <= bound.invHi)
                << what << ": row " << row << " inv " << r.inv[row] << ", reference "
                << bound.inv;
        }
        for (uint64_t j = 0; j < n; ++j) {
            const double b = p.bias.empty() ? 0.0 : p.bias[j];
            const float got = r.y[row * n + j];
            if (!bound.admits(got, x[j], p.scale[j], b)) {
                ADD_FAILURE() << what << ": row " << row << " element " << j << ": "
                              << bound.describe(got, x[j], p.scale[j], b);
                if (++reported == 5) return;
            }
        }
    }
}

std::string describe(const Problem& p) {
    std::string s = "[";
    for (size_t i = 0; i < p.dims.size(); ++i) s += (i ? "," : "") + std::to_string(p.dims[i]);
    s += "] axis " + std::to_string(p.axis) + (p.bias.empty() ? "" : " bias") +
         (p.withMean ? " mean" : "") + (p.withInv ? " inv" : "");
    return s;
}

class LayernormLevelTest : public testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!test::rowRunsHere(Layernorm::kernelTable(), GetParam()))
            GTEST_SKIP() << test::notRunHere(GetParam());
    }

    std::shared_ptr<Layernorm> kernel(const std::shared_ptr<NodraInstance>& instance,
                                      int32_t axis) const {
        auto k = test::tableFactory(Layernorm::kernelTable(), GetParam())(kFloat);
        if (k) k->configure(kernelContextOf(instance), axis, kEpsilon);
        return k;
    }

    // Checks p against the reference on an instance of one thread and for the
    // same bits on one of four.
    void check(const Problem& p) {
        auto k1 = kernel(single_, p.axis);
        auto k4 = kernel(quad_, p.axis);
        ASSERT_TRUE(k1 && k4);
        const Result r1 = runKernel(*k1, p);
        expectNormalized(p, r1, test::vectorFloats(GetParam()), describe(p));
        const Result r4 = runKernel(*k4, p);
        EXPECT_EQ(r1.y.bits(), r4.y.bits()) << describe(p);
        EXPECT_EQ(r1.mean.bits(), r4.mean.bits()) << describe(p);
        EXPECT_EQ(r1.inv.bits(), r4.inv.bits()) << describe(p);
    }

    std::shared_ptr<NodraInstance> single_ = std::make_shared<NodraInstance>(1);
    std::shared_ptr<NodraInstance> quad_ = std::make_shared<NodraInstance>(4);
};

// Row lengths around every vector and block width (4, 16, 32, 64 elements),
// with and without bias, each combination of extra outputs.
TEST_P(LayernormLevelTest, EveryRowLength) {
    uint32_t seed = 7;
    std::vector<uint32_t> lengths;
    for (uint32_t n = 1; n <= 70; ++n) lengths.push_back(n);
    for (uint32_t n : {127u, 128u, 129u, 255u, 257u, 771u}) lengths.push_back(n);
    for (uint32_t n : lengths) {
        for (int variant = 0; variant < 4; ++variant) {
            Problem p = makeProblem({3, n}, -1, variant % 2 == 1, 0.5f, 2.0f, seed++);
            p.withMean = variant >= 2;
            p.withInv = variant == 1 || variant == 3;
            check(p);
        }
    }
}

// Rows over several dimensions, axis counted from either end.
TEST_P(LayernormLevelTest, AxesAndRanks) {
    struct Case {
        std::vector<uint32_t> dims;
        int32_t axis;
    };
    const Case cases[] = {
        {{2, 3, 4}, 1},     {{2, 3, 4}, -2},   {{2, 3, 4}, 0},  {{2, 3, 4}, -3},
        {{5, 7, 129}, 2},   {{3, 2, 257}, -2}, {{4, 1, 5, 3}, 1}, {{6}, 0},
        {{2, 2, 2, 2, 3}, 3},
    };
    uint32_t seed = 301;
    for (const Case& c : cases) {
        Problem p = makeProblem(c.dims, c.axis, seed % 2 == 0, -0.75f, 1.5f, seed);
        ++seed;
        p.withMean = true;
        p.withInv = true;
        check(p);
    }
}

// axis -1 and axis R-1 are the same rows; axis 0 makes one row of everything.
TEST_P(LayernormLevelTest, AxisFormsAgree) {
    Problem last = makeProblem({3, 5, 11}, -1, true, 0.0f, 1.0f, 41);
    Problem positive = last;
    positive.axis = 2;
    last.withMean = positive.withMean = true;
    EXPECT_EQ(runKernel(*kernel(single_, -1), last).y.bits(),
              runKernel(*kernel(single_, 2), positive).y.bits());

    Problem whole = makeProblem({3, 5, 11}, 0, false, 0.0f, 1.0f, 42);
    whole.withMean = true;
    ASSERT_EQ(whole.rows(), 1u);
    check(whole);
}

// N = 1: mean = x and var = 0, so every output is 0, or the bias.
TEST_P(LayernormLevelTest, SingleElementRows) {
    for (bool withBias : {false, true}) {
        Problem p = makeProblem({9, 1}, -1, withBias, 3.0f, 100.0f, 55);
        p.withMean = p.withInv = true;
        const Result r = runKernel(*kernel(single_, -1), p);
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(r.y[i], withBias ? p.bias[0] : 0.0f) << i;
            EXPECT_EQ(r.mean[i], p.x[i]) << i;
            EXPECT_EQ(r.inv[i], 1.0f / std::sqrt(kEpsilon)) << i;
        }
    }
}

// Large offsets: the one-pass variance cancels and can come out negative; the
// clamp keeps every row finite and bounded.
TEST_P(LayernormLevelTest, NearConstantRowsStayFinite) {
    uint32_t seed = 901;
    for (float offset : {1000.0f, 1e4f, -3e4f, 1e6f, 12345.678f}) {
        for (float relativeSpread : {0.0f, 1e-7f, 1e-5f, 1e-3f}) {
            for (uint32_t n : {3u, 17u, 77u, 250u}) {
                Problem p = makeProblem({4, n}, -1, true, offset, offset * relativeSpread,
                                        seed++);
                p.withMean = p.withInv = true;
                check(p);
            }
        }
    }
}

// Rows far from zero with a spread of +-1: the sums are taken from the differences to
// the row's first element, so the offset's square does not cancel out of the
// variance, and the result is that of a two-pass normalization in double precision
// up to the float32 rounding of x - mean (about offset * 6e-8 / 0.58 here). Squares
// of the raw values would lose about offset^2 * 6e-8 of the variance of 1/3 (several
// percent at 1000).
TEST_P(LayernormLevelTest, OffsetRowsKeepTheirVariance) {
    uint32_t seed = 1201;
    for (float offset : {10.0f, 300.0f, 1000.0f, -1000.0f}) {
        for (uint32_t n : {3u, 17u, 77u, 250u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", n " << n);
            Problem p = makeProblem({4, n}, -1, false, offset, 1.0f, seed++);
            p.scale.assign(n, 1.0f);
            auto k = kernel(single_, -1);
            ASSERT_TRUE(k);
            const Result r = runKernel(*k, p);
            for (uint64_t row = 0; row < p.rows(); ++row) {
                const float* x = p.x.data() + row * n;
                double mean = 0.0;
                for (uint32_t j = 0; j < n; ++j) mean += x[j];
                mean /= n;
                double variance = 0.0;
                for (uint32_t j = 0; j < n; ++j) variance += (x[j] - mean) * (x[j] - mean);
                variance /= n;
                const double inv = 1.0 / std::sqrt(variance + kEpsilon);
                for (uint32_t j = 0; j < n; ++j) {
                    EXPECT_NEAR(r.y[row * n + j], (x[j] - mean) * inv, 1e-3)
                        << "row " << row << " element " << j;
                }
            }
        }
    }
}

// A zero dimension: nothing written, also not to the extra outputs.
TEST_P(LayernormLevelTest, EmptyInputWritesNothing) {
    for (const std::vector<uint32_t>& dims :
         {std::vector<uint32_t>{0, 4}, std::vector<uint32_t>{3, 0},
          std::vector<uint32_t>{2, 0, 5}}) {
        auto k = kernel(single_, -1);
        GuardWordFloats y(4), mean(4);
        const std::vector<float> data(8, 1.0f);
        k->setScale(ConstTensor(data.data(), Shape(std::vector<uint32_t>{5}), kFloat, {}));
        k->attachMean(Tensor(mean.data(), Shape(std::vector<uint32_t>{4}), kFloat, {}));
        // Sizes from a signed list: zero is a real size there, not "unknown".
        const Shape empty(std::vector<int32_t>(dims.begin(), dims.end()));
        Tensor out(y.data(), empty, kFloat, {});
        k->run(out, ConstTensor(data.data(), empty, kFloat, {}));
        EXPECT_TRUE(y.untouched());
        EXPECT_TRUE(mean.untouched());
    }
}

// Inputs around the rows' split over the pool (three elements of work per row
// element, at least 32768 per task, one run a thread): from the caller alone (28
// rows of 768) through two runs (42 rows) to one per thread (57 rows on; the
// encoders' 128 rows of 384 and 768), row counts that do not divide evenly and a
// row length off every vector width. Each task writes its own rows of the output,
// the mean and the inverse deviation: the four-thread run must give the bits of
// the one-thread run.
TEST_P(LayernormLevelTest, RowsSplitOverThePool) {
    struct Case {
        uint32_t rows, n;
    };
    const Case cases[] = {{28, 768},  {42, 768},  {57, 768},  {86, 768},
                          {128, 384}, {128, 768}, {131, 771}, {5, 30000}};
    uint32_t seed = 1501;
    for (const Case& c : cases) {
        Problem p = makeProblem({c.rows, c.n}, -1, seed % 2 == 0, 0.25f, 3.0f, seed);
        ++seed;
        p.withMean = p.withInv = true;
        check(p);
    }
}

// Rows are taken four at a time, their sums interleaved, and the rest one by one:
// every row of a run gives the bits it gives as a run of its own, whether it falls
// in a block of four or after the blocks, next to rows with a non-finite value (an
// infinite first element, which shifts by 0; a NaN; an infinity later in the row)
// or rows of other offsets.
TEST_P(LayernormLevelTest, EachRowAsAlone) {
    struct Case {
        uint32_t rows, n;
        float offset;
    };
    const Case cases[] = {{1, 17, 0.5f},  {2, 16, 0.5f},   {3, 65, -2.0f}, {4, 1, 3.0f},
                          {5, 15, 0.0f},  {6, 64, 100.0f}, {7, 384, 0.5f}, {8, 63, -7.0f},
                          {9, 771, 0.5f}, {13, 130, 1e4f}};
    const float inf = std::numeric_limits<float>::infinity();
    uint32_t seed = 1701;
    for (const Case& c : cases) {
        for (bool nonFinite : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.rows << " x " << c.n << " offset " << c.offset
                                            << (nonFinite ? ", non-finite rows" : ""));
            Problem p = makeProblem({c.rows, c.n}, -1, seed % 2 == 0, c.offset, 3.0f, seed);
            ++seed;
            p.withMean = p.withInv = true;
            // Each row its own offset, so the four rows of a block shift differently.
            for (uint32_t r = 0; r < c.rows; ++r) {
                for (uint32_t j = 0; j < c.n; ++j) p.x[r * c.n + j] += static_cast<float>(r);
            }
            if (nonFinite) {
                p.x[0] = inf;
                if (c.rows > 1) p.x[c.n + c.n / 2] = std::nanf("");
                if (c.rows > 2) p.x[3 * c.n - 1] = -inf;
            }
            const Result all = runKernel(*kernel(single_, -1), p);
            ASSERT_TRUE(all.y.guardsIntact());
            const std::vector<uint32_t> allY = all.y.bits();
            const std::vector<uint32_t> allMean = all.mean.bits();
            const std::vector<uint32_t> allInv = all.inv.bits();
            for (uint32_t r = 0; r < c.rows; ++r) {
                Problem one = p;
                one.dims = {1, c.n};
                one.x.assign(p.x.begin() + r * c.n, p.x.begin() + (r + 1) * c.n);
                const Result alone = runKernel(*kernel(single_, -1), one);
                EXPECT_EQ(alone.y.bits(), std::vector<uint32_t>(allY.begin() + r * c.n,
                                                                allY.begin() + (r + 1) * c.n))
                    << "row " << r;
                EXPECT_EQ(alone.mean.bits()[0], allMean[r]) << "row " << r;
                EXPECT_EQ(alone.inv.bits()[0], allInv[r]) << "row " << r;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, LayernormLevelTest,
                         testing::ValuesIn(test::tableLevels(Layernorm::kernelTable())),
                         test::levelParamName);

// The cascade: the first admitted row of the table (AVX-512, AVX2, SSE2, then the
// portable core), float32 only; every row builds its own core for float32 alone.
TEST(LayernormCreate, PicksTheBestAdmittedCoreForFloat32Only) {
    const auto coreName = [](IsaLevel level) {
        return std::string("Layernorm") + isaLevelName(level) + "FloatCore";
    };
    auto instance = std::make_shared<NodraInstance>(1);
    auto kernel = Layernorm::create(kernelContextOf(instance), kFloat, -1, kEpsilon);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->getCoreName(), coreName(test::firstAdmittedLevel(Layernorm::kernelTable())));
    EXPECT_TRUE(kernel->isAvailable());
    EXPECT_TRUE(Layernorm::isSupported(kernelContextOf(instance), kFloat));
    EXPECT_FALSE(Layernorm::isSupported(kernelContextOf(instance), kHalf));
    EXPECT_FALSE(Layernorm::create(kernelContextOf(instance), kHalf, -1, kEpsilon));
    EXPECT_FALSE(Layernorm::createBestCore(kernelContextOf(instance), kHalf));
    ASSERT_FALSE(Layernorm::kernelTable().empty());
    EXPECT_EQ(Layernorm::kernelTable().back().level, IsaLevel::NOSIMD);
    for (const auto& row : Layernorm::kernelTable()) {
        EXPECT_FALSE(row.create(kHalf)) << isaLevelName(row.level);
        // Building a core runs none of its instructions.
        auto built = row.create(kFloat);
        ASSERT_TRUE(built) << isaLevelName(row.level);
        EXPECT_EQ(built->getCoreName(), coreName(row.level));
    }
}

// A float16 array for the extra outputs is refused and the previous one kept.
TEST(LayernormAttach, RefusesNonFloatExtraOutputs) {
    auto kernel = Layernorm::create({}, kFloat, -1, kEpsilon);
    const std::vector<float> x = {1.0f, 2.0f, 4.0f, 8.0f}, scale(2, 1.0f);
    const Shape two(std::vector<uint32_t>{2});
    GuardWordFloats mean(2), inv(2), wrong(2);
    kernel->setScale(ConstTensor(scale.data(), two, kFloat, {}));
    kernel->attachMean(Tensor(mean.data(), two, kFloat, {}));
    kernel->attachInvStdDev(Tensor(inv.data(), two, kFloat, {}));
    try {
        kernel->attachMean(Tensor(wrong.data(), two, kHalf, {}));
        ADD_FAILURE() << "float16 mean attached";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Mean must be FLOAT type");
    }
    try {
        kernel->attachInvStdDev(Tensor(wrong.data(), two, kHalf, {}));
        ADD_FAILURE() << "float16 inverse std dev attached";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "InvStdDev must be FLOAT type");
    }
    std::vector<float> y(4);
    Tensor out(y.data(), Shape(2, 2), kFloat, {});
    kernel->run(out, ConstTensor(x.data(), Shape(2, 2), kFloat, {}));
    EXPECT_TRUE(wrong.untouched());
    EXPECT_EQ(mean[0], 1.5f);
    EXPECT_EQ(mean[1], 6.0f);
    EXPECT_FALSE(inv.untouched());
}

// Refusals of run: each raises before anything is written.
TEST(LayernormRun, RefusesInconsistentAttachments) {
    struct Refusal {
        const char* name;
        std::vector<uint32_t> inDims;
        std::vector<uint32_t> outDims;
        int32_t axis;
        int32_t inType;
        uint32_t scaleCount;  // 0: no scale
        int32_t scaleType;
        uint32_t biasCount;   // 0: no bias
        uint32_t meanCount;   // 0: no mean array
        const char* message;
    };
    const Refusal refusals[] = {
        {"no scale", {2, 4}, {2, 4}, -1, kFloat, 0, kFloat, 0, 0,
         "Layernorm: run without a scale."},
        {"axis past the end", {2, 4}, {2, 4}, 2, kFloat, 4, kFloat, 0, 0,
         "Axis is out of range."},
        {"axis before the start", {2, 4}, {2, 4}, -3, kFloat, 4, kFloat, 0, 0,
         "Axis is out of range."},
        {"scalar input", {}, {}, 0, kFloat, 1, kFloat, 0, 0, "Axis is out of range."},
        {"float16 input", {2, 4}, {2, 4}, -1, kHalf, 4, kFloat, 0, 0,
         "Layernorm: the input is float16, not float32."},
        {"float16 scale", {2, 4}, {2, 4}, -1, kFloat, 4, kHalf, 0, 0,
         "Layernorm: the scale is float16, not float32."},
        {"output size", {2, 4}, {2, 3}, -1, kFloat, 4, kFloat, 0, 0,
         "Layernorm: the output holds 6 elements, the input 8."},
        {"short scale", {2, 4}, {2, 4}, -1, kFloat, 3, kFloat, 0, 0,
         "Layernorm: the scale holds 3 values, 4 needed."},
        {"short bias", {3, 4}, {3, 4}, 0, kFloat, 12, kFloat, 11, 0,
         "Layernorm: the bias holds 11 values, 12 needed."},
        {"short mean", {3, 4}, {3, 4}, 1, kFloat, 4, kFloat, 4, 2,
         "Layernorm: the mean output holds 2 values, 3 needed."},
    };
    const std::vector<float> data(16, 1.0f);
    for (const Refusal& r : refusals) {
        auto kernel = Layernorm::create({}, kFloat, r.axis,
                                        kEpsilon);
        const Shape inShape = r.inDims.empty() ? Shape::makeScalar() : Shape(r.inDims);
        const Shape outShape = r.outDims.empty() ? Shape::makeScalar() : Shape(r.outDims);
        GuardWordFloats y(outShape.elementCount()), mean(4);
        if (r.scaleCount > 0) {
            kernel->setScale(ConstTensor(data.data(), Shape(std::vector<uint32_t>{r.scaleCount}),
                                         r.scaleType, {}));
        }
        if (r.biasCount > 0) {
            kernel->setBias(ConstTensor(data.data(), Shape(std::vector<uint32_t>{r.biasCount}),
                                        kFloat, {}));
        }
        if (r.meanCount > 0) {
            kernel->attachMean(
                Tensor(mean.data(), Shape(std::vector<uint32_t>{r.meanCount}), kFloat, {}));
        }
        Tensor out(y.data(), outShape, kFloat, {});
        try {
            kernel->run(out, ConstTensor(data.data(), inShape, r.inType, {}));
            ADD_FAILURE() << r.name << ": no error";
        } catch (const NodraInternalLogicError& e) {
            EXPECT_EQ(e.message(), r.message) << r.name;
        }
        EXPECT_TRUE(y.untouched()) << r.name;
        EXPECT_TRUE(mean.untouched()) << r.name;
    }
}

// configure detaches everything: a run after it needs a new scale.
TEST(LayernormRun, ConfigureDetachesTheScale) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto kernel = Layernorm::create(kernelContextOf(instance), kFloat, -1, kEpsilon);
    const std::vector<float> data(4, 1.0f);
    std::vector<float> y(4);
    const Shape shape(std::vector<uint32_t>{4});
    kernel->setScale(ConstTensor(data.data(), shape, kFloat, {}));
    kernel->configure(kernelContextOf(instance), -1, kEpsilon);
    Tensor out(y.data(), shape, kFloat, {});
    try {
        kernel->run(out, ConstTensor(data.data(), shape, kFloat, {}));
        ADD_FAILURE() << "ran without a scale";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_EQ(e.message(), std::string("Layernorm: run without a scale."));
    }
}

}  // namespace
}  // namespace layer_norm_test
}  // namespace nodra::core::simd
