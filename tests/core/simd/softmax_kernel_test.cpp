// Softmax kernels: every admitted core against a double-precision reference over
// row and strided layouts with odd sizes, on one and on four threads; extreme
// inputs, in-place runs, empty layouts, creation and the thread split.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/softmax.h"
#include "core/simd/softmax_cores.h"
#include "core/base/tensor.h"
#include "support/guarded_floats.h"
#include "support/split_probe.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace softmax_kernel_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using test::GuardedFloats;
using util::exceptions::NodraInternalLogicError;

const float kInf = std::numeric_limits<float>::infinity();

// The name only labels failure messages; the level is the key with which makeKernel finds the
// table row again.
struct Core {
    const char* name;
    IsaLevel level;
};

// The rows of the family's table the processor admits.
std::vector<Core> admittedCores() {
    std::vector<Core> out;
    // Filtering here keeps the tests from running instructions the processor lacks, so the
    // per-core loops need no check of their own.
    for (const KernelLevel<Softmax::Factory>& row : Softmax::kernelTable()) {
        if (isLevelAdmitted(row.level)) out.push_back({isaLevelName(row.level), row.level});
    }
    return out;
}

// The kernel of a level's row, configured; empty without an admitted row.
std::shared_ptr<Softmax> makeKernel(IsaLevel level, const KernelContext& context,
                                    const Shape& shape, int32_t axis, bool logForm) {
    const KernelLevel<Softmax::Factory>* row = findKernelLevel(Softmax::kernelTable(), level);
    // The null check comes before the call through row, and the condition as a whole selects
    // between create and nullptr. Type 1 is the element type that SoftmaxCreate shows to build a
    // kernel.
    auto kernel = row != nullptr && isLevelAdmitted(level) ? row->create(1) : nullptr;
    // create only picks the core; shape, axis and form arrive here, so this has to happen before
    // run.
    if (kernel) kernel->configure(context, shape, axis, logForm);
    return kernel;
}

// Runs the kernel from a guarded copy of src into a guarded destination.
std::vector<float> runGuarded(Softmax& kernel, const KernelContext& context,
                              const std::vector<float>& src, const Shape& shape) {
    GuardedFloats in(src.size()), out(src.size());
    std::copy(src.begin(), src.end(), in.data());
    // No softmax value is negative, so an element the kernel leaves out keeps -7 and fails the
    // comparison instead of passing by chance.
    std::fill(out.data(), out.data() + out.size(), -7.0f);
    Tensor dst(out.data(), shape, 1, context);
    const ConstTensor source(in.data(), shape, 1, context);
    kernel.run(dst, source);
    // The result is copied out because both guarded buffers end with this call.
    return {out.data(), out.data() + out.size()};
}

// The generator is seeded by the caller, so each core and each thread count sees the same input
// and a failure can be repeated.
std::vector<float> randomValues(size_t n, float range, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-range, range);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Softmax (or its logarithm) of every (outer, inner) position in double.
std::vector<double> reference(const std::vector<float>& x, const Shape& shape, int32_t axis,
                              bool logForm) {
    // A negative axis counts from the end: axis -2 of {3, 700, 8} becomes 1.
    const uint32_t a = axis < 0 ? axis + shape.rank() : axis;
    // The shape is read as outer * extent * inner around the axis. For {2, 3, 5} and axis 1 that
    // is 2 * 3 * 5, and each of the 2 * 5 (outer, inner) pairs is a softmax of its own over 3
    // values.
    const uint64_t extent = shape.dim(a), outer = shape.countTo(a), inner = shape.countFrom(a + 1);
    std::vector<double> y(x.size());
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t i = 0; i < inner; ++i) {
            // Neighbours along the axis lie inner elements apart. In {2, 3, 5} with axis 1, o = 1,
            // i = 4 and k = 2 give (1 * 3 + 2) * 5 + 4 = 29, the last of the 30 elements.
            auto at = [&](uint64_t k) { return (o * extent + k) * inner + i; };
            double m = -INFINITY;
            // Subtracting the maximum leaves exponents of at most 0, so exp cannot overflow; for
            // finite input the largest element adds exp(0) = 1, which keeps sum at 1 or more.
            for (uint64_t k = 0; k < extent; ++k) m = std::max(m, double(x[at(k)]));
            double sum = 0.0;
            for (uint64_t k = 0; k < extent; ++k) sum += std::exp(x[at(k)] - m);
            for (uint64_t k = 0; k < extent; ++k) {
                const double d = x[at(k)] - m;
                // The log form is computed as a difference, not as the log of the quotient, which
                // would become log(0) once exp(d) underflows.
                y[at(k)] = logForm ? d - std::log(sum) : std::exp(d) / sum;
            }
        }
    }
    return y;
}

