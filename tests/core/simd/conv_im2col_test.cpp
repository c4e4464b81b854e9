#include "core/simd/conv_im2col.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_im2col_plan.h"
#include "core/simd/conv_test_support.h"
#include "core/simd/kernel_forms.h"
#include "runtime/nodra_instance.h"
#include "support/float_blob.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_im2col_test {
namespace {

using core::Shape;
using core::simd::Activation;
using core::simd::Convolution;
using core::simd::Im2Col2D;
using core::simd::Im2ColND;
using core::simd::IsaLevel;
// Tests hand the instance around; kernels and tensors get its context.
using Instance = std::shared_ptr<NodraInstance>;
using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraException;

// The cores of one row of the family tables.
std::shared_ptr<Im2Col2D> make2DCore(IsaLevel level) {
    return tableFactory(Im2Col2D::kernelTable(), level)(1);
}

std::shared_ptr<Im2ColND> makeNDCore(IsaLevel level) {
    return tableFactory(Im2ColND::kernelTable(), level)(1);
}

// The object of one case on one core: the two-dimensional form for r = 2 when
// asked, the N-dimensional one otherwise.
std::shared_ptr<Convolution> makeConvolution(IsaLevel level, bool twoD, const ConvCase& c,
                                             const Instance& instance) {
    if (twoD) {
        std::shared_ptr<Im2Col2D> object = make2DCore(level);
        object->init(kernelContextOf(instance), c.kernel[0], c.kernel[1], c.strides[0],
                     c.strides[1], c.padsBegin[0], c.padsBegin[1], c.dilations[0],
                     c.dilations[1], c.group, c.M, c.cg());
        return object;
    }
    std::shared_ptr<Im2ColND> object = makeNDCore(level);
    object->init(kernelContextOf(instance), c.r(), c.kernel.data(), c.strides.data(),
                 c.padsBegin.data(), c.dilations.data(), c.group, c.M, c.cg());
    return object;
}

void loadParameters(Convolution& conv, const ConvCase& c, const ConvData& data, bool bias) {
    conv.setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
    if (bias) {
        std::vector<int32_t> biasDims(c.input.size(), 1);
        biasDims[1] = c.M;
        conv.setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
    }
}

void run(Convolution& conv, const ConvCase& c, ConvData& data, const Instance& instance) {
    conv.compute(Tensor(data.output.data(), shapeOf(c.outputDims()), 1, kernelContextOf(instance)),
                 ConstTensor(data.input.data(), shapeOf(c.input), 1, kernelContextOf(instance)));
}

size_t termsOf(const ConvCase& c) { return static_cast<size_t>(c.cg()) * countOf(c.kernel); }

ConvCase conv2D(std::vector<int32_t> in, int32_t M, int32_t G, std::vector<int32_t> k,
                std::vector<int32_t> s, std::vector<int32_t> pb, std::vector<int32_t> pe,
                std::vector<int32_t> d) {
    return ConvCase{std::move(in), M, G, std::move(k), std::move(s), std::move(pb),
                    std::move(pe), std::move(d)};
}

// Two-dimensional cases: kernels 1 to 7, strides 1 to 3, asymmetric pads,
// dilations 1 and 2, groups 1, 2 and C, widths around multiples of 8, batch 1 and 3.
const std::vector<ConvCase>& cases2D() {
    static const std::vector<ConvCase> cases = convCases({
        {{1, 3, 10, 11}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 4, 6, 13}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 3, 12, 17}, 7, 1, {5, 5}, {2, 2}, {2, 1}, {1, 2}, {1, 1}},
        {{1, 3, 19, 19}, 6, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
        {{3, 2, 9, 9}, 4, 1, {3, 3}, {1, 1}, {2, 2}, {2, 2}, {2, 2}},
        {{1, 3, 11, 20}, 9, 1, {3, 5}, {1, 3}, {0, 2}, {1, 1}, {2, 1}},
        {{1, 4, 8, 15}, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 5, 9, 23}, 5, 5, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{3, 4, 7, 10}, 8, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {2, 2}},
        {{3, 2, 6, 7}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 14, 9}, 3, 1, {7, 1}, {1, 1}, {3, 0}, {3, 0}, {1, 1}},
        {{1, 2, 5, 26}, 3, 1, {1, 7}, {1, 2}, {0, 3}, {0, 2}, {1, 1}},
        {{1, 3, 10, 29}, 4, 1, {2, 2}, {3, 3}, {0, 1}, {1, 0}, {1, 1}},
        {{1, 2, 5, 5}, 4, 1, {3, 3}, {1, 1}, {4, 4}, {4, 4}, {1, 1}},
        {{1, 3, 9, 12}, 10, 1, {4, 4}, {2, 2}, {1, 2}, {2, 1}, {1, 1}},
        {{1, 2, 7, 30}, 9, 1, {2, 6}, {1, 1}, {0, 2}, {1, 3}, {1, 2}},
        {{1, 1, 8, 16}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{3, 6, 5, 9}, 6, 2, {2, 3}, {3, 2}, {1, 1}, {1, 0}, {2, 1}},
        {{1, 8, 4, 4}, 16, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 3, 3, 40}, 2, 1, {1, 1}, {3, 3}, {0, 0}, {0, 0}, {1, 1}},
        // Runs of positions cut into chunks: 18 x 19 outputs (a 256-position chunk
        // ending inside a row, then 86), 101 channels (a 96-row tile and 5), K = 9.
        {{1, 1, 18, 19}, 101, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        // K = 8201 (several K blocks) takes 16-position chunks; 5 x 6 outputs wrap
        // rows inside one.
        {{1, 8201, 5, 6}, 3, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        // A 1x1 output image.
        {{1, 5, 3, 3}, 13, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        // Column stride 2 in vector pieces: 38 outputs a row (pieces of 8 and a
        // tail, a zero at either end of the kx = 0 and kx = 2 rows; the last input
        // column read is the row's last), and with dilation 2 on an odd width, the
        // right padding ending each row for kx = 2.
        {{1, 2, 4, 75}, 5, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 5, 71}, 7, 1, {3, 3}, {2, 2}, {1, 2}, {1, 2}, {2, 2}},
        // A kernel 17 wide: stride-2 rows of 20 with the padding cut at either end
        // of the rows of most kernel columns.
        {{1, 2, 3, 40}, 3, 1, {1, 17}, {1, 2}, {0, 8}, {0, 8}, {1, 1}},
        // Narrow planes (at most 64 positions, at least 32 channels a group) take
        // their products flipped on the sgemm: 7 x 7 outputs with 40 channels (a
        // last group of one position, a half panel of channels), a 1x1 output with
        // 33 channels, two groups of 32 on 5 x 5 outputs of stride 2, K = 270 (two
        // K blocks) on 6 x 8, 8 x 8 in a batch of 3, and 130 channels (a second
        // tile of channels) from 16 input channels (products of fewer k stay
        // plain).
        {{1, 3, 7, 7}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 4, 3, 3}, 33, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 6, 9, 9}, 64, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 30, 6, 8}, 48, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{3, 4, 8, 8}, 36, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 16, 7, 7}, 130, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        // Too few k for the flipped products (K = 9 and 2): the same narrow planes
        // take the plain ones.
        {{1, 1, 13, 9}, 64, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 7, 7}, 130, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        // Flipped columns are gathered position by position in blocks of 8: 5 x 7
        // outputs (4 blocks and one of 3), dilation 2, row stride 2 and padding
        // different at every edge, so blocks at the border and inside alternate.
        {{1, 5, 11, 9}, 34, 1, {3, 3}, {2, 1}, {2, 0}, {1, 2}, {2, 2}},
        // With column dilation 1 and at most 16 taps, a position's values of one
        // plane are loaded as runs of its kernel rows: a 4 x 4 kernel with row
        // dilation 2 (all 16 lanes), and 3 x 5 on a plane 2 wide with pads of 5
        // (runs cut at either end, positions whose runs lie wholly in the pads).
        {{1, 6, 7, 5}, 32, 1, {4, 4}, {1, 1}, {2, 2}, {1, 1}, {2, 1}},
        {{1, 4, 6, 2}, 40, 1, {3, 5}, {1, 1}, {1, 5}, {1, 5}, {1, 1}},
        // The largest flipped planes: 13 x 15 = 195 positions (a last register
        // group of 3 and a last block of 3) and 14 x 14 from a 1x1 kernel of
        // stride 2 with 70 channels (an odd K of 17); 14 x 14 with 400 channels
        // (a flipped block above the limit) takes the plain products.
        {{1, 4, 13, 15}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 17, 28, 28}, 70, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 1, 14, 14}, 400, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        // Column stride 2 with 16 to 256 k and channels in eights (planes not
        // flipped) take the direct form on AVX-512: the 7x7 stem's geometry on 19
        // outputs a row (a vector and a tail of 3), 2 images of 2 groups with row
        // stride 1 and uneven pads, row stride 3 on an odd width, 51 outputs a row
        // (3 vectors and a tail of 3) from 2 rows, and K = 27 on 15 x 15.
        {{1, 3, 23, 37}, 16, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
        {{2, 4, 9, 40}, 16, 2, {5, 5}, {1, 2}, {2, 1}, {1, 2}, {1, 1}},
        {{1, 2, 11, 33}, 24, 1, {3, 3}, {3, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 6, 101}, 8, 1, {4, 4}, {2, 2}, {0, 2}, {1, 1}, {1, 1}},
        {{1, 3, 30, 30}, 32, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        // Many input planes (K = 200 from a 1x1 kernel of stride 2): the direct
        // form's work holds one of the 6 output rows, so the sgemm takes it.
        {{1, 200, 12, 24}, 16, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        // The direct form's tiles in waves: one output row of 1601 positions (101
        // vectors, 34 tiles: a second wave of 2), 3 channel blocks passed over the
        // waves one at a time.
        {{1, 2, 2, 3201}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        // Column stride 2 and up on planes not flipped and outside the direct form
        // (channels not in eights, K above 256, dilation) take the phase form on
        // AVX-512: odd input sizes with pads 1 and 0; 2x2 kernels of stride 2 (no
        // tap shift) on phase planes 2 and 1 wide, the first in a batch of 2; two
        // groups; stride 3 with dilation 2 (all three phases of each axis, taps
        // landing on them out of order); row stride 1; K = 360 in two K blocks on
        // 15 x 30 outputs (two chunks, the second starting inside a row); and a
        // 5x5 kernel on 41 outputs a row whose second chunk starts on the grid's
        // extra columns. Stride 2 builds both column phases of an input row in one
        // pass: with column dilation 2 (the odd phase unused), a 3 x 1 kernel (one
        // column phase), left pads of 2 and 0 and rows wide enough for whole
        // 32-float steps between the masked edges.
        {{1, 3, 21, 37}, 10, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 3, 13, 61}, 6, 1, {3, 3}, {2, 2}, {2, 2}, {2, 2}, {1, 2}},
        {{1, 5, 12, 40}, 6, 1, {3, 1}, {2, 2}, {1, 0}, {1, 0}, {1, 1}},
        {{1, 3, 9, 90}, 5, 1, {3, 3}, {2, 2}, {0, 2}, {1, 1}, {1, 1}},
        {{1, 4, 20, 35}, 12, 1, {3, 3}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{2, 3, 7, 3}, 6, 1, {2, 2}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
        {{1, 2, 6, 2}, 3, 1, {2, 2}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 8, 17, 33}, 6, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 19, 50}, 5, 1, {3, 3}, {3, 3}, {2, 2}, {2, 2}, {2, 2}},
        {{1, 3, 8, 40}, 7, 1, {3, 3}, {1, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 40, 30, 60}, 20, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 2, 15, 81}, 5, 1, {5, 5}, {2, 2}, {2, 2}, {2, 2}, {1, 1}},
        // Products of several K blocks on planes not flipped and outside the phase
        // form gather each block's columns straight into the sgemm's packed
        // layout: K = 270 (a short last block) on 2 images of 14 x 20 outputs with
        // pads different at every edge (chunks of 256 and 24 positions: two tile
        // columns, then part of a panel); 1x1 outputs in a batch of 3 (chunks of one
        // column); 7 x 7 outputs of stride 2 (a grid too narrow for the phase form)
        // in 2 images, K = 324; two groups of 5 channels with dilation (2, 1).
        {{2, 30, 13, 19}, 20, 1, {3, 3}, {1, 1}, {2, 1}, {1, 2}, {1, 1}},
        {{3, 40, 3, 3}, 24, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        {{2, 36, 13, 13}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 64, 9, 11}, 10, 2, {3, 3}, {1, 1}, {2, 0}, {1, 3}, {2, 1}},
        // Column stride 2 into the packed layout: 28 x 28 outputs from 55 x 56
        // (K = 288, a second chunk starting 4 columns into a row, the last input
        // row unread), and a 3 x 5 kernel with column dilation 2 and pads
        // different at every edge on 21 x 21 outputs (K = 450).
        {{1, 32, 55, 56}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 30, 41, 47}, 16, 1, {3, 5}, {2, 2}, {0, 2}, {2, 1}, {1, 2}},
        // On one job AVX2 takes the phase form for kernels whose taps read each
        // phase plane 4 times or more, whatever their k, the planes built once for
        // the image: the stem's 7x7 stride 2 (K = 147) on 2 images of 22 x 29
        // outputs (3 columns of tap shift, a grid of 22 x 32) with pads different
        // at every edge and 20 channels (a last register group of 2).
        {{2, 3, 45, 59}, 20, 1, {7, 7}, {2, 2}, {3, 2}, {2, 3}, {1, 1}},
        // 1x1 kernels of one group and few input channels (the compact planes take
        // more than 48 on AVX2, below): strides 2 and 3 with pads different at
        // every edge (whole rows and columns of zeros in the planes) on 2 images,
        // unit strides with pads (an output larger than the input), and stride 2
        // with dilation 2 (no effect) on an odd plane of 29 x 29 outputs.
        {{2, 5, 9, 11}, 12, 1, {1, 1}, {2, 3}, {1, 2}, {2, 1}, {1, 1}},
        {{1, 6, 5, 7}, 9, 1, {1, 1}, {1, 1}, {1, 0}, {0, 2}, {1, 1}},
        {{1, 7, 57, 57}, 10, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {2, 2}},
        // 3x3 stride 2 with k above 256 (the shapes of ResNet's downsampling
        // 3x3 layers, scaled down): on one thread AVX2 gathers them into the
        // packed layout or flips the narrow planes, on several threads builds
        // the shared phase planes. Channels that fill no register group (13, 20,
        // 7, 11, 70), odd input sizes, pads of 0 and 1 on each side (top/left
        // only, bottom/right only, one of each), a 1x1 output (too narrow for
        // the phase form) and a narrow 7 x 7 plane of 64 input channels.
        {{1, 40, 15, 17}, 13, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 33, 20, 19}, 20, 1, {3, 3}, {2, 2}, {0, 0}, {1, 1}, {1, 1}},
        {{2, 30, 9, 10}, 7, 1, {3, 3}, {2, 2}, {1, 0}, {0, 1}, {1, 1}},
        {{1, 29, 3, 3}, 11, 1, {3, 3}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 64, 14, 14}, 70, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        // The phase form on one job of AVX2 with output rows of 64 positions or
        // more takes a row at a time, written straight into the output planes:
        // the stem's 7x7 stride 2 on 2 images of rows of 70 (4 register panels
        // and a part one) with pads different at every edge and 20 channels;
        // rows of 150, wider than the sgemm's tile column; a 5x5 kernel on rows
        // of exactly 64.
        {{2, 3, 20, 141}, 20, 1, {7, 7}, {2, 2}, {3, 2}, {2, 3}, {1, 1}},
        {{1, 3, 9, 299}, 8, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
        {{1, 4, 11, 128}, 14, 1, {5, 5}, {2, 2}, {2, 2}, {2, 1}, {1, 1}},
        // Flipped 1x1 kernels gather through the in-register transpose, a vector
        // of channels per position: 2 images, strides (2, 3) and pads different at
        // every edge (positions and whole rows in the pads), 37 channels (a last
        // part vector); one row of 45 positions from 40 input columns (loads cut
        // at the row's ends, several loads a row); two groups of 20 channels
        // (AVX2 takes group-1 1x1 kernels to the pointwise products).
        {{2, 37, 11, 13}, 40, 1, {1, 1}, {2, 3}, {1, 2}, {2, 1}, {1, 1}},
        {{1, 20, 1, 40}, 36, 1, {1, 1}, {1, 1}, {0, 3}, {0, 2}, {1, 1}},
        {{1, 40, 9, 9}, 64, 2, {1, 1}, {2, 2}, {1, 0}, {0, 1}, {1, 1}},
        // RegNet's stride-2 projections of 32 and 48 input channels, scaled down (the
        // plain chunks on AVX2, at the most input channels the compact planes leave):
        // an odd 41 x 41 input, 21 x 21 outputs; 28 x 28 to 14 x 14 with 104
        // channels, a short register group.
        {{1, 32, 41, 41}, 48, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{1, 48, 28, 28}, 104, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
    });
    return cases;
}

