// GridSample: the support table and the kernels' instantiation choice, the
// coordinate mapping and the reflection rule (an axis of one sample included)
// through the host launcher, and the layer on both host-emulation records against
// the double reference for every mode, padding and corner alignment in 4-D and 5-D.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/kernels/grid_sample.h"
#include "dnn/cuda/ops/grid_sample.h"
#include "support/grid_sample_reference.h"
#include "support/layer_harness.h"
#endif

namespace cuda_grid_sample_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test;

// The first argument counts spatial axes, so 2 stands for 4-D input and 3 for 5-D. Cubic (mode 2)
// is accepted with two spatial axes only; one or four axes are refused in every mode.
TEST(CudaGridSample, SupportTable) {
    for (const int32_t mode : {0, 1, 2}) {
        EXPECT_TRUE(isGridSampleSupportedBy(2, mode));
        EXPECT_EQ(isGridSampleSupportedBy(3, mode), mode != 2);
        EXPECT_FALSE(isGridSampleSupportedBy(1, mode));
        EXPECT_FALSE(isGridSampleSupportedBy(4, mode));
    }
}

// Probe handed to dispatchGridSample in place of a kernel launcher: the template arguments with
// which run is instantiated are the choice under test, and run writes them to an array that the
// caller owns.
struct Chosen {
    std::array<int, 3>* out;
    template <int Align, int Mode, int Padding>
    void run() const {
        *out = {Align, Mode, Padding};
    }
};

