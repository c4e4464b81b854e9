/*
 * Hands rows of convolution parameters to the selection functions and compares the algorithm name
 * of the object they make with the name the row expects. The support query and the creation get
 * the same arguments, since an answer from the first is worth nothing unless the second agrees.
 * Many rows sit just inside or just outside a limit, so a threshold moved in a family shows up
 * here as a wrong name. Further tests force a family for a scope, pin the order of the two family
 * lists, walk a made-up list, and separate refusal by a false answer from refusal by an exception.
 */
#include "core/simd/conv_select.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_im2col.h"
#include "core/simd/kernel_forms.h"
#include "support/float_blob.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_select_test {
namespace {

using core::Shape;
using namespace core::simd;

// Turns a thrown status into a value that can be compared. A call that returns normally gives 0,
// so an expected -10 also fails when bad parameters are accepted. Exceptions of other types are
// not caught and fail the test themselves.
int32_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const util::exceptions::NodraException& e) {
        return e.status();
    }
    return 0;
}

// A two-dimensional selection case: the parameters and the family it goes to with
// the families built so far.
struct Case2D {
    const char* what;
    // Rows fill these by position, so the order of the fields must stay as it is. In the rows with
    // a known input, its channel count is group * Cg: 26 groups with Cg 8 go with an input of 208
    // channels.
    int32_t kH, kW, sH, sW, pads, dilH, dilW, group, M, Cg;
    // Empty means that the input shape is not known at selection time. Limits on the map size then
    // do not rule a family out: 5x5 from 32 channels goes to BlockWinograd with no shape, but to
    // LargeKernel on 28x27.
    std::vector<int32_t> input;
    // Example for the 64 positions of Winograd: 8x8 is 64 and is taken, while 7x7 (49) and 16x3
    // (48) go on to Im2Col2D. The input plane is what counts: 3x3 without padding on 9x9 leaves a
    // 7x7 output and is still taken.
    const char* expected;
    const char* expectedWithPRelu;  // with a positional activation fused
};