// Runs each test once per thread count, with a fresh instance whose pool has that many threads.
// The expectations are the same for both counts, so a result that depended on how the work is
// split would show up here.
class SoftmaxKernel : public ::testing::TestWithParam<uint32_t> {
protected:
    // gtest sets the parameter before it constructs the fixture, so a member initialiser may
    // already read it. The instance is held by shared_ptr because kernelContextOf takes it in that
    // form.
    std::shared_ptr<NodraInstance> instance_ = std::make_shared<NodraInstance>(GetParam());
};

// Row path (last axis) and strided path (inner > 1, lane groups with 1 to L
// valid lanes), sizes not multiples of 4 or 8, some large enough to be split
// over the threads. Softmax within 2e-5 relative (the vector exponential's
// accuracy), log-softmax within 3e-5 absolute (the vector logarithm's).
TEST_P(SoftmaxKernel, MatchesDoubleReference) {
    struct Case {
        std::vector<int32_t> dims;
        int32_t axis;
    };
    // {40, 1031}, {64, 33, 20}, {5, 300, 17} and {3, 700, 8} hold more than 16384 elements, so
    // they are the ones that can be split; the last has 16800. {4, 1, 7} on axis 1 has an extent
    // of 1, where softmax is 1 and its logarithm 0.
    const Case cases[] = {
        {{1, 1000}, -1},    {{7, 13}, 1},        {{7, 13}, 0},       {{2, 3, 5}, 0},
        {{2, 3, 5}, 1},     {{2, 3, 5}, 2},      {{3, 37, 9}, 1},    {{64, 33, 20}, 2},
        {{5, 300, 17}, 1},  {{4, 1, 7}, 1},      {{1, 1}, 1},        {{9, 3}, 1},
        {{2, 6, 2, 11}, 1}, {{40, 1031}, -1},    {{3, 700, 8}, -2},
    };
    for (const Core& core : admittedCores()) {
        for (const Case& c : cases) {
            const Shape shape(c.dims);
            // A range of 10 keeps two values at most 20 apart, far from the distance of 85 at
            // which the vector exponential clamps; ExtremeInputs covers that case.
            const auto x = randomValues(shape.elementCount(), 10.0f, 21);
            for (bool logForm : {false, true}) {
                SCOPED_TRACE(testing::Message() << core.name << " " << shape.toString() << " axis "
                                                << c.axis << (logForm ? " log" : ""));
                const auto kernel =
                    makeKernel(core.level, kernelContextOf(instance_), shape, c.axis, logForm);
                ASSERT_NE(kernel, nullptr);
                const auto got = runGuarded(*kernel, kernelContextOf(instance_), x, shape);
                const auto want = reference(x, shape, c.axis, logForm);
                int reported = 0;
                for (size_t k = 0; k < got.size(); ++k) {
                    // The softmax bound scales with the expected value, 1e-5 for 0.5, and the
                    // 1e-37 keeps it from shrinking to nothing for results near zero. Log values
                    // may be close to 0 themselves, so their bound is absolute.
                    const double tolerance = logForm ? 3e-5 : 2e-5 * want[k] + 1e-37;
                    // Written as a negated <= so that a NaN counts as a mismatch; a plain > would
                    // let it through. The counter moves only on a mismatch and caps the messages
                    // at five per case and form.
                    if (!(std::fabs(got[k] - want[k]) <= tolerance) && reported++ < 5) {
                        ADD_FAILURE() << "at " << k << " got " << got[k] << " want " << want[k];
                    }
                }
            }
        }
    }
}

// The same kernel run in place gives what it gives into a separate buffer.
TEST_P(SoftmaxKernel, InPlaceEqualsSeparateBuffers) {
    for (const Core& core : admittedCores()) {
        // The three axes of {3, 45, 11} give an inner size of 495, 11 and 1, so both the strided
        // and the row path run in place.
        for (int32_t axis : {0, 1, 2}) {
            const Shape shape(3, 45, 11);
            const auto x = randomValues(shape.elementCount(), 5.0f, 3);
            for (bool logForm : {false, true}) {
                const auto kernel =
                    makeKernel(core.level, kernelContextOf(instance_), shape, axis, logForm);
                const auto separate = runGuarded(*kernel, kernelContextOf(instance_), x, shape);
                std::vector<float> buffer = x;
                Tensor dst(buffer.data(), shape, 1, kernelContextOf(instance_));
                const ConstTensor src(buffer.data(), shape, 1, kernelContextOf(instance_));
                // Source and destination share one buffer, so a core that overwrote an element
                // before its last read of it would give different values here.
                kernel->run(dst, src);
                // Exact equality is right because the same kernel does the same arithmetic on the
                // same input; only the buffers differ.
                EXPECT_EQ(buffer, separate) << core.name << " axis " << axis;
            }
        }
    }
}

