// Resize kernels: linear, crop and nearest results of every admitted core
// against plain double-precision references, on one and on four threads, with
// inputs and outputs that end right before a protected page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/resize.h"
#include "core/simd/resize_internal.h"
#include "core/base/tensor.h"
#include "support/guarded_floats.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace resize_kernel_test {
namespace {

using namespace resize_code;
using core::ConstTensor;
using core::Tensor;
using resize::Resize2D;
using test::GuardedFloats;
using util::exceptions::NodraInternalLogicError;

// Preset in the output buffers before a run. The random inputs lie in [-1, 1) and the fill is 7.5,
// so an element the kernel never wrote cannot pass for a result.
constexpr float kSentinel = -12345.0f;
// Lies outside the [-1, 1) range of the random inputs, so no blend of them can be mistaken for a
// filled element. It is exact in float, which lets the tests compare it with ==.
constexpr float kFill = 7.5f;

struct Core {
    const char* name;
    IsaLevel level;
};

// The rows of the family's table the processor admits.
std::vector<Core> admittedCores() {
    std::vector<Core> out;
    for (const KernelLevel<Resize2D::Factory>& row : Resize2D::kernelTable()) {
        if (isLevelAdmitted(row.level)) out.push_back({isaLevelName(row.level), row.level});
    }
    return out;
}

// Per-axis vectors run from the innermost axis outwards, the opposite of Shape: index 0 is the
// width and index 1 the height. The two roi vectors may stay empty unless the coordinate mode is
// crop, since the reference reads them in that mode only.
struct Settings {
    int32_t mode = kModeLinear;
    int32_t nearestMode = kNearestRoundPreferFloor;
    int32_t coordinateMode = kHalfPixel;
    std::vector<float> scales;  // innermost first
    std::vector<float> roiStart;
    std::vector<float> roiEnd;
};

// The kernel of a level's row (whether admitted or not).
std::shared_ptr<Resize> makeKernel(IsaLevel level, const KernelContext& context,
                                   const Settings& s) {
    // The row is dereferenced without a check, so the level must be in the table. Callers pass
    // levels taken from that same table, or NOSIMD.
    const KernelLevel<Resize2D::Factory>* row = findKernelLevel(Resize2D::kernelTable(), level);
    return row->create(context, s.mode, s.nearestMode, s.coordinateMode, -0.75f, false, kFill,
                       s.scales, s.roiStart, s.roiEnd);
}

// The same seed gives the same data on each call, so every core is fed identical input and a
// failure can be repeated.
std::vector<float> randomValues(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Runs the kernel on a guarded copy of `in`; the output starts as the sentinel.
std::vector<float> runGuarded(Resize& kernel, const KernelContext& context,
                              const std::vector<float>& in, const Shape& inShape,
                              const Shape& outShape) {
    // Each run gets new buffers sized exactly to the shapes, so a kernel that is run twice must
    // use the pointers of the current call. Reading or writing one element past either end hits
    // the protected page.
    GuardedFloats src(in.size());
    std::copy(in.begin(), in.end(), src.data());
    GuardedFloats dst(outShape.elementCount());
    std::fill(dst.data(), dst.data() + dst.size(), kSentinel);
    Tensor output(dst.data(), outShape, 1, context);
    const ConstTensor input(src.data(), inShape, 1, context);
    kernel.run(output, input);
    // The two pointers select the iterator-range constructor, so this copies the output into an
    // ordinary vector before the guarded buffers are released.
    return {dst.data(), dst.data() + dst.size()};
}

// Maps output index o to an unclamped input position. Results may fall outside [0, nIn - 1]:
// half-pixel with scale 2 puts output 0 at 0.5 / 2 - 0.5 = -0.25. Callers clamp, and crop mode
// needs the raw value to decide what is filled.
double referenceCoordinate(int32_t mode, uint32_t o, uint32_t nOut, uint32_t nIn, double scale,
                           double r0, double r1) {
    // Scale 1.0 is the identity in every mode and must be tested before the switch. Otherwise
    // kTfHalfPixelForNearest would give o + 0.5, and crop mode would apply its region to an axis
    // that is not resized.
    if (scale == 1.0) return o;
    const double last = static_cast<double>(nIn) - 1.0;
    switch (mode) {
        case kHalfPixel: return (o + 0.5) / scale - 0.5;
        case kPytorchHalfPixel: return nOut < 2 ? 0.0 : (o + 0.5) / scale - 0.5;
        // The first and last outputs land on the first and last inputs: 3 inputs to 5 outputs puts
        // output 1 at 1 * 2 / 4 = 0.5. A single output would divide by zero, hence the separate
        // answer 0.
        case kAlignCorners: return nOut < 2 ? 0.0 : double(o) * last / (nOut - 1.0);
        case kAsymmetric: return o / scale;
        case kTfHalfPixelForNearest: return (o + 0.5) / scale;
        case kTfCropAndResize:
            // A single output samples the middle of the region; more outputs spread from r0 to r1
            // with both ends included. With r0 = -0.3, r1 = 1.1, 5 inputs and 8 outputs, x = -1.2
            // + 0.8 * o. If r1 < r0 the step is negative and the axis is mirrored.
            return nOut < 2 ? (r0 + r1) * 0.5 * last
                            : r0 * last + o * (r1 - r0) * last / (nOut - 1.0);
    }
    return 0.0;
}

// Where one axis samples: clamped position, and whether crop mode fills it (0
// inside, 1 outside, 2 within rounding of the edge: either is accepted).
struct Sample {
    double position;
    int outside;
};

// Builds one sample per output index of an axis. The axis number counts from the innermost,
// matching the order of scales and roi, so 0 gives the columns and 1 the rows.
std::vector<Sample> referenceAxis(const Settings& s, size_t axis, uint32_t nOut, uint32_t nIn) {
    const bool crop = s.coordinateMode == kTfCropAndResize;
    const double r0 = crop ? s.roiStart[axis] : 0.0;
    const double r1 = crop ? s.roiEnd[axis] : 0.0;
    const double last = nIn - 1.0;
    std::vector<Sample> out(nOut);
    for (uint32_t o = 0; o < nOut; ++o) {
        const double x = referenceCoordinate(s.coordinateMode, o, nOut, nIn, s.scales[axis], r0, r1);
        // Only the stored position is clamped; the outside test below works on the raw x. For x =
        // -1.2 the sample holds position 0 and is still marked outside.
        out[o].position = std::min(std::max(x, 0.0), last);
        // The band grows with |x| because float rounding does. A region of exactly 0 to 1 puts its
        // first and last samples right on the border, where a single-precision kernel may decide
        // either way, so these get code 2.
        const double edge = 1e-5 * (1.0 + std::fabs(x));
        // A scale of 1.0 is never filled even in crop mode, in step with the identity shortcut in
        // referenceCoordinate.
        if (!crop || s.scales[axis] == 1.0f || (x > edge && x < last - edge)) {
            out[o].outside = 0;
        } else if (x < -edge || x > last + edge) {
            out[o].outside = 1;
        } else {
            out[o].outside = 2;
        }
    }
    return out;
}

// Bilinear resize of every plane in double precision; checks `got` against it.
void expectLinearMatches(const std::vector<float>& got, const std::vector<float>& in,
                         const Shape& inShape, const Shape& outShape, const Settings& s,
                         double tolerance, const std::string& what) {
    const uint32_t inW = inShape.dim(-1), inH = inShape.dim(-2);
    const uint32_t outW = outShape.dim(-1), outH = outShape.dim(-2);
    // Everything before the last two axes is treated as a flat list of independent planes; a rank
    // 2 shape is a single plane.
    const uint64_t planes = outShape.countTo(-2);
    const auto columns = referenceAxis(s, 0, outW, inW);
    const auto rows = referenceAxis(s, 1, outH, inH);
    int reported = 0;
    for (uint64_t p = 0; p < planes; ++p) {
        const float* plane = in.data() + p * inW * inH;
        for (uint32_t y = 0; y < outH; ++y) {
            for (uint32_t x = 0; x < outW; ++x) {
                const float value = got[(p * outH + y) * outW + x];
                const Sample& r = rows[y];
                const Sample& c = columns[x];
                const auto y0 = static_cast<uint32_t>(std::floor(r.position));
                const auto x0 = static_cast<uint32_t>(std::floor(c.position));
                // The second neighbour is held at the last row. At position inH - 1 both
                // neighbours are the same row and the fraction is 0, and an input with a single
                // row or column works without a special case.
                const uint32_t y1 = std::min(y0 + 1, inH - 1);
                const uint32_t x1 = std::min(x0 + 1, inW - 1);
                const double fy = r.position - y0;
                const double fx = c.position - x0;
                auto at = [&](uint32_t yy, uint32_t xx) { return double(plane[yy * inW + xx]); };
                const double want = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                                    fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
                // One axis outside the crop is enough to fill the element: an inside row (0) and
                // an outside column (1) give 1.
                const int outside = std::max(r.outside, c.outside);
                bool ok;
                if (outside == 1) {
                    // Exact comparison is right here, because a filled element is the constant
                    // itself and not the result of arithmetic.
                    ok = value == kFill;
                } else {
                    ok = std::fabs(value - want) <= tolerance || (outside == 2 && value == kFill);
                }
                // The counter moves on failures only, so at most five elements are printed per
                // call while the loops still finish. One broken kernel would otherwise flood the
                // log with thousands of lines.
                if (!ok && reported++ < 5) {
                    ADD_FAILURE() << what << ": plane " << p << " (" << y << ", " << x
                                  << ") got " << value << " want "
                                  << (outside == 1 ? double(kFill) : want);
                }
            }
        }
    }
}

// The test parameter is the thread count, so each test body runs once for every value listed in
// the instantiation at the end.
class ResizeKernel : public ::testing::TestWithParam<uint32_t> {
protected:
    // Built anew for each test. GetParam() can be used in a member initializer because GoogleTest
    // sets the parameter before it constructs the fixture.
    std::shared_ptr<NodraInstance> instance_ = std::make_shared<NodraInstance>(GetParam());
};

// Upsampling and downsampling on odd sizes (rows and columns not multiples of
// 4, input widths of 1 to 3 included) in every coordinate mode but crop.
TEST_P(ResizeKernel, LinearMatchesDoubleReference) {
    struct ShapeCase {
        std::vector<int32_t> in;
        std::vector<int32_t> out;
    };
    // Growing and shrinking are mixed per axis: 5 x 7 to 9 x 3 gains rows and loses columns.
    // Shapes with one input row or one input column have no second neighbour to blend with. The
    // last shape has 6 * 17 = 102 planes, which four threads cannot share equally.
    const ShapeCase shapes[] = {
        {{2, 3, 7, 5}, {2, 3, 13, 11}},
        {{1, 5, 9, 11}, {1, 5, 4, 5}},
        {{5, 7}, {9, 3}},
        {{3, 1, 3}, {3, 6, 7}},
        {{4, 2, 2}, {4, 5, 5}},
        {{1, 2, 6, 1}, {1, 2, 3, 2}},
        {{6, 17, 23}, {6, 17, 41}},
    };
    for (const Core& core : admittedCores()) {
        for (const ShapeCase& sc : shapes) {
            const Shape inShape(sc.in), outShape(sc.out);
            const auto in = randomValues(inShape.elementCount(), 11);
            // Relies on the mode constants being consecutive integers with crop outside this
            // range. A mode added elsewhere in the numbering would not be covered.
            for (int32_t mode = kHalfPixel; mode <= kTfHalfPixelForNearest; ++mode) {
                Settings s;
                s.coordinateMode = mode;
                // The ratio is rounded to float once and the reference reads the same float, so
                // both sides work from the same scale. Four entries are given even for rank 2 and
                // 3 shapes; the outer ones are then surplus.
                s.scales = {float(outShape.dim(-1)) / float(inShape.dim(-1)),
                            float(outShape.dim(-2)) / float(inShape.dim(-2)), 1.0f, 1.0f};
                const auto kernel = makeKernel(core.level, kernelContextOf(instance_), s);
                ASSERT_NE(kernel, nullptr);
                const auto got =
                    runGuarded(*kernel, kernelContextOf(instance_), in, inShape, outShape);
                expectLinearMatches(got, in, inShape, outShape, s, 1e-5,
                                    std::string(core.name) + " mode " + std::to_string(mode) +
                                        " " + inShape.toString() + " -> " + outShape.toString());
            }
        }
    }
}

TEST_P(ResizeKernel, CropMatchesDoubleReference) {
    struct CropCase {
        std::vector<int32_t> in;
        std::vector<int32_t> out;
        float r0w, r1w, r0h, r1h;
    };
    // The regions cover one inside the input, one reaching past both ends, mirrored ones with
    // start above end, and single outputs. In the fourth case the only row samples (0.3 + 0.7) / 2
    // * 4 = 2, the middle of 5 rows.
    const CropCase cases[] = {
        {{2, 3, 7, 5}, {2, 3, 13, 11}, 0.1f, 0.8f, 0.25f, 0.6f},
        {{1, 4, 9, 11}, {1, 4, 5, 6}, -0.3f, 1.2f, -0.15f, 1.4f},
        {{3, 6, 7}, {3, 10, 9}, 0.9f, 0.2f, 0.0f, 1.0f},
        {{5, 7}, {1, 7}, 0.4f, 0.9f, 0.3f, 0.7f},
        {{2, 9, 3}, {2, 6, 1}, 0.7f, 0.2f, 1.1f, -0.4f},
    };
    for (const Core& core : admittedCores()) {
        for (const CropCase& cc : cases) {
            const Shape inShape(cc.in), outShape(cc.out);
            const auto in = randomValues(inShape.elementCount(), 5);
            Settings s;
            s.coordinateMode = kTfCropAndResize;
            // The added 0.01 keeps a scale from being exactly 1.0, which would switch the crop off
            // on that axis: the 7 to 7 columns of the fourth case get 1.01. In crop mode the
            // positions come from the region and the sizes, so the offset does not move any
            // sample.
            s.scales = {float(outShape.dim(-1)) / float(inShape.dim(-1)) + 0.01f,
                        float(outShape.dim(-2)) / float(inShape.dim(-2)) + 0.01f, 1.0f, 1.0f};
            s.roiStart = {cc.r0w, cc.r0h, 0.0f, 0.0f};
            s.roiEnd = {cc.r1w, cc.r1h, 1.0f, 1.0f};
            const auto kernel = makeKernel(core.level, kernelContextOf(instance_), s);
            ASSERT_NE(kernel, nullptr);
            const auto got = runGuarded(*kernel, kernelContextOf(instance_), in, inShape, outShape);
            expectLinearMatches(got, in, inShape, outShape, s, 2e-5,
                                std::string(core.name) + " crop " + inShape.toString() + " -> " +
                                    outShape.toString());
        }
    }
}

// Crop bounds chosen so that columns 0, 1 and the last lie outside (x = -1.2,
// -0.4, 0.4, ..., 4.4 on 5 inputs) and every row lies outside of the second
// setting; the second run on the same object rebuilds everything.
TEST_P(ResizeKernel, CropRangesAndEmptyInside) {
    for (const Core& core : admittedCores()) {
        SCOPED_TRACE(core.name);
        Settings s;
        s.coordinateMode = kTfCropAndResize;
        s.scales = {1.6f, 1.6f, 1.0f, 1.0f};
        // Rows run from 0.05 * 4 = 0.2 to 0.95 * 4 = 3.8, all inside the 5 input rows, so only
        // columns are filled in this first setting.
        s.roiStart = {-0.3f, 0.05f};
        s.roiEnd = {1.1f, 0.95f};
        const auto kernel = makeKernel(core.level, kernelContextOf(instance_), s);
        const Shape inShape(2, 5, 5), outShape(2, 8, 8);
        const auto in = randomValues(inShape.elementCount(), 9);
        const auto got = runGuarded(*kernel, kernelContextOf(instance_), in, inShape, outShape);
        // The ranges are read after the run because they depend on the shapes passed to it. The
        // reference cast throws if the kernel is of another type, so a wrong type fails the test
        // at once.
        const auto& resize = dynamic_cast<const Resize2D&>(*kernel);
        EXPECT_EQ(resize.columnBegin(), 2);
        EXPECT_EQ(resize.columnEnd(), 7);
        EXPECT_EQ(resize.rowBegin(), 0);
        EXPECT_EQ(resize.rowEnd(), 8);
        // Two planes of 8 rows, 16 rows in all. Columns 2 and 6 are the outermost ones inside the
        // range, so an error of one at either end shows here.
        for (size_t row = 0; row < 16; ++row) {
            EXPECT_EQ(got[row * 8 + 0], kFill);
            EXPECT_EQ(got[row * 8 + 1], kFill);
            EXPECT_NE(got[row * 8 + 2], kFill);
            EXPECT_NE(got[row * 8 + 6], kFill);
            EXPECT_EQ(got[row * 8 + 7], kFill);
        }
        expectLinearMatches(got, in, inShape, outShape, s, 2e-5, core.name);

        // Every row outside: rows x = 3 * (1.5 + o * 0.5 / 5) > 3 on 4 input rows.
        Settings all = s;
        all.roiStart = {0.0f, 1.5f};
        all.roiEnd = {1.0f, 2.0f};
        const auto empty = makeKernel(core.level, kernelContextOf(instance_), all);
        const Shape bigIn(3, 4, 6), bigOut(3, 6, 9);
        // The result is dropped on purpose: this run leaves the object prepared for a larger
        // shape, and the next run must replace that state.
        runGuarded(*empty, kernelContextOf(instance_), randomValues(bigIn.elementCount(), 1), bigIn,
                   bigOut);
        const Shape smallIn(2, 4, 4), smallOut(2, 7, 3);
        const auto filled = runGuarded(*empty, kernelContextOf(instance_),
                                       randomValues(smallIn.elementCount(), 2), smallIn, smallOut);
        const auto& r = dynamic_cast<const Resize2D&>(*empty);
        // With no row inside, the range is empty, and the whole output must still be written with
        // the fill value.
        EXPECT_EQ(r.rowBegin(), r.rowEnd());
        for (float v : filled) ASSERT_EQ(v, kFill);
    }
}

// Weight exactly 1.0 copies: scale 1.0 on both axes gives the input, and an
// upsampling whose last entries sit on the last row and column reads nothing
// past the input (the guard page would fault). All cores agree bit for bit.
TEST_P(ResizeKernel, WholeWeightsCopyAndCoresAgree) {
    const Shape inShape(3, 2, 9, 7), outShape(3, 2, 9, 7);
    auto in = randomValues(inShape.elementCount(), 4);
    // With infinity as a neighbour, a blend with weights 1 and 0 would compute 0 * inf = NaN. The
    // bitwise comparison below therefore passes only if whole weights really leave the neighbour
    // out.
    in[5] = std::numeric_limits<float>::infinity();
    Settings s;
    s.scales = {1.0f, 1.0f, 1.0f, 1.0f};
    for (const Core& core : admittedCores()) {
        const auto got = runGuarded(*makeKernel(core.level, kernelContextOf(instance_), s),
                                    kernelContextOf(instance_), in, inShape, outShape);
        ASSERT_EQ(std::memcmp(got.data(), in.data(), in.size() * sizeof(float)), 0) << core.name;
    }
    // Asymmetric 2x: odd outputs interpolate, even ones copy; the last output
    // entries copy the last input row and column alone.
    const Shape up(3, 2, 18, 14);
    s.coordinateMode = kAsymmetric;
    s.scales = {2.0f, 2.0f, 1.0f, 1.0f};
    // Entry i belongs to the i-th admitted core. The list is fetched again for the comparison
    // below, so both calls must return the cores in the same order.
    std::vector<std::vector<float>> results;
    for (const Core& core : admittedCores()) {
        results.push_back(runGuarded(*makeKernel(core.level, kernelContextOf(instance_), s),
                                     kernelContextOf(instance_), in, inShape, up));
        const auto& got = results.back();
        for (uint32_t y = 0; y < 18; y += 2) {
            for (uint32_t x = 0; x < 14; x += 2) {
                ASSERT_EQ(got[y * 14 + x], in[(y / 2) * 7 + x / 2]) << core.name;
            }
        }
    }
    // SSE2 and the portable core round product and sum alike.
    const auto cores = admittedCores();
    for (size_t i = 0; i < cores.size(); ++i) {
        // Bit equality is not demanded in pairs that start with the AVX2 core. Only i is tested,
        // so AVX2 stays out of the other pairs as long as its row comes first in the list.
        if (cores[i].level == IsaLevel::AVX2) continue;
        for (size_t j = i + 1; j < cores.size(); ++j) {
            EXPECT_EQ(std::memcmp(results[i].data(), results[j].data(),
                                  results[i].size() * sizeof(float)),
                      0)
                << cores[i].name << " vs " << cores[j].name;
        }
    }
}

// Scales the layer could pass that do not fit the shapes: every value stays a
// blend of input values and nothing outside the buffers is touched.
TEST_P(ResizeKernel, MismatchedScalesStayInsideTheInput) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Shape inShape(2, 5, 6), outShape(2, 11, 13);
    const auto in = randomValues(inShape.elementCount(), 8);
    for (const Core& core : admittedCores()) {
        for (int32_t mode = kHalfPixel; mode <= kTfCropAndResize; ++mode) {
            for (float scale : {0.1f, 0.0f, -3.0f, nan, inf, 100.0f}) {
                Settings s;
                s.coordinateMode = mode;
                // Only the two inner axes get a scale although the shapes have rank 3. The same
                // odd value also goes into the region, with NaN as the column end, so crop mode
                // meets non-finite positions too.
                s.scales = {scale, scale};
                s.roiStart = {scale, -scale};
                s.roiEnd = {nan, scale};
                const auto got = runGuarded(*makeKernel(core.level, kernelContextOf(instance_), s),
                                            kernelContextOf(instance_), in, inShape, outShape);
                for (float v : got) {
                    // A NaN fails both range tests and the equality, and the sentinel fails as
                    // well, so this also catches unwritten elements. The margin of 0.0001 allows
                    // for rounding in the weights.
                    ASSERT_TRUE((v >= -1.0001f && v <= 1.0001f) || v == kFill)
                        << core.name << " mode " << mode << " scale " << scale << ": " << v;
                }
            }
        }
    }
}

// The layer's nearest rounding in double precision.
uint32_t referenceNearestIndex(int32_t nearestMode, double x, uint32_t nIn) {
    double r = 0.0;
    switch (nearestMode) {
        case kNearestSimple: r = std::trunc(x); break;
        // Halves go down: x = 2.5 gives ceil(2.0) = 2, whereas std::round in the next case gives
        // 3.
        case kNearestRoundPreferFloor: r = std::ceil(x - 0.5); break;
        case kNearestRoundPreferCeil: r = std::round(x); break;
        case kNearestFloor: r = std::floor(x); break;
        case kNearestCeil: r = std::ceil(x); break;
    }
    // The clamp must come before the cast, since converting a negative double to an unsigned
    // integer is undefined. For example, floor of -0.25 is -1 and becomes index 0.
    return static_cast<uint32_t>(std::min(std::max(r, 0.0), nIn - 1.0));
}

// Nearest 2x: every setting (the copy patterns and the gathered rows) against the
// reference, words moved unchanged (NaN payloads included), odd sizes; modes
// whose 2x coordinates are exact in float.
TEST_P(ResizeKernel, NearestMatchesReference) {
    const std::vector<std::vector<int32_t>> inShapes = {
        {1, 3, 5, 7}, {2, 1, 1, 6}, {1, 2, 2, 1}, {3, 13, 9}, {9, 17}, {1, 1, 4, 12}};
    for (const Core& core : admittedCores()) {
        for (const auto& dims : inShapes) {
            const Shape inShape(dims);
            std::vector<int32_t> outDims = dims;
            // Both inner sizes are doubled to agree with the scales of 2.0 set below; the outer
            // axes keep their size and a scale of 1.0.
            outDims[outDims.size() - 1] *= 2;
            outDims[outDims.size() - 2] *= 2;
            const Shape outShape(outDims);
            auto in = randomValues(inShape.elementCount(), 3);
            // Stored through memcpy and later checked with memcmp, because a NaN never equals
            // itself and a float comparison could not show whether its bits survived.
            const uint32_t payload = 0x7FA00001u;
            std::memcpy(&in[0], &payload, sizeof payload);
            const uint32_t inW = inShape.dim(-1), inH = inShape.dim(-2);
            const uint32_t outW = 2 * inW, outH = 2 * inH;
            // Align-corners is left out because its positions are not exact in binary: 5 inputs to
            // 10 outputs gives o * 4 / 9. In the listed modes the 2x positions are multiples of
            // 0.25, so float and double round to the same index.
            for (int32_t coordinate :
                 {kHalfPixel, kPytorchHalfPixel, kAsymmetric, kTfHalfPixelForNearest}) {
                for (int32_t nearest = kNearestSimple; nearest <= kNearestCeil; ++nearest) {
                    Settings s;
                    s.mode = kModeNearest;
                    s.nearestMode = nearest;
                    s.coordinateMode = coordinate;
                    s.scales = std::vector<float>(dims.size(), 1.0f);
                    s.scales[0] = s.scales[1] = 2.0f;
                    const auto got =
                        runGuarded(*makeKernel(core.level, kernelContextOf(instance_), s),
                                   kernelContextOf(instance_), in, inShape, outShape);
                    const uint64_t planes = inShape.countTo(-2);
                    // Ends all three loops at the first mismatch, so each combination of settings
                    // reports once.
                    bool same = true;
                    for (uint64_t p = 0; p < planes && same; ++p) {
                        for (uint32_t y = 0; y < outH && same; ++y) {
                            const uint32_t iy = referenceNearestIndex(
                                nearest, referenceCoordinate(coordinate, y, outH, inH, 2.0, 0, 0),
                                inH);
                            for (uint32_t x = 0; x < outW && same; ++x) {
                                const uint32_t ix = referenceNearestIndex(
                                    nearest,
                                    referenceCoordinate(coordinate, x, outW, inW, 2.0, 0, 0), inW);
                                same = std::memcmp(&got[(p * outH + y) * outW + x],
                                                   &in[(p * inH + iy) * inW + ix], 4) == 0;
                            }
                        }
                    }
                    EXPECT_TRUE(same) << core.name << " " << inShape.toString() << " coordinate "
                                      << coordinate << " nearest " << nearest;
                }
            }
        }
    }
}

// Nearest edge cases: pattern B on a row of 6, pattern C on 2 rows, one input row.
TEST_P(ResizeKernel, NearestPatternExamples) {
    for (const Core& core : admittedCores()) {
        SCOPED_TRACE(core.name);
        Settings b;
        b.mode = kModeNearest;
        b.nearestMode = kNearestCeil;
        b.coordinateMode = kAsymmetric;
        b.scales = {2.0f, 2.0f};
        const std::vector<float> row = {0, 1, 2, 3, 4, 5};
        auto got = runGuarded(*makeKernel(core.level, kernelContextOf(instance_), b),
                              kernelContextOf(instance_), row, Shape(1, 6), Shape(2, 12));
        // Output o takes ceil(o / 2): 0, 0.5 and 1 give 0, 1, 1. The last one, 5.5, rounds to 6
        // and is clamped to 5, which is why 5 appears three times. The single input row is
        // repeated for both output rows.
        const std::vector<float> wantRow = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5};
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 12), wantRow);
        EXPECT_EQ(std::vector<float>(got.begin() + 12, got.end()), wantRow);

        Settings c = b;
        c.nearestMode = kNearestFloor;
        c.coordinateMode = kHalfPixel;
        got = runGuarded(*makeKernel(core.level, kernelContextOf(instance_), c),
                         kernelContextOf(instance_), {1, 2}, Shape(2, 1), Shape(4, 2));
        // The four rows sit at -0.25, 0.25, 0.75 and 1.25; floor and clamp give 0, 0, 0, 1. The
        // first input row therefore appears three times and the second once, each two columns
        // wide.
        EXPECT_EQ(got, (std::vector<float>{1, 1, 1, 1, 1, 1, 2, 2}));
    }
}