// The examples of the selection table. BlockWinograd takes kernels above 3x3 of at
// most 2 x 2 blocks of 3x3 at stride 1, one group, undilated, from 32 input channels
// on output maps of 28 or more a side (with a PRelu too); LargeKernel takes kernels of 5x5 and more
// at stride 1, one group, undilated, with a fused PRelu too, from 3 input channels or more on maps
// whose 4 x 8 tiles store 80 % of their values or more (2 channels, 14 x 14 and 9 x 9 go on to
// Im2Col2D); on AVX-512 also rows of up to 28 columns in whole blocks of 32 output channels
// (the channel lanes: 14 x 14 to 32 channels). SingleND refuses a positional activation,
// PointwiseND does above two axes. Depthwise takes every depthwise convolution, the 3x3 stride-1
// ones included (Winograd takes one group only, on planes of 64 positions or more). GroupedDirect
// takes 3x3 kernels at strides 1 and 2 of two groups or more, 4 to 64 channels a group, undilated,
// without a PRelu, and the stride-2 3x3 stems of one group from 3 input channels to 4 to 16
// outputs.
TEST(ConvolutionSelect, TwoDimensionalTableChoosesTheBuiltFamilies) {
    // The one expectation that depends on the processor. A 14x14 map needs 4 x 8 tiles covering
    // 16x16, so 196 of 256 values are stored, 77 %, which is under the 80 % limit. Only the
    // AVX-512 channel lanes can then bring it to LargeKernel, and they need 32 output channels. By
    // contrast 28x27 fills 756 of 896, 84 %, and passes at any level.
    const char* const lanes =
        core::simd::isLevelAdmitted(core::simd::IsaLevel::AVX512) ? "LargeKernel" : "Im2Col2D";
    // clang-format off
    const Case2D cases[] = {
        {"1x1 on one position", 1, 1, 1, 1, 0, 1, 1, 1, 8, 4, {1, 4, 1, 1}, "SingleND",
         "PointwiseND"},
        {"1x1 on one position, batch 3", 1, 1, 1, 1, 0, 1, 1, 1, 8, 4, {3, 4, 1, 1}, "SingleND",
         "PointwiseND"},
        {"1x1", 1, 1, 1, 1, 0, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "PointwiseND", "PointwiseND"},
        {"1x1 s2", 1, 1, 2, 2, 0, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"1x1 pad 1", 1, 1, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"1x1 group 2", 1, 1, 1, 1, 0, 1, 1, 2, 8, 2, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"1x1 dilated", 1, 1, 1, 1, 0, 2, 2, 1, 8, 4, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"3x3 s1", 3, 3, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "Winograd", "Winograd"},
        {"3x3 s1 pad 0", 3, 3, 1, 1, 0, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "Winograd", "Winograd"},
        {"3x3 s1 on 8x8", 3, 3, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 8, 8}, "Winograd", "Winograd"},
        {"3x3 s1 on 7x7", 3, 3, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 7, 7}, "Im2Col2D", "Im2Col2D"},
        {"3x3 s1 on 16x3", 3, 3, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 16, 3}, "Im2Col2D", "Im2Col2D"},
        {"3x3 s1 depthwise", 3, 3, 1, 1, 1, 1, 1, 8, 8, 1, {1, 8, 9, 9}, "Depthwise", "Depthwise"},
        {"3x3 s1 group 2", 3, 3, 1, 1, 1, 1, 1, 2, 8, 2, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"3x3 s1 multiplier 2", 3, 3, 1, 1, 1, 1, 1, 4, 8, 1, {1, 4, 9, 9}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s2 depthwise", 3, 3, 2, 2, 1, 1, 1, 8, 8, 1, {1, 8, 9, 9}, "Depthwise", "Depthwise"},
        {"5x5 s1 depthwise", 5, 5, 1, 1, 2, 1, 1, 6, 6, 1, {1, 6, 9, 9}, "Depthwise", "Depthwise"},
        {"group = M, 2 channels per group", 3, 3, 1, 1, 1, 1, 1, 4, 4, 2, {1, 8, 9, 9},
         "Im2Col2D", "Im2Col2D"},
        {"dilated depthwise", 3, 3, 1, 1, 2, 2, 2, 8, 8, 1, {1, 8, 9, 9}, "Depthwise", "Depthwise"},
        {"3x1 s1", 3, 1, 1, 1, 1, 1, 1, 1, 8, 4, {1, 4, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"5x5 s1", 5, 5, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "LargeKernel", "LargeKernel"},
        {"7x7 s1", 7, 7, 1, 1, 3, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "LargeKernel", "LargeKernel"},
        {"5x9 s1", 5, 9, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 16, 20}, "LargeKernel", "LargeKernel"},
        {"9x9 s1", 9, 9, 1, 1, 4, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "LargeKernel", "LargeKernel"},
        {"11x11 s1", 11, 11, 1, 1, 5, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "LargeKernel",
         "LargeKernel"},
        {"5x5 s1 on 14x14", 5, 5, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 14, 14}, "Im2Col2D", "Im2Col2D"},
        {"5x5 s1 on 14x14 to 32 channels", 5, 5, 1, 1, 2, 1, 1, 1, 32, 8, {1, 8, 14, 14}, lanes,
         lanes},
        {"5x5 s1 from 32 channels on 28x28", 5, 5, 1, 1, 2, 1, 1, 1, 8, 32, {1, 32, 28, 28},
         "BlockWinograd", "BlockWinograd"},
        {"4x4 s1 from 32 channels on 28x28", 4, 4, 1, 1, 2, 1, 1, 1, 8, 32, {1, 32, 28, 28},
         "BlockWinograd", "BlockWinograd"},
        {"5x5 s1 from 32 channels, input unknown", 5, 5, 1, 1, 2, 1, 1, 1, 8, 32, {},
         "BlockWinograd", "BlockWinograd"},
        {"5x5 s1 from 31 channels on 28x28", 5, 5, 1, 1, 2, 1, 1, 1, 8, 31, {1, 31, 28, 28},
         "LargeKernel", "LargeKernel"},
        {"5x5 s1 from 32 channels on 28x27", 5, 5, 1, 1, 2, 1, 1, 1, 8, 32, {1, 32, 28, 27},
         "LargeKernel", "LargeKernel"},
        {"7x7 s1 from 32 channels on 28x28", 7, 7, 1, 1, 3, 1, 1, 1, 8, 32, {1, 32, 28, 28},
         "LargeKernel", "LargeKernel"},
        {"7x7 s1 from 3 channels", 7, 7, 1, 1, 3, 1, 1, 1, 8, 3, {1, 3, 16, 16}, "LargeKernel",
         "LargeKernel"},
        {"5x5 s1 from 2 channels", 5, 5, 1, 1, 2, 1, 1, 1, 8, 2, {1, 2, 16, 16}, "Im2Col2D",
         "Im2Col2D"},
        {"5x5 s1 on 9x9", 5, 5, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 9, 9}, "Im2Col2D", "Im2Col2D"},
        {"4x4 s1", 4, 4, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "Im2Col2D", "Im2Col2D"},
        {"5x4 s1", 5, 4, 1, 1, 2, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "Im2Col2D", "Im2Col2D"},
        {"5x5 s2", 5, 5, 2, 2, 2, 1, 1, 1, 8, 8, {1, 8, 16, 16}, "Im2Col2D", "Im2Col2D"},
        {"5x5 s1 dilated", 5, 5, 1, 1, 4, 2, 2, 1, 8, 8, {1, 8, 16, 16}, "Im2Col2D", "Im2Col2D"},
        {"5x5 s1 group 2", 5, 5, 1, 1, 2, 1, 1, 2, 8, 8, {1, 16, 16, 16}, "Im2Col2D", "Im2Col2D"},
        {"7x7 s2", 7, 7, 2, 2, 3, 1, 1, 1, 8, 3, {1, 3, 20, 20}, "Im2Col2D", "Im2Col2D"},
        {"3x3 s1 groups of 8", 3, 3, 1, 1, 1, 1, 1, 26, 208, 8, {1, 208, 14, 14}, "GroupedDirect",
         "Im2Col2D"},
        {"3x3 s2 groups of 4", 3, 3, 2, 2, 1, 1, 1, 4, 16, 4, {1, 16, 9, 9}, "GroupedDirect",
         "Im2Col2D"},
        {"3x3 s1 groups of 64", 3, 3, 1, 1, 1, 1, 1, 4, 256, 64, {1, 256, 9, 9}, "GroupedDirect",
         "Im2Col2D"},
        {"3x3 s1 groups of 128", 3, 3, 1, 1, 1, 1, 1, 2, 256, 128, {1, 256, 9, 9}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s1 dilated groups of 8", 3, 3, 1, 1, 2, 2, 2, 4, 32, 8, {1, 32, 9, 9}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s3 groups of 8", 3, 3, 3, 3, 1, 1, 1, 4, 32, 8, {1, 32, 9, 9}, "Im2Col2D",
         "Im2Col2D"},
        {"5x5 s1 groups of 8", 5, 5, 1, 1, 2, 1, 1, 4, 32, 8, {1, 32, 16, 16}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s2 stem from 3 channels", 3, 3, 2, 2, 1, 1, 1, 1, 16, 3, {1, 3, 224, 224},
         "GroupedDirect", "Im2Col2D"},
        {"3x3 s2 from 1 channel", 3, 3, 2, 2, 1, 1, 1, 1, 64, 1, {1, 1, 49, 10}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s2 from 4 channels", 3, 3, 2, 2, 1, 1, 1, 1, 16, 4, {1, 4, 20, 20}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s2 stem to 32 channels", 3, 3, 2, 2, 1, 1, 1, 1, 32, 3, {1, 3, 224, 224},
         "Im2Col2D", "Im2Col2D"},
        {"3x3 s2 stem to 4 channels", 3, 3, 2, 2, 1, 1, 1, 1, 4, 3, {1, 3, 20, 20},
         "GroupedDirect", "Im2Col2D"},
        {"3x3 s2 stem to 2 channels", 3, 3, 2, 2, 1, 1, 1, 1, 2, 3, {1, 3, 20, 20}, "Im2Col2D",
         "Im2Col2D"},
        {"3x3 s1 from 3 channels on 7x7", 3, 3, 1, 1, 1, 1, 1, 1, 16, 3, {1, 3, 7, 7},
         "Im2Col2D", "Im2Col2D"},
    };
    // clang-format on
    for (const Case2D& c : cases) {
        // One padding value serves as begin and end on both axes. The 5x9 row therefore has an
        // input of 16x20: with padding 2 its output is 16 + 4 - 5 + 1 = 16 by 20 + 4 - 9 + 1 = 16,
        // which fills the tiles completely.
        const int32_t pads[2] = {c.pads, c.pads};
        // The flag only tells the selection that a positional activation will be fused; no
        // activation is attached here. It also picks the column of expected names.
        for (bool prelu : {false, true}) {
            EXPECT_TRUE(isConvolution2DSupported({}, 1, c.kH, c.kW, c.sH, c.sW, pads, pads, c.dilH,
                                                 c.dilW, c.group, c.M, c.Cg, Shape(c.input), prelu))
                << c.what;
            // Must get exactly the arguments of the query above, or the two answers would no
            // longer be about the same request.
            std::shared_ptr<Convolution> conv =
                createConvolution2D({}, 1, c.kH, c.kW, c.sH, c.sW, pads, pads, c.dilH, c.dilW,
                                    c.group, c.M, c.Cg, Shape(c.input), prelu);
            // An assertion, not an expectation, because the next statement dereferences the
            // pointer. It ends the whole test, so the rows after a failing one are not run.
            ASSERT_TRUE(conv) << c.what;
            EXPECT_STREQ(conv->getAlgorithmName(), prelu ? c.expectedWithPRelu : c.expected)
                << c.what;
        }
        // A float16 request answers false and makes nothing; the layer then asks
        // for float32.
        EXPECT_FALSE(isConvolution2DSupported({}, 10, c.kH, c.kW, c.sH, c.sW, pads, pads, c.dilH,
                                              c.dilW, c.group, c.M, c.Cg, Shape(c.input)))
            << c.what;
        // Type refusal is a null pointer and not an exception, whatever family the row would
        // otherwise go to.
        EXPECT_FALSE(createConvolution2D({}, 10, c.kH, c.kW, c.sH, c.sW, pads, pads, c.dilH,
                                         c.dilW, c.group, c.M, c.Cg, Shape(c.input)))
            << c.what;
    }
}

