// One-dimensional Pack8 pooling against a plain double-precision pooling loop, at
// every level of the family's kernel table this run admits (registered once per
// level with that level's switches), on one and on several threads, over (N, C, L)
// tensors and (N, C, L, 1) ones. Inputs end (or start) at a protected page and
// outputs are followed by canaries.
#include "core/simd/pooling_1d_pack8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/pooling.h"
#include "runtime/nodra_instance.h"
#include "support/fenced_floats.h"
#include "support/kernel_table.h"
#include "support/pooling_reference.h"
#include "util/datatype.h"

namespace pooling_1d_pack8_test {

namespace simd = nodra::core::simd;
namespace p1d = nodra::core::simd::pooling_1d;
using nodra::NodraInstance;
using nodra::core::ConstTensor;
using nodra::core::KernelContext;
using nodra::core::Shape;
using nodra::core::Tensor;
using nodra::test::FencedFloats;
using namespace nodra::test::pooling;  // NOLINT(google-build-using-namespace)
using nodra::util::kDatatypeFloat32;

namespace {

constexpr float kCanary = 12345.75f;

std::shared_ptr<simd::Pooling> makeKernel(const KernelContext& instance, int32_t kind, bool cip,
                                          const Axis& a, simd::Pooling1DFactory create) {
    const int32_t pads[2] = {a.pb, a.pe};
    return create(instance, kind, cip, a.k, a.s, pads);
}

void runAndCompare(simd::Pooling& kernel, const KernelContext& instance,
                   const std::vector<float>& data, const Sizes& z, const Axis& a, int32_t kind,
                   bool cip, bool trailingUnit, FencedFloats::Flush flush) {
    runAndCompare1DWithin(1e-5, kernel, instance, data, z, a, kind, cip, trailingUnit, flush);
}

// Kernels 0 to 3 at stride 1, 2 and 3 at stride 2; pads 0 to 2, pads as large as
// the window (windows wholly in the padding), ceil-mode last windows.
const Axis kAxes[] = {
    {0, 1, 0, 0, false}, {1, 1, 0, 0, false}, {1, 1, 1, 1, false}, {2, 1, 0, 0, false},
    {2, 1, 1, 0, false}, {2, 1, 2, 2, false}, {3, 1, 1, 1, false}, {3, 1, 2, 1, false},
    {3, 1, 0, 2, false}, {2, 2, 0, 0, false}, {2, 2, 1, 0, true},  {2, 2, 1, 1, false},
    {2, 2, 2, 2, false}, {3, 2, 0, 0, false}, {3, 2, 1, 1, false}, {3, 2, 0, 1, true},
    {3, 2, 2, 2, false}, {3, 2, 1, 0, true},
};

// One level of pack8KernelTable() on one or several threads.
class Pack8Levels1D : public testing::TestWithParam<LevelThreads> {
protected:
    void SetUp() override {
        level_ = p1d::pack8KernelTable()[std::get<0>(GetParam())];
        if (!nodra::test::levelRunsHere(level_.level)) {
            GTEST_SKIP() << nodra::test::notRunHere(level_.level);
        }
    }
    uint32_t threads() const { return std::get<1>(GetParam()); }