// Cases large enough to be cut into several jobs on the 8-thread instance, kept
// out of the activation and addend sweeps: narrow planes, whose jobs take panels
// of output channels. 3 images of 64 channels (one panel each, 10.8 M
// multiply-adds); 2 images of 320 channels; 2 images of 520 channels (on AVX2
// 10 panels of 128 with a part last one, for 8 jobs ending inside an image);
// K = 4104, more than a 48-position chunk of columns fits in the usual budget, so
// the 7 x 7 plane's chunk widens. Fewer panels than jobs keep the split by rows.
const std::vector<ConvCase>& casesSplit() {
    static const std::vector<ConvCase> cases = convCases({
        {{3, 128, 7, 7}, 64, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 64, 7, 7}, 320, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 32, 7, 7}, 520, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 456, 7, 7}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        // 14 x 14 with 300 channels (a flipped block of 208 x 300 floats, within
        // the limit for planes above 64 positions), 3 images: 9 panels of 128
        // (every third of 44) shared out to the jobs.
        {{3, 2, 14, 14}, 300, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        // A plane not flipped (10 x 10 from a 1x1 kernel of stride 2, 768
        // channels: a block above the limit) whose 16 jobs by positions would
        // each read all the weights: on AVX2 8 panels of 96 rows per image, 3
        // images in 8 jobs of 3 panels, ending inside images.
        {{3, 32, 20, 20}, 768, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        // Split by positions with weights above half an L2 (64 x 1152 floats):
        // one job per thread, each a run of 16 x 16 / threads positions ending
        // inside rows and inside an sgemm chunk.
        {{1, 128, 31, 32}, 64, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        // The direct form in runs of positions that start and end inside rows and
        // inside its batches of rows: 32 x 35 outputs of the stem's geometry.
        {{1, 3, 64, 70}, 32, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
        // The direct form in jobs of whole batches of rows (a batch per thread):
        // 4 images of 30 x 35 outputs, batches of 16 rows and a last one of 14.
        {{4, 3, 60, 70}, 32, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
        // The phase form in runs of positions: 2 images of 15 x 15 outputs (K =
        // 360) in jobs that start and end inside rows, each building the phase
        // rows of its own part.
        {{2, 40, 30, 30}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        // A plane split by output channels where the panels fill no whole round of the jobs: 1024
        // channels (10 panels of 96 rows and one of 64) in 8 jobs, each image's 196
        // positions cut in two parts ([0, 96) and [96, 196), the second over a
        // 32-column register tile's edge), jobs crossing from one part to the next.
        {{1, 32, 28, 28}, 1024, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        // A plane not flipped (10 x 10, 768 channels: a block above the limit)
        // split by output channels, K = 576 gathered a block at a time into the
        // sgemm's packed layout by every job: on AVX2 8 panels of 96 rows.
        {{1, 64, 10, 10}, 768, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        // Compact planes of a 1x1 kernel gathered in bands of channels: 2 images of
        // 64 channels (128 planes of 29 x 29 on 8 jobs) to 96 channels.
        {{2, 64, 57, 57}, 96, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
    });
    return cases;
}

// Cases of one, three and four spatial axes, and a two-axis case through the
// N-dimensional form.
const std::vector<ConvCase>& casesND() {
    static const std::vector<ConvCase> cases = convCases({
        {{1, 3, 37}, 5, 1, {7}, {1}, {3}, {3}, {1}},
        {{3, 2, 29}, 4, 1, {3}, {3}, {0}, {4}, {2}},
        {{1, 4, 21}, 6, 2, {5}, {1}, {2}, {2}, {1}},
        {{1, 4, 50}, 4, 4, {5}, {2}, {2}, {1}, {1}},
        {{3, 1, 9}, 3, 1, {1}, {1}, {0}, {0}, {1}},
        // One axis on the sgemm cores goes through the 2-D form's 1 x L plane: a
        // kernel of 40 with stride 4 from one channel (K = 40, chunks of several
        // sgemm tiles), 62 and 100 positions of 64 -> 64 channels (planes a 2-D
        // layer would flip, kept plain), two images of two groups with dilation 3.
        {{1, 1, 1300}, 32, 1, {40}, {4}, {20}, {19}, {1}},
        {{1, 64, 62}, 64, 1, {3}, {1}, {1}, {1}, {1}},
        {{2, 40, 100}, 48, 1, {3}, {1}, {1}, {1}, {1}},
        {{2, 12, 333}, 36, 2, {5}, {2}, {4}, {3}, {3}},
        // One input channel per group, one kernel row: chunks of whole windows
        // read the input in place, those touching a pad gather. Two images of
        // 1006 positions without pads (40 channels: a short register panel); two
        // groups of 32 channels with pads at both ends (stride 3); stride 1 with
        // the least k and 17 channels.
        {{2, 1, 4100}, 40, 1, {80}, {4}, {0}, {0}, {1}},
        {{1, 2, 3000}, 64, 2, {24}, {3}, {11}, {12}, {1}},
        {{1, 1, 2000}, 17, 1, {16}, {1}, {8}, {7}, {1}},
        {{1, 3, 10, 11}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 4, 6, 19}, 6, 2, {3, 2}, {2, 1}, {1, 0}, {0, 1}, {1, 2}},
        {{1, 2, 5, 6, 7}, 4, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {{1, 4, 6, 7, 5}, 6, 2, {2, 3, 1}, {2, 1, 2}, {1, 0, 0}, {0, 2, 1}, {1, 2, 1}},
        {{3, 2, 2, 4, 9}, 3, 1, {1, 3, 3}, {1, 1, 1}, {3, 1, 1}, {3, 1, 1}, {1, 1, 1}},
        {{1, 3, 4, 5, 17}, 3, 3, {3, 1, 3}, {1, 2, 3}, {1, 0, 1}, {1, 0, 1}, {1, 1, 2}},
        {{1, 2, 3, 3, 3, 9},
         3,
         1,
         {2, 2, 2, 3},
         {1, 1, 1, 2},
         {0, 1, 0, 1},
         {1, 0, 0, 1},
         {1, 1, 1, 1}},
    });
    return cases;
}

class Im2ColCoreTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(Im2Col2D::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
        single_ = std::make_shared<NodraInstance>(1);
        many_ = std::make_shared<NodraInstance>(8);
    }

    // Runs a case with a fresh object and compares with the reference after `post`.
    void check(const ConvCase& c, bool twoD, bool bias, uint32_t seed,
               const std::shared_ptr<Activation>& activation,
               const std::function<double(double, size_t)>& post, const std::string& what) {
        ConvData data(c, seed);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), twoD, c, many_);
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        loadParameters(*conv, c, data, bias);
        if (activation) conv->setActivation(activation);
        run(*conv, c, data, many_);
        const std::vector<RefValue> ref = referenceConvolution(
            c, data.input.data(), data.weights.data(), bias ? data.bias.data() : nullptr);
        expectMatches(data.output.data(), ref, termsOf(c), post, what + " " + c.describe());
    }

    // Runs each case on one thread, then on each of `threadCounts`: the reference's
    // values and the bits of one thread.
    void checkThreadsKeepTheBitsOfOne(const std::vector<ConvCase>& cases, uint32_t seed,
                                      std::initializer_list<uint32_t> threadCounts,
                                      const std::string& what) {
        for (const ConvCase& c : cases) {
            ConvData one(c, seed);
            std::shared_ptr<Convolution> a = makeConvolution(GetParam(), true, c, single_);
            loadParameters(*a, c, one, true);
            run(*a, c, one, single_);
            for (const uint32_t threads : threadCounts) {
                auto instance = std::make_shared<NodraInstance>(threads);
                ConvData data(c, seed);
                std::shared_ptr<Convolution> b = makeConvolution(GetParam(), true, c, instance);
                loadParameters(*b, c, data, true);
                run(*b, c, data, instance);
                expectMatches(data.output.data(),
                              referenceConvolution(c, data.input.data(), data.weights.data(),
                                                   data.bias.data()),
                              termsOf(c), nullptr,
                              what + " on " + std::to_string(threads) + " threads " + c.describe());
                EXPECT_EQ(std::memcmp(one.output.data(), data.output.data(),
                                      one.output.size() * sizeof(float)),
                          0)
                    << c.describe() << " on " << threads << " threads";
            }
            ++seed;
        }
    }

    std::shared_ptr<NodraInstance> single_;
    std::shared_ptr<NodraInstance> many_;
};

TEST_P(Im2ColCoreTest, TwoDimensionalCasesMatchTheReference) {
    uint32_t seed = 1;
    for (const ConvCase& c : cases2D()) {
        check(c, true, true, seed++, nullptr, nullptr, "2-D");
        check(c, true, false, seed++, nullptr, nullptr, "2-D without bias");
    }
    for (const ConvCase& c : casesSplit()) check(c, true, true, seed++, nullptr, nullptr, "split");
}

TEST_P(Im2ColCoreTest, NDimensionalCasesMatchTheReference) {
    uint32_t seed = 100;
    for (const ConvCase& c : casesND()) {
        check(c, false, true, seed++, nullptr, nullptr, "N-D");
    }
    // The two-dimensional cases through the N-dimensional form.
    for (const ConvCase& c : cases2D()) {
        check(c, false, true, seed++, nullptr, nullptr, "N-D of a 2-D case");
    }
}

TEST_P(Im2ColCoreTest, ResultsDoNotDependOnTheThreadCount) {
    uint32_t seed = 300;
    std::vector<std::pair<ConvCase, bool>> all;
    for (const ConvCase& c : cases2D()) all.emplace_back(c, true);
    for (const ConvCase& c : casesSplit()) all.emplace_back(c, true);
    for (const ConvCase& c : casesND()) all.emplace_back(c, false);
    for (const auto& [c, twoD] : all) {
        ConvData one(c, seed);
        ConvData eight(c, seed++);
        std::shared_ptr<Convolution> a = makeConvolution(GetParam(), twoD, c, single_);
        std::shared_ptr<Convolution> b = makeConvolution(GetParam(), twoD, c, many_);
        loadParameters(*a, c, one, true);
        loadParameters(*b, c, eight, true);
        run(*a, c, one, single_);
        run(*b, c, eight, many_);
        EXPECT_EQ(std::memcmp(one.output.data(), eight.output.data(),
                              one.output.size() * sizeof(float)),
                  0)
            << c.describe();
    }
}

// Flipped planes split by panels of 16 output channels, narrower than the flipped
// tile's columns, in up to 2 jobs a thread, each job's channels a slab of the
// packed weights of its own, the columns gathered in a round of runs of positions,
// or of input planes where strides make those larger than the output's (the 10
// x 10 and 14 x 14 inputs; runs of channels that end inside images on 5 threads)
// (jobs that start and end inside tile columns; 300 and 200 channels end in a
// short tile column and a short panel; 2 and 3 images give jobs, slabs and
// gathers that cross images): the reference's values and the bits of one thread.
TEST_P(Im2ColCoreTest, FlippedPanelSplitsKeepTheBitsOfOneThread) {
    const std::vector<ConvCase> cases = convCases({
        {{1, 32, 7, 7}, 512, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 16, 7, 7}, 300, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 64, 10, 10}, 200, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
        {{3, 24, 14, 14}, 200, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    });
    checkThreadsKeepTheBitsOfOne(cases, 500, {2u, 3u, 5u, 8u}, "flipped panels");
}

// One object of flipped panels on one shape, then another whose jobs start at
// other panels (1 image, then 3 whose jobs end inside images), then the first
// again: the weights' slabs are packed anew for each plan.
TEST_P(Im2ColCoreTest, FlippedPanelSlabsFollowEachPlan) {
    const ConvCase one = conv2D({1, 24, 7, 7}, 200, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    ConvCase three = one;
    three.input[0] = 3;
    auto instance = std::make_shared<NodraInstance>(5);
    ConvData oneData(one, 41);
    ConvData threeData(three, 42);
    std::memcpy(threeData.weights.data(), oneData.weights.data(),
                oneData.weights.size() * sizeof(float));
    std::memcpy(threeData.bias.data(), oneData.bias.data(), oneData.bias.size() * sizeof(float));
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, one, instance);
    loadParameters(*conv, one, oneData, true);
    for (int round = 0; round < 2; ++round) {
        run(*conv, one, oneData, instance);
        expectMatches(oneData.output.data(),
                      referenceConvolution(one, oneData.input.data(), oneData.weights.data(),
                                           oneData.bias.data()),
                      termsOf(one), nullptr, "one image, round " + std::to_string(round));
        if (round == 1) break;
        run(*conv, three, threeData, instance);
        expectMatches(threeData.output.data(),
                      referenceConvolution(three, threeData.input.data(), threeData.weights.data(),
                                           threeData.bias.data()),
                      termsOf(three), nullptr, "three images");
    }
}

// One object of one spatial axis (on the sgemm cores the 2-D form's 1 x L plane,
// whose views of the output and input it keeps) run on 62 positions, then 37, then
// 62 again, each call with data at other addresses, on one thread and on eight:
// the views follow each call's shapes and data.
TEST_P(Im2ColCoreTest, OneAxisViewsFollowEachCall) {
    const ConvCase longer = conv2D({1, 64, 62}, 64, 1, {3}, {1}, {1}, {1}, {1});
    ConvCase shorter = longer;
    shorter.input[2] = 37;
    for (const Instance& instance : {single_, many_}) {
        ConvData data[3] = {ConvData(longer, 61), ConvData(shorter, 62), ConvData(longer, 63)};
        for (ConvData& d : data) {
            std::memcpy(d.weights.data(), data[0].weights.data(),
                        data[0].weights.size() * sizeof(float));
            std::memcpy(d.bias.data(), data[0].bias.data(), data[0].bias.size() * sizeof(float));
        }
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), false, longer, instance);
        loadParameters(*conv, longer, data[0], true);
        for (size_t call = 0; call < 3; ++call) {
            const ConvCase& c = call == 1 ? shorter : longer;
            run(*conv, c, data[call], instance);
            expectMatches(data[call].output.data(),
                          referenceConvolution(c, data[call].input.data(),
                                               data[call].weights.data(), data[call].bias.data()),
                          termsOf(c), nullptr, "call " + std::to_string(call) + " " + c.describe());
        }
    }
}

// The phase form on several threads: the planes built once in a round of their
// own, the products in rectangles of grid positions by channels (whole register
// panels of the grid, 32 columns on AVX-512 and 16 on AVX2, and whole register
// groups of 12 and 6 channels): 14 x 14 outputs from 28 x 28 (a grid of 14 x 15,
// 7 or 14 panels, parts ending inside grid rows) with 100 channels (a last group
// of 4) on 2, 3, 5 and 8 threads (AVX-512: parts of 7 panels, pieces of 9 groups);
// 192 channels of 9 x 9 outputs (a grid of 6 AVX2 panels and 32 groups: pieces of
// the channels on every count, 2 parts of 4 pieces on 8 threads); two images of
// 11 x 19 with a 5x5 kernel (two columns of tap shift), and two groups of 40
// channels with stride 3 and dilation 2. The reference's values and the bits of
// one thread, where each chunk builds the rows it reads.
TEST_P(Im2ColCoreTest, PhaseFormRectanglesKeepTheBitsOfOneThread) {
    const std::vector<ConvCase> cases = convCases({
        {{1, 64, 28, 28}, 100, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 32, 18, 18}, 192, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {{2, 24, 21, 37}, 30, 1, {5, 5}, {2, 2}, {2, 2}, {2, 2}, {1, 1}},
        {{1, 32, 31, 50}, 80, 2, {3, 3}, {3, 3}, {2, 2}, {2, 2}, {2, 2}},
    });
    checkThreadsKeepTheBitsOfOne(cases, 600, {2u, 3u, 5u, 8u}, "phase form");
}

// ---- fused activations and addends --------------------------------------------

struct Fused {
    std::string name;
    std::shared_ptr<core::Blob> blobA, blobB;
    std::shared_ptr<Activation> activation;
    std::function<double(double, size_t)> rule;
};

Fused makeRelu() {
    Fused f{"Relu", nullptr, nullptr, core::simd::ActivationRelu::create({}, 1), nullptr};
    f.rule = [](double v, size_t) { return v > 0.0 ? v : 0.0; };
    return f;
}

Fused makeClip() {
    Fused f{"Clip", makeFloatBlob("min", Shape::makeScalar(), {-0.5f}),
            makeFloatBlob("max", Shape::makeScalar(), {0.7f}), nullptr, nullptr};
    f.activation = core::simd::ActivationClip::create({}, 1, core::floatTensorSource(f.blobA),
                                                        core::floatTensorSource(f.blobB));
    f.rule = [](double v, size_t) { return v < -0.5 ? -0.5 : (v > 0.7 ? 0.7 : v); };
    return f;
}

// No clamp: applied after the products' bias.
Fused makeLeakyRelu() {
    Fused f{"LeakyRelu", nullptr, nullptr, core::simd::ActivationLeakyRelu::create({}, 1, 0.25f),
            nullptr};
    f.rule = [](double v, size_t) { return v < 0.0 ? 0.25 * v : v; };
    return f;
}

// HardSwish: applied in the sgemm's registers where the level has fused
// multiply-adds, else as a pass.
Fused makeHardSwish() {
    Fused f{"HardSwish", nullptr, nullptr, core::simd::ActivationHardSwish::create({}, 1), nullptr};
    f.rule = [](double v, size_t) { return v * std::max(0.0, std::min(1.0, v / 6.0 + 0.5)); };
    return f;
}

// PRelu with a slope of the given dimensions, broadcast onto the output.
Fused makePRelu(const std::vector<int32_t>& slopeDims, const std::vector<int32_t>& outDims,
                uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> slope(countOf(slopeDims));
    fillRandom(slope.data(), slope.size(), gen);
    Fused f{"PRelu", makeFloatBlob("slope", shapeOf(slopeDims), slope), nullptr, nullptr,
            nullptr};
    f.activation = core::simd::ActivationPRelu::create({}, 1, core::floatTensorSource(f.blobA));
    f.rule = [slope, slopeDims, outDims](double v, size_t i) {
        return v < 0.0 ? v * slope[broadcastIndex(slopeDims, outDims, i)] : v;
    };
    return f;
}

TEST_P(Im2ColCoreTest, FusedActivationsMatchConvolutionThenActivation) {
    uint32_t seed = 500;
    auto checkAll = [&](const ConvCase& c, bool twoD) {
        const std::vector<int32_t> out = c.outputDims();
        std::vector<int32_t> perChannel(out.size() - 1, 1);
        perChannel[0] = c.M;
        std::vector<int32_t> full(out.begin() + 1, out.end());
        full.insert(full.begin(), 1);
        std::vector<Fused> fused = {makeRelu(),
                                    makeClip(),
                                    makeLeakyRelu(),
                                    makeHardSwish(),
                                    makePRelu(perChannel, out, seed),
                                    makePRelu(full, out, seed + 1)};
        // Every activation on the same data (one reference).
        const uint32_t dataSeed = seed;
        for (Fused& f : fused) {
            check(c, twoD, true, dataSeed, f.activation, f.rule,
                  std::string(twoD ? "2-D " : "N-D ") + f.name);
            ++seed;
        }
    };
    for (const ConvCase& c : cases2D()) checkAll(c, true);
    // A job of later channel panels takes the slopes from its own first channel.
    for (const ConvCase& c : casesSplit()) {
        const std::vector<int32_t> out = c.outputDims();
        const std::vector<int32_t> perChannel = {c.M, 1, 1};
        Fused f = makePRelu(perChannel, out, seed);
        check(c, true, true, seed++, f.activation, f.rule, "split PRelu");
    }
    for (const ConvCase& c : casesND()) {
        // The positional entries address the last four output axes: a slope that
        // varies along the channel axis needs an output of rank 5 or less.
        if (c.r() <= 3) checkAll(c, false);
    }
}

// Also on one axis, where a PRelu moves the work between the 1 x L plane of the
// 2-D form and the N-D form's own blocks (packed on first use) and back.
TEST_P(Im2ColCoreTest, ActivationIsReplacedAndCleared) {
    for (const auto& [c, twoD] :
         {std::make_pair(cases2D()[0], true), std::make_pair(casesND()[6], false)}) {
        ConvData data(c, 42);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), twoD, c, many_);
        loadParameters(*conv, c, data, true);
        const std::vector<RefValue> ref =
            referenceConvolution(c, data.input.data(), data.weights.data(), data.bias.data());
        const std::vector<int32_t> out = c.outputDims();
        std::vector<int32_t> perChannel(out.size() - 1, 1);
        perChannel[0] = c.M;
        const std::string what = c.describe();

        Fused prelu = makePRelu(perChannel, out, 7);
        Fused relu = makeRelu();
        conv->setActivation(relu.activation);
        run(*conv, c, data, many_);
        expectMatches(data.output.data(), ref, termsOf(c), relu.rule, "Relu " + what);

        conv->setActivation(prelu.activation);
        run(*conv, c, data, many_);
        expectMatches(data.output.data(), ref, termsOf(c), prelu.rule, "PRelu " + what);

        conv->setActivation(relu.activation);  // replaces the PRelu entirely
        run(*conv, c, data, many_);
        expectMatches(data.output.data(), ref, termsOf(c), relu.rule, "Relu after PRelu " + what);

        conv->setActivation(nullptr);
        run(*conv, c, data, many_);
        expectMatches(data.output.data(), ref, termsOf(c), nullptr, "empty activation " + what);

        conv->setActivation(prelu.activation);
        conv->clearActivation();
        run(*conv, c, data, many_);
        expectMatches(data.output.data(), ref, termsOf(c), nullptr, "cleared activation " + what);
    }
}