TEST_P(ResizeKernel, RunRefusesShapesItCannotServe) {
    Settings s;
    s.scales = {2.0f, 2.0f, 1.0f};
    // One core is enough here, and this one is built without asking which levels the processor
    // admits.
    const auto kernel = makeKernel(IsaLevel::NOSIMD, kernelContextOf(instance_), s);
    // Both buffers are larger than any shape below needs (at most 48 inputs and 128 outputs).
    std::vector<float> in(64, 1.0f), out(256, kSentinel);
    struct Bad {
        Shape out, in;
        int32_t type;
    };
    const Bad cases[] = {
        {Shape(2, 8, 8), Shape(3, 4, 4), 1},   // plane counts differ
        {Shape(1, 8, 8), Shape(4, 4), 1},      // ranks differ
        {Shape(16u), Shape(8u), 1},            // rank 1
        {Shape(2, 8, 8), Shape(2, 0, 4), 1},   // empty input planes, output not
        {Shape(2, 8, 8), Shape(2, 4, 4), 6},   // not float32
    };
    for (const Bad& b : cases) {
        Tensor output(out.data(), b.out, b.type, kernelContextOf(instance_));
        const ConstTensor input(in.data(), b.in, b.type, kernelContextOf(instance_));
        EXPECT_THROW(kernel->run(output, input), NodraInternalLogicError) << b.out.toString();
        // The refusal has to come before the first write. The buffer is shared by all cases, so a
        // partial write would be seen right after the case that caused it.
        for (float v : out) ASSERT_EQ(v, kSentinel);
    }
    // An output with no rows writes nothing and is no error.
    Tensor output(out.data(), Shape(2, 0, 8), 1, kernelContextOf(instance_));
    const ConstTensor input(in.data(), Shape(2, 4, 4), 1, kernelContextOf(instance_));
    EXPECT_NO_THROW(kernel->run(output, input));
}