// Out-of-range codes are pinned too: align 7 selects 1, while mode 5 and padding 9 select 2. With
// three spatial axes mode 2 selects 1, as cubic has no volumetric form.
TEST(CudaGridSample, InstantiationChoice) {
    const struct {
        bool threeD;
        int align, mode, padding;
        std::array<int, 3> chosen;
    } cases[] = {
        {false, 0, 0, 0, {0, 0, 0}}, {false, 1, 1, 1, {1, 1, 1}}, {false, 7, 2, 2, {1, 2, 2}},
        {false, 0, 5, 9, {0, 2, 2}}, {true, 0, 0, 2, {0, 0, 2}},  {true, 1, 1, 0, {1, 1, 0}},
        {true, 0, 2, 1, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        // No instantiation uses -1, so a dispatch that never calls run fails the comparison.
        std::array<int, 3> chosen{-1, -1, -1};
        if (c.threeD)
            dispatchGridSample<true>(c.align, c.mode, c.padding, Chosen{&chosen});
        else
            dispatchGridSample<false>(c.align, c.mode, c.padding, Chosen{&chosen});
        EXPECT_EQ(chosen, c.chosen) << c.threeD << c.align << c.mode << c.padding;
    }
}

TEST(CudaGridSample, CoordinatesAndReflection) {
    // With corner alignment -1 and 1 are the centres of the end samples: (g + 1) / 2 * (n - 1)
    // takes 0 to 2 for n = 5. Without it they are the outer edges, ((g + 1) * n - 1) / 2, hence
    // -0.5 and 3.5 for n = 4. These values are exact in float, so equality is safe to demand.
    EXPECT_EQ(gridUnnormalize<1>(-1.0f, 5), 0.0f);
    EXPECT_EQ(gridUnnormalize<1>(0.0f, 5), 2.0f);
    EXPECT_EQ(gridUnnormalize<1>(1.0f, 5), 4.0f);
    EXPECT_EQ(gridUnnormalize<0>(-1.0f, 4), -0.5f);
    EXPECT_EQ(gridUnnormalize<0>(1.0f, 4), 3.5f);
    // For 3 samples the unaligned rule mirrors about the edges and repeats the end sample, with
    // period 6: -1 reads 0, and 6 folds to -1 and then to 0. The aligned rule mirrors about the
    // end centres, with period 4: -1 reads 1 and 4 reads 0.
    const struct {
        int32_t index, read;
    } unaligned[] = {{-1, 0}, {-2, 1}, {3, 2}, {4, 1}, {6, 0}, {1, 1}},
      aligned[] = {{-1, 1}, {3, 1}, {4, 0}, {-4, 0}, {2, 2}};
    for (const auto& c : unaligned) EXPECT_EQ(gridReflect<0>(c.index, 3), c.read) << c.index;
    for (const auto& c : aligned) EXPECT_EQ(gridReflect<1>(c.index, 3), c.read) << c.index;
    // An axis of one sample: a span of 0 with corner alignment reads the sample.
    for (const int32_t i : {-3, -1, 0, 1, 5}) {
        EXPECT_EQ(gridReflect<1>(i, 1), 0) << i;
        EXPECT_EQ(gridReflect<0>(i, 1), 0) << i;
    }
    // These values fit the cubic kernel with coefficient -0.75. Halfway between samples the four
    // taps lie at distances 0.5 and 1.5, and 2 * (0.59375 - 0.09375) = 1.
    EXPECT_EQ(gridCubicWeight(0.0f), 1.0f);
    EXPECT_EQ(gridCubicWeight(1.0f), 0.0f);
    EXPECT_EQ(gridCubicWeight(2.0f), 0.0f);
    EXPECT_EQ(gridCubicWeight(0.5f), 0.59375f);
    EXPECT_EQ(gridCubicWeight(1.5f), -0.09375f);
}

// A 1 x 1 input sampled with reflection and corner alignment everywhere in every
// mode gives the sample (cubic's taps weigh it by their sum, 1).
TEST(CudaGridSample, SingleSampleAxesWithReflection) {
    const float input = 2.5f;
    // Four x, y pairs: a corner, an interior point and two points outside [-1, 1].
    const float grid[8] = {-1.0f, 1.0f, 0.3f, -0.7f, 1.6f, 1.6f, -2.0f, 0.0f};
    for (const int mode : {0, 1, 2}) {
        float output[4] = {};
        const int out[2] = {2, 2}, in[2] = {1, 1};
        // The last three arguments are align 1, the mode and padding code 2, reflection.
        ASSERT_EQ(launchGridSampleForward(output, &input, grid, 1, 1, 2, out, in, 1, mode, 2),
                  cudaSuccess);
        for (const float y : output) {
            EXPECT_TRUE(std::isfinite(y)) << mode;
            EXPECT_NEAR(y, input, 1e-6) << mode;
        }
    }
}

std::string gridAttributes(const char* mode, const char* padding, int align) {
    return std::string("attribute { name: \"mode\" s: \"") + mode +
           "\" type: STRING } attribute { name: \"padding_mode\" s: \"" + padding +
           "\" type: STRING } attribute { name: \"align_corners\" i: " + std::to_string(align) +
           " type: INT }";
}

// The closure captures mode, padding and align by value, so it stays valid after this function
// returns.
Reference gridReference(int mode, int padding, bool align) {
    return [=](const std::vector<HarnessTensor>& in) {
        GridSampleShape s;
        s.n = in[0].dims[0];
        s.c = in[0].dims[1];
        // The input drops its batch and channel axes; the grid drops its batch axis and the
        // trailing coordinate axis. Input {2, 3, 5, 6} with grid {2, 4, 7, 2} gives in {5, 6}, out
        // {4, 7} and an output of {2, 3, 4, 7}.
        s.in.assign(in[0].dims.begin() + 2, in[0].dims.end());
        s.out.assign(in[1].dims.begin() + 1, in[1].dims.end() - 1);
        HarnessOutputs out(1);
        out[0].dims = {s.n, s.c};
        out[0].dims.insert(out[0].dims.end(), s.out.begin(), s.out.end());
        out[0].values = gridSampleReference(in[0].values, in[1].values, s, mode, padding, align);
        return out;
    };
}

TEST(CudaGridSampleLayer, EveryModeAndPaddingOnBothRecords) {
    const struct {
        int opset, mode;
        const char* name;
        std::vector<int64_t> input, grid;
    } cases[] = {
        {16, 0, "bilinear", {2, 3, 5, 6}, {2, 4, 7, 2}},
        {16, 1, "nearest", {2, 3, 5, 6}, {2, 4, 7, 2}},
        {16, 2, "bicubic", {1, 2, 5, 6}, {1, 4, 7, 2}},
        {20, 0, "linear", {1, 2, 4, 5, 3}, {1, 3, 2, 4, 3}},
        {20, 1, "nearest", {1, 2, 4, 5, 3}, {1, 3, 2, 4, 3}},
    };
    for (const auto& c : cases) {
        for (const auto& [padding, code] :
             {std::pair{"zeros", 0}, std::pair{"border", 1}, std::pair{"reflection", 2}}) {
            for (const int align : {0, 1}) {
                SCOPED_TRACE(std::string(c.name) + " " + padding + " align " +
                             std::to_string(align) + " rank " + std::to_string(c.input.size()));
                // Coordinates up to 1.6 in magnitude fall outside the input, so the padding modes
                // give different results; fixed seeds keep the data repeatable.
                HarnessTensor grid = randomTensor("grid", c.grid, -1.6, 1.6, 11);
                // The first point sits exactly on the border, x = -1 and y = 1. Without corner
                // alignment that is half a sample outside, a tie for nearest.
                grid.values[0] = -1.0;
                grid.values[1] = 1.0;
                LayerHarness h(
                    LayerOp::onnx("GridSample", c.opset, gridAttributes(c.name, padding, align)),
                    {randomTensor("x", c.input, -3.0, 3.0, 7), grid});
                HarnessOptions options;
                options.paths = {HarnessPath::CpuOneThread};
                options.tolerance = {2e-5, 2e-5};
                // Half precision is spaced about 0.002 apart for values between 2 and 4, so its
                // bound has to be much wider than the float one.
                options.halfTolerance = {2e-2, 2e-2};
                h.check(gridReference(c.mode, code, align == 1), withCudaHost(options, true));
            }
        }
    }
}

#endif

}  // namespace
}  // namespace cuda_grid_sample_test