// Addend shapes against an output: which are taken and which are refused.
TEST_P(Im2ColCoreTest, AddendIsAddedOnceWhenTakenAndRefusedOtherwise) {
    uint32_t seed = 900;
    auto checkAddends = [&](const ConvCase& c, bool twoD) {
        const std::vector<int32_t> out = c.outputDims();
        const size_t rank = out.size();
        std::vector<std::pair<std::vector<int32_t>, bool>> addends;
        addends.push_back({out, true});
        std::vector<int32_t> perChannelRow(rank, 1);
        perChannelRow[1] = out[1];
        perChannelRow[rank - 1] = out[rank - 1];
        addends.push_back({perChannelRow, true});
        std::vector<int32_t> noChannel = out;
        noChannel[1] = 1;
        addends.push_back({noChannel, true});
        std::vector<int32_t> lastOnly(rank, 1);
        lastOnly[rank - 1] = out[rank - 1];
        addends.push_back({lastOnly, true});
        if (out[rank - 1] > 1) {
            std::vector<int32_t> lastBroadcast = out;
            lastBroadcast[rank - 1] = 1;
            addends.push_back({lastBroadcast, false});
        }
        if (out[1] > 2) {
            std::vector<int32_t> wrongChannels = out;
            wrongChannels[1] = 2;
            addends.push_back({wrongChannels, false});
        }
        addends.push_back({std::vector<int32_t>(out.begin() + 1, out.end()), false});

        // Every addend on the same data (one reference), each addend its own values.
        const uint32_t dataSeed = seed;
        for (const auto& [dims, taken] : addends) {
            ConvData data(c, dataSeed);
            GuardedFloats addend(countOf(dims));
            std::mt19937 gen(seed++);
            fillRandom(addend.data(), addend.size(), gen);
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), twoD, c, many_);
            loadParameters(*conv, c, data, true);
            // A ReLU so that the order convolution, addition, activation shows.
            Fused relu = makeRelu();
            conv->setActivation(relu.activation);
            EXPECT_TRUE(conv->addsAddendBeforeActivation());
            const bool accepted = conv->prepare(ConstTensor(addend.data(), shapeOf(dims), 1, {}),
                                                shapeOf(out));
            EXPECT_EQ(accepted, taken) << c.describe();
            run(*conv, c, data, many_);
            const std::vector<RefValue> ref =
                referenceConvolution(c, data.input.data(), data.weights.data(), data.bias.data());
            const std::vector<int32_t> addDims = dims;
            const float* add = addend.data();
            expectMatches(
                data.output.data(), ref, termsOf(c),
                [&](double v, size_t i) {
                    return relu.rule(accepted ? v + add[broadcastIndex(addDims, out, i)] : v, i);
                },
                std::string(twoD ? "2-D" : "N-D") + " addend");
        }
    };
    // Among them the narrow planes of 40 and 130 channels (flipped products).
    // The direct form: one image, and 2 images of 2 groups.
    // The phase form: odd sizes, a batch of 2 on planes 2 wide, two groups.
    // 1x1 kernels of few channels (the plain chunks on AVX2): the addends broadcast
    // along the rows keep the gathered columns.
    // 3x3 stride 2 with k above 256: pads on one side only, and the narrow plane.
    // The phase form a row at a time: 2 images, and rows wider than a tile column.
    for (size_t i : {0u, 4u, 6u, 9u, 16u, 20u, 25u, 30u, 38u, 39u, 45u, 47u, 49u, 59u, 60u, 70u,
                     73u, 74u, 75u})
        checkAddends(cases2D()[i], true);
    // Cut into several jobs: flipped panels of 2 images sharing their gathered
    // columns, panels of rows of a plane not flipped (the last in parts of its
    // positions), and runs of positions (two of the direct form, in runs and in
    // whole batches, and one of the phase form).
    for (size_t i : {2u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) checkAddends(casesSplit()[i], true);
    for (size_t i : {0u, 1u, 5u, 6u, 7u, 8u, 11u, 13u, 15u}) checkAddends(casesND()[i], false);
}