// The job split follows the thread count; the same shapes reuse the tables.
TEST_P(ResizeKernel, PreparationKeptWhileShapesStay) {
    Settings s;
    s.scales = {2.0f, 2.0f, 1.0f, 1.0f};
    // Goes through the public factory, which is given the shapes (output first, then input) and no
    // level, unlike makeKernel, which picks a given row.
    auto kernel =
        Resize::create(kernelContextOf(instance_), kModeLinear, 0, kHalfPixel, -0.75f, false, 0.0f,
                       s.scales, {}, {}, Shape(2, 3, 8, 8), Shape(2, 3, 4, 4));
    ASSERT_NE(kernel, nullptr);
    const auto& resize = dynamic_cast<const Resize2D&>(*kernel);
    const auto in = randomValues(96, 1);
    runGuarded(*kernel, kernelContextOf(instance_), in, Shape(2, 3, 4, 4), Shape(2, 3, 8, 8));
    // There are 2 * 3 = 6 planes and no more jobs than planes, so four threads give 4 jobs and one
    // thread gives 1.
    EXPECT_EQ(resize.jobCount(), static_cast<int32_t>(std::min<uint32_t>(GetParam(), 6)));
    // The address is kept to tell whether the second run with the same shapes moved the table; a
    // table built in new storage would show another one.
    const InterpEntry* table = resize.columnTable().data();
    runGuarded(*kernel, kernelContextOf(instance_), in, Shape(2, 3, 4, 4), Shape(2, 3, 8, 8));
    EXPECT_EQ(resize.columnTable().data(), table);
    EXPECT_EQ(resize.columnTable().size(), 8u);
    // Both the plane count and the output width change: the table must grow to one entry per
    // output column, 9, and the 2 planes now limit the jobs to 2. The scale stays at 2.0 although
    // 4 columns become 9.
    runGuarded(*kernel, kernelContextOf(instance_), randomValues(32, 2), Shape(1, 2, 4, 4),
               Shape(1, 2, 8, 9));
    EXPECT_EQ(resize.columnTable().size(), 9u);
    EXPECT_EQ(resize.jobCount(), static_cast<int32_t>(std::min<uint32_t>(GetParam(), 2)));
}

// One thread covers the undivided run and four the split one. The generator yields names such as
// threads4; GoogleTest requires them to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Threads, ResizeKernel, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "threads" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace resize_kernel_test
}  // namespace nodra::core::simd