// Huge, tiny and infinite inputs. Softmax stays finite in [0, 1] on every core;
// a value 200 below the maximum gives exp(-85) * inv on the vector cores (whose
// exponential clamps) and 0 on the portable core, while its log form is exactly
// -200 - log(sum) everywhere; a row of -infinity gives 1/extent on the vector
// cores and NaN on the portable core.
TEST_P(SoftmaxKernel, ExtremeInputs) {
    const float big = FLT_MAX;
    for (const Core& core : admittedCores()) {
        SCOPED_TRACE(core.name);
        // The portable core calls for other expectations in two places below: far below the
        // maximum, and in the row of -infinity.
        const bool vector = core.level != IsaLevel::NOSIMD;
        for (int32_t axis : {0, 1}) {
            // Rows (axis 1) or columns (axis 0) of 11 values each.
            const Shape shape = axis == 1 ? Shape(5, 11) : Shape(11, 5);
            const std::vector<float> line[5] = {
                {1e30f, -1e30f, big, -big, 0, 1, 2, 3, 4, 5, 6},
                {3e38f, 3e38f, -3e38f, 0, 0, 0, 0, 0, 0, 0, -kInf},
                {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                {0, -200, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                {-kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf},
            };
            std::vector<float> x(55);
            for (size_t r = 0; r < 5; ++r) {
                for (size_t k = 0; k < 11; ++k) x[axis == 1 ? r * 11 + k : k * 5 + r] = line[r][k];
            }
            auto value = [&](const std::vector<float>& y, size_t r, size_t k) {
                return y[axis == 1 ? r * 11 + k : k * 5 + r];
            };
            const auto y =
                runGuarded(*makeKernel(core.level, kernelContextOf(instance_), shape, axis, false),
                           kernelContextOf(instance_), x, shape);
            for (size_t r = 0; r < 4; ++r) {
                double sum = 0.0;
                for (size_t k = 0; k < 11; ++k) {
                    const float v = value(y, r, k);
                    // Both comparisons are false for NaN, so this rejects NaN as well as values
                    // out of range.
                    ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << "row " << r << " at " << k << ": " << v;
                    sum += v;
                }
                EXPECT_NEAR(sum, 1.0, 1e-5) << "row " << r;
            }
            EXPECT_NEAR(value(y, 2, 4), 1.0 / 11.0, 1e-6);
            const float farBelow = value(y, 3, 1);
            if (vector) {
                // The expected value is about 1.2e-38, so the tolerance is scaled by exp(-85); a
                // usual absolute one such as 1e-6 would accept 0 too.
                EXPECT_NEAR(farBelow, std::exp(-85.0) / 10.0, 1e-5 * std::exp(-85.0));
            } else {
                // exp(-200) is about 1e-87, far below the smallest float, so without a clamp it
                // rounds to 0.
                EXPECT_EQ(farBelow, 0.0f);
            }
            for (size_t k = 0; k < 11; ++k) {
                if (vector) {
                    EXPECT_NEAR(value(y, 4, k), 1.0 / 11.0, 1e-6);
                } else {
                    EXPECT_TRUE(std::isnan(value(y, 4, k)));
                }
            }

            const auto z =
                runGuarded(*makeKernel(core.level, kernelContextOf(instance_), shape, axis, true),
                           kernelContextOf(instance_), x, shape);
            for (size_t r = 0; r < 4; ++r) {
                for (size_t k = 0; k < 11; ++k) {
                    ASSERT_TRUE(value(z, r, k) <= 2e-6f) << "row " << r << " at " << k;
                }
            }
            EXPECT_NEAR(value(z, 2, 0), std::log(1.0 / 11.0), 1e-5);
            // The log form stays exact far below the maximum on every core.
            EXPECT_NEAR(value(z, 3, 1), -200.0 - std::log(10.0), 1e-4);
            EXPECT_NEAR(value(z, 3, 0), -std::log(10.0), 1e-5);
        }
    }
}

// Layouts with no element write nothing.
TEST_P(SoftmaxKernel, EmptyLayoutsWriteNothing) {
    for (const Core& core : admittedCores()) {
        // Looping over all axes puts the zero in each role: for {3, 0, 4} it falls in the inner
        // size on axis 0, in the extent on axis 1 and in the outer size on axis 2.
        for (const auto& dims : {std::vector<int32_t>{0, 5}, std::vector<int32_t>{3, 0, 4},
                                 std::vector<int32_t>{3, 4, 0}}) {
            for (int32_t axis = 0; axis < static_cast<int32_t>(dims.size()); ++axis) {
                const Shape shape(dims);
                const auto kernel =
                    makeKernel(core.level, kernelContextOf(instance_), shape, axis, false);
                // One float is enough backing for a layout of no elements, and a write to the
                // first position would change it.
                float word = 3.0f;
                Tensor dst(&word, shape, 1, kernelContextOf(instance_));
                const ConstTensor src(&word, shape, 1, kernelContextOf(instance_));
                kernel->run(dst, src);
                EXPECT_EQ(word, 3.0f) << core.name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SoftmaxKernel, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // Gives names ending in threads1 or threads4; gtest accepts only
                             // letters, digits and underscores here.
                             return "threads" + std::to_string(info.param);
                         });

TEST(SoftmaxCreate, OnlyFloat32BuildsAKernel) {
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_TRUE(Softmax::isSupported(kernelContextOf(instance), 1));
    // An unsupported type is answered with a null kernel, not with an exception as a bad axis is,
    // so callers must test the pointer.
    for (int32_t type : {0, 2, 6, 10, 11, 16}) {
        EXPECT_FALSE(Softmax::isSupported(kernelContextOf(instance), type)) << type;
        EXPECT_EQ(Softmax::create(kernelContextOf(instance), Shape(2, 3), type, -1, false), nullptr)
            << type;
        // The rows refuse the type themselves, so a caller that goes through the table, as
        // makeKernel does, gets the same answer as from create.
        for (const KernelLevel<Softmax::Factory>& row : Softmax::kernelTable()) {
            EXPECT_EQ(row.create(type), nullptr) << isaLevelName(row.level);
        }
    }
    const auto kernel = Softmax::create(kernelContextOf(instance), Shape(2, 3), 1, -1, false);
    ASSERT_NE(kernel, nullptr);
    EXPECT_TRUE(kernel->isAvailable());
}

TEST(SoftmaxCreate, AxisRange) {
    auto instance = std::make_shared<NodraInstance>(1);
    const Shape shape(2, 3, 5);
    // Rank 3 allows -3 to 2, so 3 and -4 are the nearest values outside. The smallest int32_t is
    // still negative after the rank is added.
    for (int32_t axis : {3, -4, 100, std::numeric_limits<int32_t>::min()}) {
        try {
            Softmax::create(kernelContextOf(instance), shape, 1, axis, false);
            ADD_FAILURE() << "axis " << axis << " accepted";
        } catch (const NodraInternalLogicError& e) {
            EXPECT_EQ(e.message(), "Axis is out of range.");
            EXPECT_EQ(e.status(), -128);
        }
    }
    // Axis -1 and rank - 1 configure the same kernel.
    const auto x = randomValues(30, 3.0f, 4);
    const auto last = runGuarded(*Softmax::create(kernelContextOf(instance), shape, 1, -1, true),
                                 kernelContextOf(instance), x, shape);
    const auto two = runGuarded(*Softmax::create(kernelContextOf(instance), shape, 1, 2, true),
                                kernelContextOf(instance), x, shape);
    EXPECT_EQ(last, two);
}

TEST(SoftmaxCreate, CountsAtOrPast2Pow31AreRefused) {
    // 2^31 is one more than the largest int32_t, hence the int64_t dimensions. Only a shape is
    // passed, so the refusal is tested without allocating that many elements.
    auto instance = std::make_shared<NodraInstance>(1);
    // 2^31 rows of one element, and an extent of 2^31.
    EXPECT_THROW(Softmax::create(kernelContextOf(instance),
                                 Shape(std::vector<int64_t>{2147483648LL, 1}), 1, 1, false),
                 NodraInternalLogicError);
    EXPECT_THROW(Softmax::create(kernelContextOf(instance),
                                 Shape(std::vector<int64_t>{1, 2147483648LL}), 1, 1, false),
                 NodraInternalLogicError);
}

TEST(SoftmaxCreate, RunRefusesTensorsSmallerThanConfigured) {
    auto instance = std::make_shared<NodraInstance>(1);
    const auto kernel = Softmax::create(kernelContextOf(instance), Shape(4, 6), 1, 1, false);
    // 23 is one element short of the configured 4 * 6 = 24, the closest size that must be refused.
    std::vector<float> small(23, 0.0f), good(24, 0.0f);
    Tensor smallDst(small.data(), Shape(23u), 1, kernelContextOf(instance));
    Tensor goodDst(good.data(), Shape(4, 6), 1, kernelContextOf(instance));
    const ConstTensor smallSrc(small.data(), Shape(23u), 1, kernelContextOf(instance));
    const ConstTensor goodSrc(good.data(), Shape(4, 6), 1, kernelContextOf(instance));
    // Each call has just one bad tensor, so the destination and the source check are proved
    // separately.
    EXPECT_THROW(kernel->run(smallDst, goodSrc), NodraInternalLogicError);
    EXPECT_THROW(kernel->run(goodDst, smallSrc), NodraInternalLogicError);
    // Shape and size fit here, which leaves the element type as the only reason to refuse.
    const ConstTensor intSrc(good.data(), Shape(4, 6), 6, kernelContextOf(instance));
    EXPECT_THROW(kernel->run(goodDst, intSrc), NodraInternalLogicError);
}

// Work of at most 16384 elements stays on the calling thread; more is split.
TEST(SoftmaxThreads, SmallWorkRunsInline) {
    // Two threads are needed, as a pool of one runs its work inline and no case could split.
    auto instance = std::make_shared<NodraInstance>(2);
    auto pool = instance->getThreadPool().lock();
    struct Case {
        std::vector<int32_t> dims;
        int32_t axis;
        bool splits;
    };
    // 2 * 8192 is exactly 16384 and stays inline, while 3 * 8192 = 24576 is split. {9, 2048, 1}
    // has an inner size of 1, so its 18432 elements count as nine rows although the axis is not
    // the last.
    const Case cases[] = {
        {{2, 8192}, 1, false},
        {{3, 8192}, 1, true},
        {{1, 2048, 8}, 1, false},  // one group of 8 (or two of 4) lanes
        {{9, 2048, 1}, 1, true},
    };
    for (const Core& core : admittedCores()) {
        for (const Case& c : cases) {
            const Shape shape(c.dims);
            const auto kernel =
                makeKernel(core.level, kernelContextOf(instance), shape, c.axis, false);
            // Only where the work runs matters here, so the kernel runs in place on constant input
            // and the values are not checked.
            std::vector<float> buffer(shape.elementCount(), 0.5f);
            Tensor dst(buffer.data(), shape, 1, kernelContextOf(instance));
            const ConstTensor src(buffer.data(), shape, 1, kernelContextOf(instance));
            test::SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] { kernel->run(dst, src); }), c.splits)
                << core.name << " " << shape.toString();
        }
    }
}

// The SSE2 core computes under round-to-nearest whatever the caller's rounding
// mode, and gives the caller's mode back.
TEST(SoftmaxSse2, RoundingModeOfTheCallerIsKept) {
    if (!isLevelAdmitted(IsaLevel::SSE2)) GTEST_SKIP() << "SSE2 not admitted";
    auto instance = std::make_shared<NodraInstance>(1);
    const Shape shape(3, 37);
    const auto x = randomValues(shape.elementCount(), 20.0f, 6);
    const auto kernel = makeKernel(IsaLevel::SSE2, kernelContextOf(instance), shape, 1, true);
    // The baseline is taken before the mode changes, with the same kernel that runs again below.
    const auto nearest = runGuarded(*kernel, kernelContextOf(instance), x, shape);
    const unsigned saved = _mm_getcsr();
    // Bits 0x6000 of MXCSR select the rounding mode; they are cleared first so that no bit of the
    // old mode mixes with the new one.
    _mm_setcsr((saved & ~0x6000u) | 0x2000u);  // round down
    const auto down = runGuarded(*kernel, kernelContextOf(instance), x, shape);
    const unsigned after = _mm_getcsr();
    // The saved register is put back before the expectations, so they and later tests run under
    // the original mode.
    _mm_setcsr(saved);
    // Only the rounding bits are compared, because the arithmetic in between may set the sticky
    // exception flags in the same register.
    EXPECT_EQ(after & 0x6000u, 0x2000u);
    EXPECT_EQ(nearest, down);
}

}  // namespace
}  // namespace softmax_kernel_test
}  // namespace nodra::core::simd