TEST_P(Im2ColCoreTest, RefusingAnAddendDetachesTheOneTakenBefore) {
    const ConvCase& c = cases2D()[0];
    const std::vector<int32_t> out = c.outputDims();
    ConvData data(c, 77);
    GuardedFloats addend(countOf(out));
    for (size_t i = 0; i < addend.size(); ++i) addend[i] = 1000.0f;
    std::vector<int32_t> badDims = out;
    badDims[3] = 1;
    GuardedFloats bad(countOf(badDims));
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, many_);
    loadParameters(*conv, c, data, true);
    EXPECT_TRUE(conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
    EXPECT_FALSE(conv->prepare(ConstTensor(bad.data(), shapeOf(badDims), 1, {}), shapeOf(out)));
    run(*conv, c, data, many_);
    const std::vector<RefValue> ref =
        referenceConvolution(c, data.input.data(), data.weights.data(), data.bias.data());
    expectMatches(data.output.data(), ref, termsOf(c), nullptr, "after a refused addend");
}

TEST_P(Im2ColCoreTest, PlansAreKeptForEqualShapesAndRemadeForNewOnes) {
    for (bool twoD : {true, false}) {
        ConvCase small = cases2D()[0];
        ConvCase large = small;
        large.input = {2, 3, 13, 21};
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), twoD, small, many_);
        ConvData smallData(small, 5);
        ConvData largeData(large, 6);
        loadParameters(*conv, small, smallData, true);
        EXPECT_EQ(conv->getPlanCount(), 0u);
        run(*conv, small, smallData, many_);
        run(*conv, small, smallData, many_);
        EXPECT_EQ(conv->getPlanCount(), 1u);
        run(*conv, large, largeData, many_);
        EXPECT_EQ(conv->getPlanCount(), 2u);
        run(*conv, large, largeData, many_);
        EXPECT_EQ(conv->getPlanCount(), 2u);
        run(*conv, small, smallData, many_);
        EXPECT_EQ(conv->getPlanCount(), 3u);
        // Each result is that of its own shapes (weights loaded from the small data).
        std::memcpy(largeData.weights.data(), smallData.weights.data(),
                    smallData.weights.size() * sizeof(float));
        std::memcpy(largeData.bias.data(), smallData.bias.data(),
                    smallData.bias.size() * sizeof(float));
        expectMatches(smallData.output.data(),
                      referenceConvolution(small, smallData.input.data(),
                                           smallData.weights.data(), smallData.bias.data()),
                      termsOf(small), nullptr, "small after large");
        expectMatches(largeData.output.data(),
                      referenceConvolution(large, largeData.input.data(),
                                           largeData.weights.data(), largeData.bias.data()),
                      termsOf(large), nullptr, "large");
    }
}