// A selection case for any number of spatial axes. It goes through the N-dimensional list even
// when it has two axes, which is why the 8x8 and 9x9 rows expect Im2ColND and no two-dimensional
// family.
struct CaseND {
    const char* what;
    // One entry per spatial axis in all four vectors. Their lengths must agree, because only raw
    // pointers and the length of the kernel are passed on. The same pads are used at the begin and
    // at the end.
    std::vector<int32_t> kernel, strides, pads, dilations;
    int32_t group, M, Cg;
    // Batch and channels come first, then the spatial axes, so a known shape has two entries more
    // than the kernel. When it is empty, limits that depend on the input do not apply: 8 taps
    // still go to FftConv1D and 3x3x3 of 6 channels to FrameWinograd.
    std::vector<int32_t> input;
    // The rows fix these limits. FrameWinograd takes 8x8 frames (64 positions) but not 7x9 (63),
    // 3x3x3 from 3 channels but not from 2, and 1x3x3 from 16 but not from 8.
    // IndirectConvolutionND takes 27 kernel positions on three axes, as 3x3x3 or 1x1x27, while
    // 3x3x2 (18) goes on. FftConv1D takes 9 taps with pads 8 but not 9. The 512 MiB row has 2048 *
    // 1024 = 2097152 kernels, so 256 bytes of spectrum for one of them.
    const char* expected;
    // Im2ColND in all rows but the undilated one-tap, stride-1 rows on a single axis, which
    // PointwiseND keeps.
    const char* expectedWithPRelu;
};