    simd::KernelLevel<simd::Pooling1DFactory> level_{};
};

TEST_P(Pack8Levels1D, MatchesReferenceForEveryWindowAndKind) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    uint32_t seed = 1;
    for (const Axis& a : kAxes) {
        for (const KindCase& k : kKinds) {
            auto kernel = makeKernel(instance, k.kind, k.cip, a, level_.create);
            for (uint32_t lOut : {1u, 7u, 8u, 13u, 16u}) {
                const bool trailingUnit = seed % 3 == 0;
                const int64_t lIn = inputFor(lOut, a.k, a.s, a.pb, a.pe, a.ceil);
                const Sizes z = {2, 3, 1, uint32_t(lIn), 1, lOut};
                SCOPED_TRACE(testing::Message()
                             << "kernel " << a.k << " stride " << a.s << " pads " << a.pb << ","
                             << a.pe << (a.ceil ? " ceil" : "") << " kind " << k.kind
                             << (k.cip ? " count-pad" : "") << " in " << lIn << " out " << lOut);
                // Half of the maxima over negative values only: padding never
                // counts as a value.
                const bool negative = k.kind == 0 && seed % 2 == 1;
                const auto data = randomData(size_t(z.n) * z.c * z.wIn, seed++,
                                             negative ? -2.0f : -1.0f, negative ? -1.0f : 1.0f);
                runAndCompare(
                    *kernel, instance, data, z, a, k.kind, k.cip, trailingUnit,
                    seed % 2 == 0 ? FencedFloats::Flush::End : FencedFloats::Flush::Start);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Kernel 3, stride 2: blocks whose position start + 2 x width (the column after
// the block's last pair) is L_in, the first input position past the end.
TEST_P(Pack8Levels1D, StrideTwoBlockEndingAtTheInputsEnd) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    struct Sized {
        Axis a;
        uint32_t lIn, lOut;
    };
    const Sized cases[] = {
        {{3, 2, 0, 0, false}, 16, 7},  {{3, 2, 0, 1, false}, 16, 8},  {{3, 2, 0, 0, false}, 32, 15},
        {{3, 2, 0, 1, false}, 32, 16}, {{3, 2, 0, 1, false}, 48, 24},
    };
    uint32_t seed = 100;
    for (const Sized& c : cases) {
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message()
                         << "in " << c.lIn << " out " << c.lOut << " kind " << k.kind);
            auto kernel = makeKernel(instance, k.kind, k.cip, c.a, level_.create);
            const Sizes z = {1, 2, 1, c.lIn, 1, c.lOut};
            const auto data = randomData(size_t(z.c) * z.wIn, seed++, -2.0f, -1.0f);
            runAndCompare(*kernel, instance, data, z, c.a, k.kind, k.cip, false,
                          FencedFloats::Flush::End);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// Two runs with different shapes give what two fresh kernels give, bit for bit.
TEST_P(Pack8Levels1D, NewShapesGiveWhatAFreshKernelGives) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (const Axis& a : {Axis{3, 1, 1, 1, false}, Axis{2, 2, 1, 0, true}}) {
        for (const KindCase& k : kKinds) {
            auto reused = makeKernel(instance, k.kind, k.cip, a, level_.create);
            for (uint32_t lOut : {13u, 40u}) {
                const auto lIn = uint32_t(inputFor(lOut, a.k, a.s, a.pb, a.pe, a.ceil));
                const auto data = randomData(3 * size_t(lIn), lOut, -1.0f, 1.0f);
                const ConstTensor in(data.data(), Shape(1, 3, lIn), kDatatypeFloat32, instance);
                std::vector<float> x(3 * size_t(lOut), kCanary);
                std::vector<float> y(x.size(), kCanary);
                Tensor outX(x.data(), Shape(1, 3, lOut), kDatatypeFloat32, instance);
                Tensor outY(y.data(), Shape(1, 3, lOut), kDatatypeFloat32, instance);
                reused->run(&outX, &in);
                makeKernel(instance, k.kind, k.cip, a, level_.create)->run(&outY, &in);
                EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0)
                    << "kernel " << a.k << " kind " << k.kind << " out " << lOut;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Pack8Levels1D, levelThreadCases(p1d::pack8KernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(p1d::pack8KernelTable(), info);
                         });

TEST(Pack8_1D, WindowCases) {
    EXPECT_EQ(p1d::pack8WindowCase(0, 1), 1);
    EXPECT_EQ(p1d::pack8WindowCase(3, 1), 1);
    EXPECT_EQ(p1d::pack8WindowCase(2, 2), 2);
    EXPECT_EQ(p1d::pack8WindowCase(3, 2), 3);
    EXPECT_EQ(p1d::pack8WindowCase(1, 2), 0);
    EXPECT_EQ(p1d::pack8WindowCase(3, 3), 0);
}

// Average with kernel 2, stride 2, padBefore 1, without count-pad: the first output
// divides by 1, the following ones by 2.
TEST(Pack8_1D, AverageDivisorsAtTheBorder) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = p1d::createPack8(instance, 1, false, 2, 2, std::vector<int32_t>{1, 0}.data());
    const std::vector<float> data = {2, 4, 6, 8, 10};
    std::vector<float> out(3, kCanary);
    const ConstTensor in(data.data(), Shape(1, 1, 5), kDatatypeFloat32, instance);
    Tensor o(out.data(), Shape(1, 1, 3), kDatatypeFloat32, instance);
    kernel->run(&o, &in);
    EXPECT_EQ(out, (std::vector<float>{2, 5, 9}));
}

}  // namespace
}  // namespace pooling_1d_pack8_test