TEST_P(Im2ColCoreTest, EmptyBatchWritesNothing) {
    ConvCase c = cases2D()[0];
    c.input[0] = 0;
    for (bool twoD : {true, false}) {
        ConvData data(c, 3);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), twoD, c, many_);
        loadParameters(*conv, c, data, true);
        EXPECT_NO_THROW(run(*conv, c, data, many_));
    }
}

// ---- the forms ------------------------------------------------------------------

// Each form of the two-dimensional table on shapes it applies to, and the levels
// whose rows serve it (the form must apply to one of its cases there).
struct FormCases {
    const char* form;
    std::vector<IsaLevel> levels;
    std::vector<ConvCase> cases;
};

const std::vector<ConvCase>& smallKRowsCases() {
    static const std::vector<ConvCase> cases =
        convCases({{{1, 32, 1, 995}, 32, 1, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}},
                   {{1, 48, 1, 100}, 64, 2, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}},
                   {{2, 6, 1, 301}, 20, 2, {1, 5}, {1, 1}, {0, 3}, {0, 5}, {1, 2}},
                   {{1, 8, 1, 90}, 24, 1, {1, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
                   {{1, 16, 1, 40}, 24, 1, {1, 7}, {1, 1}, {0, 3}, {0, 3}, {1, 1}}});
    return cases;
}