// FftConv1D takes the 1-D stride-1 undilated convolutions of one group with 8 taps
// or more while its segments cover every output (pads below K, a begin pad below the
// input) and its kernel spectra stay within their cap.
TEST(ConvolutionSelect, NDimensionalTableChoosesTheBuiltFamilies) {
    // clang-format off
    const CaseND cases[] = {
        {"1x1x1 on one position", {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1, 4, 2,
         {1, 2, 1, 1, 1}, "SingleND", "Im2ColND"},
        {"1x1x1", {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, 1, 4, 2, {1, 2, 3, 4, 5},
         "PointwiseND", "Im2ColND"},
        {"1-D 1 tap", {1}, {1}, {0}, {1}, 1, 4, 2, {1, 2, 40}, "PointwiseND", "PointwiseND"},
        {"1-D 1 tap on one position", {1}, {1}, {0}, {1}, 1, 4, 2, {2, 2, 1}, "SingleND",
         "PointwiseND"},
        {"1-D 1 tap stride 2", {1}, {2}, {0}, {1}, 1, 4, 2, {1, 2, 40}, "Im2ColND", "Im2ColND"},
        {"1-D 8 taps", {8}, {1}, {0}, {1}, 1, 4, 2, {1, 2, 40}, "FftConv1D", "Im2ColND"},
        {"1-D 7 taps", {7}, {1}, {0}, {1}, 1, 4, 2, {1, 2, 40}, "Im2ColND", "Im2ColND"},
        {"1-D 33 taps pads 16", {33}, {1}, {16}, {1}, 1, 5, 3, {2, 3, 1000}, "FftConv1D",
         "Im2ColND"},
        {"1-D 9 taps pads 8", {9}, {1}, {8}, {1}, 1, 4, 2, {1, 2, 40}, "FftConv1D", "Im2ColND"},
        {"1-D 8 taps, input unknown", {8}, {1}, {3}, {1}, 1, 4, 2, {}, "FftConv1D", "Im2ColND"},
        {"1-D 9 taps pads 9", {9}, {1}, {9}, {1}, 1, 4, 2, {1, 2, 40}, "Im2ColND", "Im2ColND"},
        {"1-D 16 taps begin pad = input", {16}, {1}, {10}, {1}, 1, 4, 2, {1, 2, 10}, "Im2ColND",
         "Im2ColND"},
        {"1-D 9 taps stride 2", {9}, {2}, {0}, {1}, 1, 4, 2, {1, 2, 40}, "Im2ColND", "Im2ColND"},
        {"1-D 9 taps dilation 2", {9}, {1}, {0}, {2}, 1, 4, 2, {1, 2, 40}, "Im2ColND",
         "Im2ColND"},
        {"1-D 9 taps group 2", {9}, {1}, {0}, {1}, 2, 4, 1, {1, 2, 40}, "Im2ColND", "Im2ColND"},
        {"1-D 9 taps, spectra of 512 MiB", {9}, {1}, {0}, {1}, 1, 2048, 1024, {1, 1024, 40},
         "Im2ColND", "Im2ColND"},
        {"8x8", {8, 8}, {1, 1}, {0, 0}, {1, 1}, 1, 4, 2, {1, 2, 20, 20}, "Im2ColND", "Im2ColND"},
        {"3x3x3", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 2, {1, 2, 5, 5, 5},
         "IndirectConvolutionND", "Im2ColND"},
        {"1x1x27", {1, 1, 27}, {1, 1, 1}, {0, 0, 13}, {1, 1, 1}, 1, 4, 2, {1, 2, 5, 5, 5},
         "IndirectConvolutionND", "Im2ColND"},
        {"2x2x2", {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 2, {1, 2, 5, 5, 5},
         "Im2ColND", "Im2ColND"},
        {"2-D 9x9", {9, 9}, {1, 1}, {4, 4}, {1, 1}, 1, 4, 2, {1, 2, 9, 9}, "Im2ColND",
         "Im2ColND"},
        {"3x3x2", {3, 3, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 2, {1, 2, 5, 5, 5},
         "Im2ColND", "Im2ColND"},
        {"3x3x3 of 6 channels on 8x8 frames", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4,
         6, {1, 6, 4, 8, 8}, "FrameWinograd", "Im2ColND"},
        {"3x3x3 of 6 channels on 7x9 frames", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4,
         6, {1, 6, 4, 7, 9}, "IndirectConvolutionND", "Im2ColND"},
        {"3x3x3 of 3 channels", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 3,
         {1, 3, 4, 8, 8}, "FrameWinograd", "Im2ColND"},
        {"3x3x3 of 2 channels", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 2,
         {1, 2, 4, 8, 8}, "IndirectConvolutionND", "Im2ColND"},
        {"1x3x3 of 8 channels", {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, 1, 4, 8,
         {1, 8, 4, 8, 8}, "Im2ColND", "Im2ColND"},
        {"3x3x3 of 6 channels, input unknown", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4,
         6, {}, "FrameWinograd", "Im2ColND"},
        {"1x3x3 of 16 channels", {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, 1, 4, 16,
         {1, 16, 4, 8, 8}, "FrameWinograd", "Im2ColND"},
        {"3x3x3 frame stride 2", {3, 3, 3}, {2, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 6,
         {1, 6, 4, 8, 8}, "FrameWinograd", "Im2ColND"},
        {"3x3x3 stride 2 in the frames", {3, 3, 3}, {1, 2, 1}, {1, 1, 1}, {1, 1, 1}, 1, 4, 6,
         {1, 6, 4, 8, 8}, "IndirectConvolutionND", "Im2ColND"},
        {"3x3x3 frame dilation 2", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {2, 1, 1}, 1, 4, 6,
         {1, 6, 4, 8, 8}, "IndirectConvolutionND", "Im2ColND"},
        {"3x3x3 of 2 groups of 8", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 2, 4, 8,
         {1, 16, 4, 8, 8}, "IndirectConvolutionND", "Im2ColND"},
    };
    // clang-format on
    for (const CaseND& c : cases) {
        // The number of spatial axes tells the callee how many entries to read from the arrays
        // below.
        const int32_t r = static_cast<int32_t>(c.kernel.size());
        for (bool prelu : {false, true}) {
            EXPECT_TRUE(isConvolutionNDSupported({}, 1, r, c.kernel.data(), c.strides.data(),
                                                 c.pads.data(), c.pads.data(), c.dilations.data(),
                                                 c.group, c.M, c.Cg, Shape(c.input), prelu))
                << c.what;
            std::shared_ptr<Convolution> conv = createConvolutionND(
                {}, 1, r, c.kernel.data(), c.strides.data(), c.pads.data(), c.pads.data(),
                c.dilations.data(), c.group, c.M, c.Cg, Shape(c.input), prelu);
            ASSERT_TRUE(conv) << c.what;
            EXPECT_STREQ(conv->getAlgorithmName(), prelu ? c.expectedWithPRelu : c.expected)
                << c.what;
        }
        // Only the query is asked for float16 here; the two-dimensional test also covers the
        // creation.
        EXPECT_FALSE(isConvolutionNDSupported({}, 10, r, c.kernel.data(), c.strides.data(),
                                              c.pads.data(), c.pads.data(), c.dilations.data(),
                                              c.group, c.M, c.Cg, Shape(c.input)))
            << c.what;
    }
}

// A forced family is taken where its list holds it and it accepts the request; the
// selection chooses as always elsewhere.
TEST(ConvolutionSelect, AForcedFamilyIsTakenWhereItAccepts) {
    // With 33 taps and pads of 16 the output is as long as the input: 1000 + 32 - 33 + 1 = 1000.
    // FftConv1D accepts this, so a different name below can only come from the forced family.
    const int32_t k33[1] = {33}, one[1] = {1}, pad16[1] = {16};
    const Shape line(std::vector<int32_t>{1, 3, 1000});
    const int32_t pads[2] = {1, 1};
    const Shape plane(std::vector<int32_t>{1, 4, 9, 9});
    // Creates a new convolution at each call, so that the choice is made under the family forced
    // at that moment. The name is copied into a string because the object is gone once the lambda
    // returns.
    auto nd = [&] {
        return std::string(
            createConvolutionND({}, 1, 1, k33, one, pad16, pad16, one, 1, 5, 3, line, false)
                ->getAlgorithmName());
    };
    auto twoD = [&] {
        return std::string(
            createConvolution2D({}, 1, 3, 3, 1, 1, pads, pads, 1, 1, 1, 8, 4, plane, false)
                ->getAlgorithmName());
    };
    // The unforced choice is the baseline; without it the next block could pass with forcing
    // having no effect.
    EXPECT_EQ(nd(), "FftConv1D");
    {
        // The forcing ends with the enclosing braces, before the second one starts.
        ScopedKernelForm forced(kConvolutionFamilies, "Im2ColND");
        EXPECT_EQ(nd(), "Im2ColND");
        // The two-dimensional list has Im2Col2D but no Im2ColND, so the forced name is not found
        // there and the normal choice stands.
        EXPECT_EQ(twoD(), "Winograd");
    }
    // Stays in force to the end of the test, so the creation with 7 taps below is made under it.
    ScopedKernelForm forced(kConvolutionFamilies, "FftConv1D");
    EXPECT_EQ(twoD(), "Winograd");
    // Seven taps are one below the minimum of FftConv1D. The forced family is in the list but
    // declines, and the selection falls back to Im2ColND instead of failing.
    const int32_t k7[1] = {7};
    EXPECT_STREQ(createConvolutionND({}, 1, 1, k7, one, one, one, one, 1, 5, 3, line, false)
                     ->getAlgorithmName(),
                 "Im2ColND");
}

// The order is part of the behaviour, since the first family that accepts is taken. A 1x1 kernel
// on one position shows it: PointwiseND can do it, as the PRelu column proves, but SingleND stands
// earlier and wins.
TEST(ConvolutionSelect, ListsKeepTheOrderOfTheFamilies) {
    auto names = [](const std::vector<ConvolutionEntry>& entries) {
        std::vector<std::string> result;
        for (const ConvolutionEntry& e : entries) result.push_back(e.name);
        return result;
    };
    // Compares whole lists, so a family that is added, dropped or moved fails here and must be
    // entered on purpose.
    EXPECT_EQ(names(convolution2DEntries()),
              (std::vector<std::string>{"Winograd", "SingleND", "PointwiseND", "BlockWinograd",
                                        "LargeKernel", "Depthwise", "GroupedDirect", "Im2Col2D"}));
    EXPECT_EQ(names(convolutionNDEntries()),
              (std::vector<std::string>{"SingleND", "PointwiseND", "FftConv1D", "FrameWinograd",
                                        "IndirectConvolutionND", "Im2ColND"}));
    // The first five two-dimensional families and GroupedDirect are asked only without
    // dilation.
    const bool undilatedOnly[] = {true, true, true, true, true, false, true, false};
    // The bound and the flags follow the list checked above. A new two-dimensional family needs
    // its flag at the same index and a larger bound, otherwise the last entry goes unchecked.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(convolution2DEntries()[i].undilatedOnly, undilatedOnly[i]) << i;
    }
}

// The walk itself, on a list whose families accept everything.
bool acceptAll(const ConvolutionRequest&) { return true; }
// Also given to the closing entry, so that choosing that entry proves it was not asked.
bool acceptNone(const ConvolutionRequest&) { return false; }
// Stands for a built family: what the walk needs is a pointer that is not null. The test reads
// only the name of the chosen entry and creates nothing.
std::shared_ptr<Convolution> createNothing(const ConvolutionRequest&) { return nullptr; }
bool refuses(const ConvolutionRequest&) { return true; }
// The limit depends on the request: false for two spatial axes, true for three.
bool refusesAboveTwo(const ConvolutionRequest& r) { return r.nSpatial > 2; }

// The entries are arranged so that one more of them is skipped as the request gets harder, each
// for its own reason. The request is changed step by step and keeps its earlier settings, so the
// order of the statements matters.
TEST(ConvolutionSelect, WalkSkipsUnbuiltDilatedAndPositionalRefusers) {
    const std::vector<ConvolutionEntry> entries = {
        {"unbuilt", false, nullptr, nullptr, nullptr},
        {"declines", false, acceptNone, createNothing, nullptr},
        {"undilated", true, acceptAll, createNothing, nullptr},
        {"no PRelu", false, acceptAll, createNothing, refuses},
        {"no PRelu above 2", false, acceptAll, createNothing, refusesAboveTwo},
        {"closing", false, acceptNone, createNothing, nullptr},
    };
    ConvolutionRequest r;
    r.nSpatial = 2;
    r.dilations = {1, 1};
    // The entry without functions and the one that declines are passed over, and the first that
    // accepts ends the walk.
    EXPECT_STREQ(selectConvolutionEntry(entries, r).name, "undilated");
    // A dilation above 1 on a single axis is enough to rule out the entries marked for undilated
    // use.
    r.dilations = {1, 2};
    EXPECT_STREQ(selectConvolutionEntry(entries, r).name, "no PRelu");
    // The dilation is still {1, 2}, so the undilated entry stays out while the next one now
    // refuses as well. With two axes, refusesAboveTwo answers false and its entry is taken.
    r.positionalActivation = true;
    EXPECT_STREQ(selectConvolutionEntry(entries, r).name, "no PRelu above 2");
    // The axis count and the dilations change together, as there is one dilation per axis. The
    // leading 2 keeps the undilated entry out, and 3 > 2 makes the last refuser step aside.
    r.nSpatial = 3;
    r.dilations = {2, 1, 1};
    EXPECT_STREQ(selectConvolutionEntry(entries, r).name, "closing");
    // The closing entry is taken without asking.
    EXPECT_STREQ(selectConvolutionEntry({entries.back()}, r).name, "closing");
    // A list must close with a built family.
    EXPECT_THROW(selectConvolutionEntry({entries.front()}, r),
                 util::exceptions::NodraInternalLogicError);
}

TEST(ConvolutionSelect, TypeTestsAcceptFloat32Only) {
    EXPECT_TRUE(isConvolutionTypeSupported({}, 1));
    EXPECT_TRUE(isConvolutionTypeSupported({}, 1));
    // The neighbours 0 and 2 are included to show that 1 is matched exactly and not as part of a
    // range. The refusal is a plain false, so a caller can ask again with another type.
    for (int32_t type : {0, 2, 6, 10, 11, 16, 99}) {
        EXPECT_FALSE(isConvolutionTypeSupported({}, type)) << type;
        EXPECT_FALSE(isConvolutionTypeSupported({}, type)) << type;
    }
}

// Parameters that cannot describe a convolution throw, unlike a type that is merely not supported.
// The query must throw as well; a false answer would look like a request worth repeating with
// another type.
TEST(ConvolutionSelect, DegenerateGeometryIsRefusedWithStatusMinus10) {
    const int32_t pads[2] = {1, 1};
    // A begin and end pair for one axis: begin 0 is valid, and the end of -1 alone must cause the
    // refusal.
    const int32_t negative[2] = {0, -1};
    const Shape input(1, 4, 9, 9);
    struct Bad {
        const char* what;
        int32_t kH, kW, sH, sW;
        const int32_t* padsH;
        // One dilation is used for both axes.
        int32_t dil, group, M, Cg;
        Shape in;
    };
    // The two size rows come to the same output height. A kernel of 13 on 9 rows with pads of 1
    // gives 9 + 2 - 13 + 1 = -1. A kernel of 3 with dilation 6 spans 2 * 6 + 1 = 13 rows and gives
    // -1 too, so the dilated span must be used in the check.
    const Bad bad[] = {
        {"stride 0", 3, 3, 0, 1, pads, 1, 1, 8, 4, input},
        {"kernel 0", 3, 0, 1, 1, pads, 1, 1, 8, 4, input},
        {"dilation 0", 3, 3, 1, 1, pads, 0, 1, 8, 4, input},
        {"negative end pad", 3, 3, 1, 1, negative, 1, 1, 8, 4, input},
        {"group 3 of 8", 3, 3, 1, 1, pads, 1, 3, 8, 4, input},
        {"output below 1", 13, 3, 1, 1, pads, 1, 1, 8, 4, input},
        {"dilated output below 1", 3, 3, 1, 1, pads, 6, 1, 8, 4, input},
    };
    for (const Bad& b : bad) {
        // The returned bool is dropped, since only the thrown status matters here.
        EXPECT_EQ(statusOf([&] {
                      isConvolution2DSupported({}, 1, b.kH, b.kW, b.sH, b.sW, b.padsH, pads, b.dil,
                                               b.dil, b.group, b.M, b.Cg, b.in);
                  }),
                  -10)
            << b.what;
        EXPECT_EQ(statusOf([&] {
                      createConvolution2D({}, 1, b.kH, b.kW, b.sH, b.sW, b.padsH, pads, b.dil,
                                          b.dil, b.group, b.M, b.Cg, b.in);
                  }),
                  -10)
            << b.what;
        const int32_t k[2] = {b.kH, b.kW}, s[2] = {b.sH, b.sW}, d[2] = {b.dil, b.dil};
        // The two interfaces group pads differently. The two-dimensional one takes a begin and end
        // pair per axis, the N-dimensional one an array of begins and an array of ends. For the
        // negative row this gives pb = {0, 1} and pe = {-1, 1}.
        const int32_t pb[2] = {b.padsH[0], pads[0]}, pe[2] = {b.padsH[1], pads[1]};
        // The N-dimensional entry point must report the same status for the same geometry.
        EXPECT_EQ(statusOf([&] {
                      createConvolutionND({}, 1, 2, k, s, pb, pe, d, b.group, b.M, b.Cg, b.in);
                  }),
                  -10)
            << b.what;
    }
    // An empty input is not degenerate geometry: the layer computes nothing for it.
    EXPECT_TRUE(createConvolution2D({}, 1, 13, 3, 1, 1, pads, pads, 1, 1, 1, 8, 4,
                                    Shape(std::vector<int32_t>{0, 4, 9, 9})));
}

}  // namespace
}  // namespace conv_select_test
}  // namespace nodra::test
