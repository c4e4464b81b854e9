// N-dimensional Large and Pack8 pooling against a plain double-precision pooling
// loop, at every level of each family's kernel table that this run admits (the
// test is registered once per level with the switches of that level), on one and
// on several threads. Inputs end (or start) at a protected page and outputs are
// followed by canaries, so reads and writes past a tensor are caught even through
// masked vector accesses.
#include "core/simd/pooling_nd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/pooling.h"
#include "runtime/nodra_instance.h"
#include "support/fenced_floats.h"
#include "support/kernel_table.h"
#include "support/pooling_reference.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace pooling_nd_test {

namespace simd = nodra::core::simd;
namespace pnd = nodra::core::simd::pooling_nd;
using nodra::NodraInstance;
using nodra::core::ConstTensor;
using nodra::core::KernelContext;
using nodra::core::Shape;
using nodra::core::Tensor;
using nodra::test::FencedFloats;
using namespace nodra::test::pooling;  // NOLINT(google-build-using-namespace)
using nodra::util::kDatatypeFloat32;
using nodra::util::exceptions::NodraInvalidArgument;

namespace {

constexpr float kCanary = 12345.75f;

// A kernel and the arrays it keeps pointers into.
struct Made {
    GeometryND g;
    std::shared_ptr<simd::Pooling> kernel;
};

std::unique_ptr<Made> makeKernel(const KernelContext& instance, int32_t kind, bool cip,
                                 const GeometryND& g, pnd::PoolingNDFactory create) {
    auto made = std::make_unique<Made>();
    made->g = g;
    made->kernel = create(instance, kind, cip, int32_t(g.k.size()), made->g.k.data(),
                          made->g.s.data(), made->g.pb.data(), made->g.pe.data());
    return made;
}

Shape shapeOf(uint32_t n, uint32_t c, const std::vector<int64_t>& dims) {
    std::vector<int32_t> all = {int32_t(n), int32_t(c)};
    for (int64_t d : dims) all.push_back(int32_t(d));
    return Shape(all);
}

uint64_t product(const std::vector<int64_t>& dims) {
    uint64_t p = 1;
    for (int64_t d : dims) p *= uint64_t(d);
    return p;
}

// The output extents asked for, and input extents for which the layer computes them.
struct Extents {
    std::vector<int64_t> in, out;
};

Extents extentsFor(const GeometryND& g, const std::vector<int64_t>& out) {
    Extents e;
    e.out = out;
    for (size_t a = 0; a < out.size(); ++a) {
        e.in.push_back(inputFor(out[a], g.k[a], g.s[a], g.pb[a], g.pe[a], g.ceil));
    }
    return e;
}

// Runs the kernel over fenced tensors and compares with the reference: max exactly,
// the other kinds within 1e-5 of the magnitude of their terms; nothing is written
// past the output and every output element is written (a NaN sentinel shows one
// that was not).
void runAndCompare(simd::Pooling& kernel, const KernelContext& instance,
                   const std::vector<float>& data, uint32_t n, uint32_t c, const Extents& e,
                   const GeometryND& g, int32_t kind, bool cip, FencedFloats::Flush flush) {
    const size_t outCount = size_t(n) * c * product(e.out);
    FencedFloats input(data.size(), flush);
    std::copy(data.begin(), data.end(), input.data());
    FencedFloats output(outCount + 8, FencedFloats::Flush::End);
    std::fill(output.data(), output.data() + outCount + 8, kCanary);
    std::fill(output.data(), output.data() + outCount, std::numeric_limits<float>::quiet_NaN());
    const ConstTensor in(input.data(), shapeOf(n, c, e.in), kDatatypeFloat32, instance);
    Tensor out(output.data(), shapeOf(n, c, e.out), kDatatypeFloat32, instance);
    kernel.run(&out, &in);

    const Reference ref = referencePoolND(data, uint64_t(n) * c, e.in, e.out, g, kind, cip);
    for (size_t i = 0; i < outCount; ++i) {
        const float got = output.data()[i];
        if (kind == 0) {
            ASSERT_EQ(got, static_cast<float>(ref.value[i])) << "output " << i;
        } else {
            ASSERT_NEAR(got, ref.value[i], 1e-5 * (ref.magnitude[i] + 1e-6)) << "output " << i;
        }
    }
    for (size_t i = outCount; i < outCount + 8; ++i) {
        ASSERT_EQ(output.data()[i], kCanary) << "written past the output at " << i - outCount;
    }
}

std::string describe(const GeometryND& g, const Extents& e) {
    std::string s = "kernel";
    for (int32_t k : g.k) s += " " + std::to_string(k);
    s += " strides";
    for (int32_t v : g.s) s += " " + std::to_string(v);
    s += " pads";
    for (size_t a = 0; a < g.pb.size(); ++a) {
        s += " " + std::to_string(g.pb[a]) + "," + std::to_string(g.pe[a]);
    }
    s += g.ceil ? " ceil in" : " in";
    for (int64_t d : e.in) s += " " + std::to_string(d);
    s += " out";
    for (int64_t d : e.out) s += " " + std::to_string(d);
    return s;
}

// One geometry and the output extents it is run at (the innermost extent varies
// over `widths`).
struct Case {
    GeometryND g;
    std::vector<int64_t> leadingOut;
    std::vector<int64_t> widths;
};

template <typename Factory>
void runCases(const std::vector<Case>& cases, const KernelContext& instance, Factory create,
              uint32_t& seed) {
    for (const Case& cs : cases) {
        for (const KindCase& k : kKinds) {
            auto made = makeKernel(instance, k.kind, k.cip, cs.g, create);
            for (int64_t width : cs.widths) {
                std::vector<int64_t> out = cs.leadingOut;
                out.push_back(width);
                const Extents e = extentsFor(cs.g, out);
                SCOPED_TRACE(testing::Message() << describe(cs.g, e) << " kind " << k.kind
                                                << (k.cip ? " count-pad" : ""));
                const uint32_t n = 1 + seed % 2;
                const uint32_t c = 2;
                // Half of the maxima over negative values only: padding never counts
                // as a value.
                const bool negative = k.kind == 0 && seed % 2 == 1;
                const auto data = randomData(size_t(n) * c * product(e.in), seed++,
                                             negative ? -2.0f : -1.0f, negative ? -1.0f : 1.0f);
                runAndCompare(
                    *made->kernel, instance, data, n, c, e, cs.g, k.kind, k.cip,
                    seed % 2 == 0 ? FencedFloats::Flush::End : FencedFloats::Flush::Start);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

const std::vector<Case> kLargeCases = {
    // Three spatial axes: the innermost kernels 4, 5 and 12 (one vector and a tail).
    {{{2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {2, 3}, {1, 5, 9}},
    {{{2, 2, 4}, {2, 2, 4}, {1, 0, 1}, {1, 1, 2}, true}, {2, 2}, {1, 4, 7}},
    // Pads 1 everywhere: the corner divides by 2 x 2 x 3 = 12, or 36 with count-pad.
    {{{3, 3, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false}, {3, 4}, {1, 6}},
    {{{3, 3, 4}, {2, 1, 3}, {0, 2, 3}, {1, 2, 3}, true}, {2, 3}, {2, 5}},
    // Innermost leading pads 2 and 3: each cell inside counted once.
    {{{3, 3, 5}, {1, 2, 1}, {1, 0, 2}, {1, 1, 2}, false}, {2, 2}, {1, 6, 11}},
    {{{2, 2, 12}, {1, 1, 2}, {0, 1, 3}, {1, 0, 3}, true}, {2, 2}, {1, 3, 8}},
    {{{2, 2, 12}, {2, 2, 5}, {0, 0, 0}, {0, 0, 0}, false}, {1, 2}, {2, 4}},
    // Four spatial axes.
    {{{2, 1, 2, 4}, {1, 1, 1, 2}, {1, 0, 1, 2}, {0, 0, 1, 1}, false}, {2, 2, 2}, {1, 5}},
    {{{2, 2, 3, 5}, {2, 1, 2, 3}, {0, 1, 1, 0}, {1, 1, 2, 3}, true}, {2, 2, 2}, {1, 3}},
};

const std::vector<Case> kPack8Cases = {
    // Stride case 1: rows of 5, 8, 20 and 22 columns, pads on the leading and the
    // innermost axes (the 3 x 3 x 3 corner divides by 8, or 27 with count-pad).
    {{{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false}, {3, 2}, {5, 8, 20, 22}},
    {{{2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {2, 3}, {5, 8, 20}},
    {{{1, 2, 3}, {1, 1, 1}, {0, 1, 2}, {0, 1, 1}, false}, {2, 2}, {5, 22}},
    {{{5, 5, 3}, {1, 1, 1}, {2, 2, 1}, {2, 2, 1}, false}, {2, 2}, {8, 13}},
    {{{3, 2, 1}, {1, 1, 1}, {2, 1, 0}, {0, 1, 0}, false}, {2, 2}, {16, 17}},
    // Stride case 2.
    {{{2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, false}, {2, 3}, {5, 8, 20, 22}},
    {{{2, 2, 2}, {2, 2, 2}, {1, 0, 1}, {1, 1, 1}, true}, {2, 2}, {5, 20}},
    // Stride case 3; a row of 16 input columns with trailing pad 1 (W = 8).
    {{{3, 3, 3}, {2, 2, 2}, {0, 0, 0}, {0, 0, 1}, false}, {2, 2}, {8}},
    {{{3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, false}, {2, 3}, {5, 8, 20, 22}},
    {{{3, 3, 3}, {2, 2, 2}, {0, 1, 0}, {1, 1, 1}, true}, {2, 2}, {7, 16}},
    // Four spatial axes.
    {{{2, 2, 2, 2}, {2, 2, 2, 2}, {0, 1, 0, 1}, {1, 0, 0, 1}, true}, {2, 2, 2}, {5, 9}},
    {{{3, 1, 2, 3}, {1, 1, 1, 1}, {1, 0, 1, 1}, {1, 0, 0, 1}, false}, {2, 2, 2}, {8, 11}},
};

// One level of a family's table on one or several threads.
template <const simd::KernelTable<pnd::PoolingNDFactory>& (*kTable)()>
class NDLevels : public testing::TestWithParam<LevelThreads> {
protected:
    void SetUp() override {
        level_ = kTable()[std::get<0>(GetParam())];
        if (!nodra::test::levelRunsHere(level_.level)) {
            GTEST_SKIP() << nodra::test::notRunHere(level_.level);
        }
    }
    uint32_t threads() const { return std::get<1>(GetParam()); }

    simd::KernelLevel<pnd::PoolingNDFactory> level_{};
};

using LargeNDLevels = NDLevels<&pnd::largeKernelTable>;
using Pack8NDLevels = NDLevels<&pnd::pack8KernelTable>;

TEST_P(LargeNDLevels, MatchesReferenceForEveryWindowAndKind) {
    auto owner = std::make_shared<NodraInstance>(threads());
    uint32_t seed = 1;
    runCases(kLargeCases, nodra::kernelContextOf(owner), level_.create, seed);
}

TEST_P(Pack8NDLevels, MatchesReferenceForEveryWindowAndKind) {
    auto owner = std::make_shared<NodraInstance>(threads());
    uint32_t seed = 1;
    runCases(kPack8Cases, nodra::kernelContextOf(owner), level_.create, seed);
}

// Outputs of fewer work items than the pool has threads: one job per item, a
// single job inline. Windows wholly in the padding give the neutral value.
void smallOutputs(pnd::PoolingNDFactory create, const std::vector<Case>& cases) {
    auto owner = std::make_shared<NodraInstance>(8);
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (const Case& cs : cases) {
        for (const KindCase& k : kKinds) {
            auto made = makeKernel(instance, k.kind, k.cip, cs.g, create);
            std::vector<int64_t> out = cs.leadingOut;
            out.push_back(cs.widths[0]);
            const Extents e = extentsFor(cs.g, out);
            SCOPED_TRACE(testing::Message() << describe(cs.g, e) << " kind " << k.kind);
            const auto data = randomData(product(e.in), 5, -1.0f, 1.0f);
            runAndCompare(*made->kernel, instance, data, 1, 1, e, cs.g, k.kind, k.cip,
                          FencedFloats::Flush::End);
            if (testing::Test::HasFatalFailure()) return;
            const int32_t items = dynamic_cast<const pnd::Kernel&>(*made->kernel).workItems();
            EXPECT_EQ(dynamic_cast<const pnd::Kernel&>(*made->kernel).jobCount(),
                      std::min(items, 8));
        }
    }
}

TEST_P(LargeNDLevels, OutputsSmallerThanTheThreadCount) {
    smallOutputs(level_.create,
                 {
                     {{{2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {1, 1}, {1}},
                     {{{2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {1, 1}, {5}},
                     {{{2, 2, 4}, {1, 1, 2}, {2, 2, 4}, {2, 2, 4}, false}, {2, 1}, {3}},
                 });
}

TEST_P(Pack8NDLevels, OutputsSmallerThanTheThreadCount) {
    smallOutputs(level_.create,
                 {
                     {{{2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {1, 1}, {3}},
                     {{{2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false}, {1, 3}, {40}},
                     {{{3, 3, 3}, {1, 1, 1}, {3, 3, 3}, {3, 3, 3}, false}, {2, 1}, {9}},
                 });
}

// Two runs with different shapes give what two fresh kernels give, bit for bit.
void reshapes(pnd::PoolingNDFactory create, const GeometryND& g) {
    auto owner = std::make_shared<NodraInstance>(3);
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (const KindCase& k : kKinds) {
        auto reused = makeKernel(instance, k.kind, k.cip, g, create);
        for (const std::vector<int64_t>& out :
             {std::vector<int64_t>{2, 3, 9}, std::vector<int64_t>{3, 2, 20}}) {
            const Extents e = extentsFor(g, out);
            const auto data = randomData(2 * product(e.in), 9, -1.0f, 1.0f);
            const ConstTensor in(data.data(), shapeOf(1, 2, e.in), kDatatypeFloat32, instance);
            std::vector<float> a(2 * product(e.out), kCanary);
            std::vector<float> b(a.size(), kCanary);
            Tensor outA(a.data(), shapeOf(1, 2, e.out), kDatatypeFloat32, instance);
            Tensor outB(b.data(), shapeOf(1, 2, e.out), kDatatypeFloat32, instance);
            reused->kernel->run(&outA, &in);
            makeKernel(instance, k.kind, k.cip, g, create)->kernel->run(&outB, &in);
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << "kind " << k.kind << " out " << out[2];
        }
    }
}

TEST_P(LargeNDLevels, NewShapesGiveWhatAFreshKernelGives) {
    reshapes(level_.create, {{3, 2, 4}, {1, 1, 2}, {1, 0, 1}, {1, 1, 1}, true});
}

TEST_P(Pack8NDLevels, NewShapesGiveWhatAFreshKernelGives) {
    reshapes(level_.create, {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false});
}

INSTANTIATE_TEST_SUITE_P(Levels, LargeNDLevels, levelThreadCases(pnd::largeKernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(pnd::largeKernelTable(), info);
                         });
INSTANTIATE_TEST_SUITE_P(Levels, Pack8NDLevels, levelThreadCases(pnd::pack8KernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(pnd::pack8KernelTable(), info);
                         });

// The entry points build the first admitted row's kernel.
TEST(PoolingND, ChoosesTheFirstAdmittedLevel) {
    const int32_t k[3] = {2, 2, 4};
    const int32_t s[3] = {1, 1, 1};
    const int32_t p[3] = {0, 0, 0};
    auto large = pnd::createLarge(KernelContext(), 0, false, 3, k, s, p, p);
    auto pack8 = pnd::createPack8(KernelContext(), 0, false, 3, k, s, p, p);
    const auto sameType = [](const auto& table, const simd::Pooling& kernel) {
        for (const auto& row : table) {
            if (!simd::isLevelAdmitted(row.level)) continue;
            const int32_t k3[3] = {2, 2, 4};
            const int32_t s3[3] = {1, 1, 1};
            const int32_t p3[3] = {0, 0, 0};
            auto probe = row.create(KernelContext(), 0, false, 3, k3, s3, p3, p3);
            return typeid(*probe) == typeid(kernel);
        }
        return false;
    };
    EXPECT_TRUE(sameType(pnd::largeKernelTable(), *large));
    EXPECT_TRUE(sameType(pnd::pack8KernelTable(), *pack8));
}

// The divisor table and its rows (W = 5, rounded up to whole groups at Pack8): pads
// 1 on every side, the corner window holds 2 x 2 x 2 = 8 cells of a 3 x 3 x 3
// window (27 with count-pad), and 2 x 2 x 3 = 12 of a 3 x 3 x 4 one (36).
TEST(PoolingND, CornerDivisors) {
    auto owner = std::make_shared<NodraInstance>(2);
    const KernelContext instance = nodra::kernelContextOf(owner);
    struct Family {
        const simd::KernelTable<pnd::PoolingNDFactory>& table;
        GeometryND g;
        float inside, withPad;
    };
    const Family families[] = {
        {pnd::pack8KernelTable(), {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false}, 8, 27},
        {pnd::largeKernelTable(), {{3, 3, 4}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, false}, 12, 36},
    };
    for (const Family& f : families) {
        for (const auto& row : f.table) {
            if (!nodra::test::levelRunsHere(row.level)) continue;
            for (bool cip : {false, true}) {
                SCOPED_TRACE(testing::Message() << simd::isaLevelName(row.level) << " kernel "
                                                << f.g.k[2] << (cip ? " count-pad" : ""));
                auto made = makeKernel(instance, 1, cip, f.g, row.create);
                const Extents e = extentsFor(f.g, {2, 3, 5});
                const std::vector<float> ones(product(e.in), 1.0f);
                std::vector<float> out(product(e.out), kCanary);
                const ConstTensor in(ones.data(), shapeOf(1, 1, e.in), kDatatypeFloat32, instance);
                Tensor o(out.data(), shapeOf(1, 1, e.out), kDatatypeFloat32, instance);
                made->kernel->run(&o, &in);
                const auto& k = dynamic_cast<const pnd::Kernel&>(*made->kernel);
                const int64_t rowLength =
                    (5 + k.groupWidth() - 1) / k.groupWidth() * k.groupWidth();
                EXPECT_EQ(k.divisorRowLength(), rowLength);
                ASSERT_NE(k.divisorTable(), nullptr);
                EXPECT_EQ(k.divisorTable()[0], 1.0f / (cip ? f.withPad : f.inside));
                EXPECT_FLOAT_EQ(out[0], cip ? f.inside / f.withPad : 1.0f);
            }
        }
    }
}

// An output without elements: nothing is read or written, and no table is built.
TEST(PoolingND, EmptyOutputComputesNothing) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const GeometryND g = {{2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false};
    for (pnd::PoolingNDFactory create : {&pnd::createLarge, &pnd::createPack8}) {
        for (int32_t kind : {0, 1}) {
            auto made = makeKernel(instance, kind, false, g, create);
            const ConstTensor in(nullptr, Shape(std::vector<int32_t>{0, 2, 3, 3, 6}),
                                 kDatatypeFloat32, instance);
            Tensor out(nullptr, Shape(std::vector<int32_t>{0, 2, 2, 2, 3}), kDatatypeFloat32,
                       instance);
            EXPECT_NO_THROW(made->kernel->run(&out, &in));
            const auto& k = dynamic_cast<const pnd::Kernel&>(*made->kernel);
            EXPECT_EQ(k.workItems(), 0);
            EXPECT_EQ(k.divisorTable(), nullptr);
        }
    }
}

TEST(PoolingND, RefusesUnusableTensors) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const GeometryND g = {{2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false};
    auto made = makeKernel(instance, 0, false, g, &pnd::createLarge);
    std::vector<float> in(256, 1.0f);
    std::vector<float> out(256, kCanary);
    auto runWith = [&](const Shape& outShape, const Shape& inShape) {
        const ConstTensor i(in.data(), inShape, kDatatypeFloat32, instance);
        Tensor o(out.data(), outShape, kDatatypeFloat32, instance);
        made->kernel->run(&o, &i);
    };
    EXPECT_THROW(runWith(Shape(std::vector<int32_t>{1, 1, 1, 1, 1}),
                         Shape(std::vector<int32_t>{1, 1, 2, 2, 4, 1})),
                 NodraInvalidArgument);
    EXPECT_THROW(runWith(Shape(std::vector<int32_t>{1, 2, 1, 1, 1}),
                         Shape(std::vector<int32_t>{1, 1, 2, 2, 4})),
                 NodraInvalidArgument);
    EXPECT_EQ(out[0], kCanary);
    runWith(Shape(std::vector<int32_t>{1, 1, 1, 1, 1}), Shape(std::vector<int32_t>{1, 1, 2, 2, 4}));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], kCanary);
}

}  // namespace
}  // namespace pooling_nd_test