const std::vector<FormCases>& formCases2D() {
    const std::vector<IsaLevel> sgemmLevels = {IsaLevel::AVX512, IsaLevel::AVX2};
    static const std::vector<FormCases> forms = {
        // 1x1 kernels of one group: strides 2 and 3 with pads on every edge, stride 2
        // with dilation on an odd plane (the first two of 5 and 7 channels, which the
        // form leaves to the plain chunks, and the same of 49 and 52), and a batch of
        // 2 split in bands of channels.
        {"compact_pointwise",
         {IsaLevel::AVX2},
         convCases({{{2, 5, 9, 11}, 12, 1, {1, 1}, {2, 3}, {1, 2}, {2, 1}, {1, 1}},
                    {{1, 7, 57, 57}, 10, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {2, 2}},
                    {{2, 49, 9, 11}, 12, 1, {1, 1}, {2, 3}, {1, 2}, {2, 1}, {1, 1}},
                    {{1, 52, 57, 57}, 10, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {2, 2}},
                    {{2, 64, 57, 57}, 96, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}}})},
        // Narrow planes from larger inputs (strides): 3 images of 200 channels (a short
        // tile column), and a 1x1 kernel of stride 2.
        {"flipped_panels_gather_by_planes", sgemmLevels,
         convCases({{{3, 24, 14, 14}, 200, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 64, 10, 10}, 200, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}}})},
        // 512 and 300 channels on 7 x 7 (stride 1), and the strided planes above.
        {"flipped_panels_shared_columns", sgemmLevels,
         convCases({{{1, 32, 7, 7}, 512, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{2, 16, 7, 7}, 300, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{3, 24, 14, 14}, 200, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}})},
        // Each job gathering its own columns: the above, and 3 images of 64 channels.
        {"flipped_panels", sgemmLevels,
         convCases({{{1, 32, 7, 7}, 512, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{3, 128, 7, 7}, 64, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 64, 10, 10}, 200, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}}})},
        // Narrow planes in runs of positions: a last group of one position, a 1x1
        // output, two groups of stride 2, a batch of 3, dilation 2 with pads on every
        // edge, 195 positions, and a 1x1 kernel through the transpose.
        {"flipped_chunks", sgemmLevels,
         convCases({{{1, 3, 7, 7}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 4, 3, 3}, 33, 1, {3, 3}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
                    {{1, 6, 9, 9}, 64, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{3, 4, 8, 8}, 36, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 5, 11, 9}, 34, 1, {3, 3}, {2, 1}, {2, 0}, {1, 2}, {2, 2}},
                    {{1, 4, 13, 15}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{2, 37, 11, 13}, 40, 1, {1, 1}, {2, 3}, {1, 2}, {2, 1}, {1, 1}}})},
        // One input channel, one kernel row, planes one row high: two images without
        // pads, two groups with pads at both ends, stride 1 with the least k.
        {"in_place_columns", sgemmLevels,
         convCases({{{2, 1, 1, 4100}, 40, 1, {1, 80}, {1, 4}, {0, 0}, {0, 0}, {1, 1}},
                    {{1, 2, 1, 3000}, 64, 2, {1, 24}, {1, 3}, {0, 11}, {0, 12}, {1, 1}},
                    {{1, 1, 1, 2000}, 17, 1, {1, 16}, {1, 1}, {0, 8}, {0, 7}, {1, 1}}})},
        // Planes not flipped whose weights outweigh their columns: 768 channels from a
        // 1x1 kernel of stride 2 on 3 images, 1024 channels in parts of the positions,
        // K = 576 gathered into the packed layout.
        {"row_panels", sgemmLevels,
         convCases({{{3, 32, 20, 20}, 768, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
                    {{1, 32, 28, 28}, 1024, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
                    {{1, 64, 10, 10}, 768, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}})},
        // Column stride 2 with few k: the stem's geometry, 2 images of 2 groups, K = 27,
        // one row of 1601 positions in waves, and jobs in runs and in whole batches.
        {"direct",
         {IsaLevel::AVX512},
         convCases({{{1, 3, 23, 37}, 16, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
                    {{2, 4, 9, 40}, 16, 2, {5, 5}, {1, 2}, {2, 1}, {1, 2}, {1, 1}},
                    {{1, 3, 30, 30}, 32, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 2, 2, 3201}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 3, 64, 70}, 32, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}},
                    {{4, 3, 60, 70}, 32, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}}})},
        // Shared phase planes in rectangles: 100 channels from 28 x 28, a 5x5 kernel on
        // 2 images, two groups of stride 3 and dilation 2, k above 256 with 13
        // channels, on one AVX2 job the stem (rows straight into the output), and
        // weights that at AVX-512 on 8 threads take pieces of at most
        // kSharedPhasePieceMostWeights floats (K = 2304).
        {"phase_build_shared", sgemmLevels,
         convCases({{{1, 64, 28, 28}, 100, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 256, 28, 28}, 128, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{2, 24, 21, 37}, 30, 1, {5, 5}, {2, 2}, {2, 2}, {2, 2}, {1, 1}},
                    {{1, 32, 31, 50}, 80, 2, {3, 3}, {3, 3}, {2, 2}, {2, 2}, {2, 2}},
                    {{1, 40, 15, 17}, 13, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{2, 3, 20, 141}, 20, 1, {7, 7}, {2, 2}, {3, 2}, {2, 3}, {1, 1}}})},
        // Each chunk's phase rows built by its job: odd sizes, column dilation 2, 2x2
        // kernels without tap shift in a batch of 2, K = 360 in two chunks, and the
        // shared cases above.
        {"phase_chunks",
         {IsaLevel::AVX512},
         convCases({{{1, 3, 21, 37}, 10, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 3, 13, 61}, 6, 1, {3, 3}, {2, 2}, {2, 2}, {2, 2}, {1, 2}},
                    {{2, 3, 7, 3}, 6, 1, {2, 2}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
                    {{1, 40, 30, 60}, 20, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 64, 28, 28}, 100, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}})},
        // Planes one row high on the small-K tiles, the inner panels read in place:
        // the audio layer of 32 channels on 995 positions (chunks inside the row and
        // at both ends), two groups of 32 channels on 100, two images of two
        // groups with dilation 2 and uneven pads, no pads (the last panels
        // gathered), and a plane with no whole panel inside its pads.
        {"small_k_rows_in_place", sgemmLevels, smallKRowsCases()},
        // Runs of positions in chunks: a chunk ending inside a row and a 96-row tile
        // with 5 more, several K blocks, the packed layout with pads on every edge, a
        // split by positions with weights above half an L2, and narrow planes of too
        // few k, and groups of 8 channels on planes 7 and 13 wide (input runs of 6, 7
        // and 11 to 13 floats between the pads).
        {"plain_chunks", sgemmLevels,
         convCases({{{1, 3, 10, 11}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 24, 7, 7}, 24, 3, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{2, 16, 14, 13}, 16, 2, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}},
                    {{1, 1, 18, 19}, 101, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 8201, 5, 6}, 3, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
                    {{2, 30, 13, 19}, 20, 1, {3, 3}, {1, 1}, {2, 1}, {1, 2}, {1, 1}},
                    {{1, 128, 31, 32}, 64, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 1, 13, 9}, 64, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 3, 23, 37}, 16, 1, {7, 7}, {2, 2}, {3, 3}, {3, 3}, {1, 1}}})},
        // Blocks of 8 positions: groups, dilation, widths around multiples of 8.
        {"blocks",
         {IsaLevel::SSE2, IsaLevel::NOSIMD},
         convCases({{{1, 3, 10, 11}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{1, 4, 8, 15}, 6, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
                    {{3, 4, 7, 10}, 8, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {2, 2}},
                    {{1, 2, 5, 71}, 7, 1, {3, 3}, {2, 2}, {1, 2}, {1, 2}, {2, 2}}})},
    };
    return forms;
}

TEST_P(Im2ColCoreTest, TheFormsTableNamesEveryFormOnce) {
    std::vector<std::string> names = core::simd::kernelFormNames(core::simd::im2col2DForms());
    std::vector<std::string> tested;
    for (const FormCases& f : formCases2D()) tested.emplace_back(f.form);
    EXPECT_EQ(names, tested);
}

// Every form forced on its cases, on 1 and 8 threads where it applies: the
// reference's values, the form named by the object, and the same bits on both.
TEST_P(Im2ColCoreTest, EveryFormMatchesTheReferenceOnOneAndEightThreads) {
    uint32_t seed = 700;
    for (const FormCases& f : formCases2D()) {
        const bool served =
            std::find(f.levels.begin(), f.levels.end(), GetParam()) != f.levels.end();
        core::simd::ScopedKernelForm force(core::simd::kIm2Col2DFamily, f.form);
        bool ran = false;
        for (const ConvCase& c : f.cases) {
            std::vector<float> first;
            for (const auto& instance : {single_, many_}) {
                ConvData data(c, seed);
                std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, instance);
                auto* twoD = dynamic_cast<Im2Col2D*>(conv.get());
                ASSERT_NE(twoD, nullptr);
                if (!twoD->formApplies(f.form, shapeOf(c.outputDims()), shapeOf(c.input))) continue;
                loadParameters(*conv, c, data, true);
                run(*conv, c, data, instance);
                ran = true;
                EXPECT_STREQ(twoD->formName(), f.form) << c.describe();
                expectMatches(data.output.data(),
                              referenceConvolution(c, data.input.data(), data.weights.data(),
                                                   data.bias.data()),
                              termsOf(c), nullptr, std::string(f.form) + " " + c.describe());
                if (first.empty()) {
                    first.assign(data.output.data(), data.output.data() + data.output.size());
                } else {
                    EXPECT_EQ(
                        std::memcmp(first.data(), data.output.data(), first.size() * sizeof(float)),
                        0)
                        << f.form << " on 1 and 8 threads " << c.describe();
                }
            }
            ++seed;
        }
        EXPECT_EQ(ran, served) << f.form << " at " << core::simd::isaLevelName(GetParam());
    }
}

// The small-K products reading the input rows in place give the bits of the
// gathered plain chunks, on the form's cases with a Relu and an addend shaped as
// the output (each piece of a chunk adds its own part), on 1 and 8 threads.
TEST_P(Im2ColCoreTest, SmallKRowsInPlaceKeepTheBitsOfThePlainChunks) {
    if (core::simd::im2colSgemmAt(GetParam()) == nullptr) {
        GTEST_SKIP() << "no sgemm at this level";
    }
    uint32_t seed = 1500;
    for (const ConvCase& c : smallKRowsCases()) {
        SCOPED_TRACE(c.describe());
        const std::vector<int32_t> out = c.outputDims();
        GuardedFloats addend(countOf(out));
        std::mt19937 gen(seed);
        fillRandom(addend.data(), addend.size(), gen);
        for (const auto& instance : {single_, many_}) {
            std::vector<std::vector<float>> outputs;
            for (const char* form : {"plain_chunks", "small_k_rows_in_place"}) {
                core::simd::ScopedKernelForm force(core::simd::kIm2Col2DFamily, form);
                ConvData data(c, seed);
                std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, instance);
                auto* twoD = dynamic_cast<Im2Col2D*>(conv.get());
                ASSERT_NE(twoD, nullptr);
                ASSERT_TRUE(twoD->formApplies(form, shapeOf(out), shapeOf(c.input))) << form;
                loadParameters(*conv, c, data, true);
                conv->setActivation(makeRelu().activation);
                ASSERT_TRUE(
                    conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
                run(*conv, c, data, instance);
                EXPECT_STREQ(twoD->formName(), form);
                outputs.emplace_back(data.output.data(), data.output.data() + data.output.size());
            }
            EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(),
                                  outputs[0].size() * sizeof(float)),
                      0)
                << c.describe() << (instance == single_ ? " on one thread" : " on the pool");
        }
        ++seed;
    }
}

// Where the small-K rows in place apply: planes one row high, in and out, of one
// kernel row at column stride 1 and at most 32 output channels a group (the
// products whose small-K tiles read B in place); not on 33 channels, column
// stride 2, two kernel rows, an input of two rows, or k past the small-K block.
TEST_P(Im2ColCoreTest, SmallKRowsInPlaceApplyToOneRowPlanesOfFewChannels) {
    const bool sgemm = core::simd::im2colSgemmAt(GetParam()) != nullptr;
    const std::vector<std::pair<ConvCase, bool>> rows = {
        {{{1, 32, 1, 995}, 32, 1, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}}, sgemm},
        {{{1, 64, 1, 100}, 64, 2, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}}, sgemm},
        {{{1, 32, 1, 995}, 33, 1, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}}, false},
        {{{1, 32, 1, 995}, 32, 1, {1, 3}, {1, 2}, {0, 1}, {0, 1}, {1, 1}}, false},
        {{{1, 32, 2, 995}, 32, 1, {2, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}}, false},
        {{{1, 32, 2, 995}, 32, 1, {1, 3}, {2, 1}, {0, 1}, {0, 1}, {1, 1}}, false},
        {{{1, 512, 1, 300}, 32, 1, {1, 3}, {1, 1}, {0, 1}, {0, 1}, {1, 1}}, false},
    };
    for (const auto& [c, applies] : rows) {
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, single_);
        auto* twoD = dynamic_cast<Im2Col2D*>(conv.get());
        ASSERT_NE(twoD, nullptr);
        EXPECT_EQ(
            twoD->formApplies("small_k_rows_in_place", shapeOf(c.outputDims()), shapeOf(c.input)),
            applies)
            << c.describe();
    }
}

// A forced form that does not apply is refused, never run, as is a name the table
// does not have; the object keeps no plan of the refused form.
TEST_P(Im2ColCoreTest, AFormForcedWhereItDoesNotApplyIsRefused) {
    const ConvCase& c = cases2D()[0];
    int refused = 0;
    for (const std::string& form : core::simd::kernelFormNames(core::simd::im2col2DForms())) {
        ConvData data(c, 11);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, many_);
        auto* twoD = dynamic_cast<Im2Col2D*>(conv.get());
        ASSERT_NE(twoD, nullptr);
        loadParameters(*conv, c, data, true);
        if (twoD->formApplies(form, shapeOf(c.outputDims()), shapeOf(c.input))) continue;
        core::simd::ScopedKernelForm force(core::simd::kIm2Col2DFamily, form);
        EXPECT_THROW(run(*conv, c, data, many_), util::exceptions::NodraInvalidArgument) << form;
        EXPECT_EQ(conv->getPlanCount(), 0u) << form;
        ++refused;
    }
    EXPECT_GT(refused, 0);
    ConvData data(c, 12);
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), true, c, many_);
    loadParameters(*conv, c, data, true);
    core::simd::ScopedKernelForm force(core::simd::kIm2Col2DFamily, "no_such_form");
    EXPECT_THROW(run(*conv, c, data, many_), util::exceptions::NodraInvalidArgument);
}

// The N-dimensional forms: one axis through the 2-D form's plane (levels with an
// sgemm) and the blocks of 8 at every level, forced on one-axis cases (two groups
// with dilation, a kernel of 40 of stride 4 from one channel) and, for the blocks,
// three axes.
TEST_P(Im2ColCoreTest, EveryNDimensionalFormMatchesTheReference) {
    const bool sgemm = core::simd::im2colSgemmAt(GetParam()) != nullptr;
    struct Row {
        const char* form;
        bool applies;
        std::vector<ConvCase> cases;
    };
    const std::vector<Row> rows = {
        {"flat_plane", sgemm, {casesND()[5], casesND()[8]}},
        {"blocks_nd", true, {casesND()[5], casesND()[8], casesND()[14]}},
    };
    uint32_t seed = 800;
    for (const Row& row : rows) {
        core::simd::ScopedKernelForm force(core::simd::kIm2ColNDFamily, row.form);
        for (const ConvCase& c : row.cases) {
            std::vector<float> first;
            for (const auto& instance : {single_, many_}) {
                ConvData data(c, seed);
                std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), false, c, instance);
                loadParameters(*conv, c, data, true);
                if (!row.applies) {
                    EXPECT_THROW(run(*conv, c, data, instance),
                                 util::exceptions::NodraInvalidArgument)
                        << row.form;
                    continue;
                }
                run(*conv, c, data, instance);
                EXPECT_STREQ(dynamic_cast<Im2ColND&>(*conv).formName(), row.form);
                expectMatches(data.output.data(),
                              referenceConvolution(c, data.input.data(), data.weights.data(),
                                                   data.bias.data()),
                              termsOf(c), nullptr, std::string(row.form) + " " + c.describe());
                if (first.empty()) {
                    first.assign(data.output.data(), data.output.data() + data.output.size());
                } else {
                    EXPECT_EQ(
                        std::memcmp(first.data(), data.output.data(), first.size() * sizeof(float)),
                        0)
                        << row.form << " " << c.describe();
                }
            }
            ++seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, Im2ColCoreTest,
                         ::testing::ValuesIn(tableLevels(Im2Col2D::kernelTable())),
                         levelParamName);

// ---- what the cores share --------------------------------------------------------

int32_t statusOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NodraException& e) {
        return e.status();
    }
    return 0;
}

TEST(Im2Col, CascadeGivesTheBestAdmittedCoreForFloat32Only) {
    const IsaLevel expected = firstAdmittedLevel(Im2Col2D::kernelTable());
    const int32_t k[3] = {3, 3, 3}, s[3] = {1, 1, 1}, p[3] = {1, 1, 1}, d[3] = {1, 1, 1};
    std::shared_ptr<Convolution> twoD = Im2Col2D::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 4, 2);
    std::shared_ptr<Convolution> nD = Im2ColND::create({}, 1, 3, k, s, p, d, 1, 4, 2);
    ASSERT_TRUE(twoD && nD);
    EXPECT_EQ(twoD->getIsaLevel(), expected);
    EXPECT_EQ(nD->getIsaLevel(), expected);
    EXPECT_STREQ(twoD->getAlgorithmName(), "Im2Col2D");
    EXPECT_STREQ(nD->getAlgorithmName(), "Im2ColND");
    EXPECT_EQ(twoD->getWeightDatatype(), 1);
    for (int32_t type : {10, 0, 6, 11}) {
        EXPECT_FALSE(Im2Col2D::create({}, type, 3, 3, 1, 1, 1, 1, 1, 1, 1, 4, 2));
        EXPECT_FALSE(Im2ColND::create({}, type, 3, k, s, p, d, 1, 4, 2));
        EXPECT_FALSE(core::simd::isIm2ColSupported({}, type, 1));
    }
    EXPECT_TRUE(core::simd::isIm2ColSupported({}, 1, 3));
}

TEST(Im2Col, DegenerateGeometryIsRefusedWithStatusMinus10) {
    struct Bad {
        const char* what;
        int32_t kh, kw, sh, sw, pt, pl, dh, dw, g, M, Cg;
    };
    const Bad bad[] = {
        {"kernel 0", 0, 3, 1, 1, 0, 0, 1, 1, 1, 4, 2},   {"kernel < 0", 3, -1, 1, 1, 0, 0, 1, 1, 1, 4, 2},
        {"stride 0", 3, 3, 0, 1, 0, 0, 1, 1, 1, 4, 2},   {"stride < 0", 3, 3, 1, -2, 0, 0, 1, 1, 1, 4, 2},
        {"dilation 0", 3, 3, 1, 1, 0, 0, 0, 1, 1, 4, 2}, {"pad < 0", 3, 3, 1, 1, -1, 0, 1, 1, 1, 4, 2},
        {"group 0", 3, 3, 1, 1, 0, 0, 1, 1, 0, 4, 2},    {"group !| M", 3, 3, 1, 1, 0, 0, 1, 1, 3, 4, 2},
        {"M 0", 3, 3, 1, 1, 0, 0, 1, 1, 1, 0, 2},        {"Cg 0", 3, 3, 1, 1, 0, 0, 1, 1, 1, 4, 0},
        {"huge kernel", 65536, 65536, 1, 1, 0, 0, 1, 1, 1, 4, 2},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(statusOf([&] {
                      Im2Col2D::create({}, 1, b.kh, b.kw, b.sh, b.sw, b.pt, b.pl, b.dh, b.dw, b.g,
                                       b.M, b.Cg);
                  }),
                  -10)
            << b.what;
        const int32_t k[2] = {b.kh, b.kw}, s[2] = {b.sh, b.sw}, p[2] = {b.pt, b.pl},
                      d[2] = {b.dh, b.dw};
        EXPECT_EQ(statusOf([&] { Im2ColND::create({}, 1, 2, k, s, p, d, b.g, b.M, b.Cg); }), -10)
            << b.what;
    }
    const int32_t one = 1;
    EXPECT_EQ(statusOf([&] { Im2ColND::create({}, 1, 0, &one, &one, &one, &one, 1, 1, 1); }),
              -10);
}

TEST(Im2Col, OutputExtentsAreComputedWideAndRefusedBelowOne) {
    using core::simd::convolutionOutputExtent;
    EXPECT_EQ(convolutionOutputExtent(10, 3, 1, 1, 1, 1), 10);
    EXPECT_EQ(convolutionOutputExtent(5, 3, 2, 1, 1, 1), 3);
    EXPECT_EQ(convolutionOutputExtent(9, 3, 1, 0, 0, 2), 5);
    EXPECT_EQ(convolutionOutputExtent(2147483647, 1, 1, 2147483647, 2147483647, 1),
              int64_t{3} * 2147483647);
    EXPECT_EQ(statusOf([] { convolutionOutputExtent(1, 2147483647, 1, 0, 0, 2147483647); }), -10);
    EXPECT_EQ(statusOf([] { convolutionOutputExtent(4, 5, 1, 0, 0, 1); }), -10);
    EXPECT_EQ(statusOf([] { convolutionOutputExtent(4, 3, 0, 0, 0, 1); }), -10);
    EXPECT_EQ(statusOf([] { convolutionOutputExtent(4, 3, 1, -1, 0, 1); }), -10);
}

TEST(Im2Col, ParameterTensorsOfTheWrongShapeAreRefused) {
    // Two groups of two input channels, four output channels.
    std::shared_ptr<Convolution> conv = Im2Col2D::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 2, 4, 2);
    std::vector<float> values(64 * 9, 0.5f);
    EXPECT_EQ(statusOf([&] { conv->setWeights(ConstTensor(values.data(), Shape(4, 4, 3, 3), 1, {})); }),
              -10);
    EXPECT_EQ(statusOf([&] { conv->setWeights(ConstTensor(values.data(), Shape(4, 2, 3, 2), 1, {})); }),
              -10);
    EXPECT_EQ(statusOf([&] { conv->setBias(ConstTensor(values.data(), Shape(1, 3, 1, 1), 1, {})); }),
              -10);
    std::vector<float> input(4 * 5 * 5), output(4 * 5 * 5);
    auto compute = [&](const Shape& out, const Shape& in) {
        return statusOf([&] {
            conv->compute(Tensor(output.data(), out, 1, {}), ConstTensor(input.data(), in, 1, {}));
        });
    };
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 4, 5, 5)), -128) << "no weights yet";
    conv->setWeights(ConstTensor(values.data(), Shape(4, 2, 3, 3), 1, {}));
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 4, 5, 5)), 0);
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 2, 5, 5)), -10) << "input channels";
    EXPECT_EQ(compute(Shape(1, 2, 5, 5), Shape(1, 4, 5, 5)), -10) << "output channels";
    EXPECT_EQ(compute(Shape(1, 4, 1, 5), Shape(2, 4, 2, 2)), -10) << "batch";
    EXPECT_EQ(compute(Shape(4, 5, 5), Shape(4, 5, 5)), -10) << "rank";
    EXPECT_EQ(statusOf([&] {
                  conv->compute(Tensor(output.data(), Shape(1, 4, 5, 5), 10, {}),
                                ConstTensor(input.data(), Shape(1, 4, 5, 5), 10, {}));
              }),
              -128)
        << "float16 tensors";
}

}  // namespace
}  // namespace conv_im2col_test
}  // namespace nodra::test
