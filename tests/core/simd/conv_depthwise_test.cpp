#include "core/simd/conv_depthwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/simd/activation_exponential.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_depthwise_forms.h"
#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_test_support.h"
#include "runtime/nodra_instance.h"
#include "support/float_blob.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_depthwise_test {
namespace {

using core::Shape;
using core::simd::Activation;
using core::simd::ActivationNormal;
using core::simd::Convolution;
using core::simd::Depthwise;
using core::simd::IsaLevel;
// Tests hand the instance around; kernels and tensors get its context.
using Instance = std::shared_ptr<NodraInstance>;
using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraException;

// The core of one row of the family table.
std::shared_ptr<Depthwise> makeCore(IsaLevel level) {
    return tableFactory(Depthwise::kernelTable(), level)(1);
}

// A depthwise case: input [N, C, H, W], kernel kh x kw, one channel per group.
ConvCase depthwise(int32_t n, int32_t c, int32_t h, int32_t w, int32_t kh, int32_t kw,
                   int32_t sh, int32_t sw, int32_t pt, int32_t pl, int32_t pb, int32_t pr,
                   int32_t dh, int32_t dw) {
    return ConvCase{{n, c, h, w}, c, c, {kh, kw}, {sh, sw}, {pt, pl}, {pb, pr}, {dh, dw}};
}

bool hasOutput(const ConvCase& c) {
    for (int32_t d = 0; d < 2; ++d) {
        const int64_t span = static_cast<int64_t>(c.kernel[d] - 1) * c.dilations[d] + 1;
        if (c.input[d + 2] + c.padsBegin[d] + c.padsEnd[d] < span) return false;
    }
    return true;
}

// Hand-picked border cases, then a fixed sample of the table: kernels 1, 3, 5, 7,
// strides 1 to 3, dilations 1 and 2, pads 0, 1, 3 (each side drawn on its own, so
// most are asymmetric), heights and widths 1, 2, 8, 9, 20, 33, batch 1 and 3.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = [] {
        std::vector<ConvCase> list = {
            // Narrow at ox 0, wide at 4, narrow at 12 and 16; checked rows at the top
            // and bottom row pairs.
            depthwise(1, 3, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            // 3x3 stride 2: narrow with columns checked, wide, narrow inside.
            depthwise(1, 2, 32, 32, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            depthwise(3, 3, 33, 33, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            depthwise(1, 2, 1, 9, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            depthwise(1, 2, 2, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            // A single output column from a wide position (large stride).
            depthwise(1, 2, 9, 33, 3, 3, 1, 17, 0, 0, 0, 0, 1, 1),
            // Dilated 3x3, odd output sizes.
            depthwise(3, 4, 20, 33, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2),
            depthwise(1, 5, 33, 20, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1),
            depthwise(1, 3, 9, 33, 5, 5, 3, 3, 0, 3, 1, 0, 1, 2),
            depthwise(1, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1),
            depthwise(1, 2, 1, 1, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1),
            // Pads larger than the input: every input position is near a border.
            depthwise(3, 2, 2, 2, 5, 5, 1, 2, 3, 3, 3, 1, 1, 1),
            // Output rows longer than one staged chunk of columns (512), with an odd
            // last row: the chunk boundary falls between wide tiles.
            depthwise(1, 2, 5, 1100, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(1, 2, 7, 1301, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        };
        // The band form of 3x3 kernels (dilation 1, strides 1 and 2): output widths
        // around the vector sizes 4, 8 and 16 and their pairs (last vectors partial,
        // one-vector column blocks after two-vector ones), odd heights (a last single
        // output row), vectors reaching past both edges, windows wholly in the pads,
        // odd and even left pads for the column split of stride 2.
        for (int32_t w : {1, 2, 5, 7, 9, 15, 17, 23, 31, 33, 40}) {
            list.push_back(depthwise(1, 2, 7, w, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
            list.push_back(depthwise(1, 2, 9, 2 * w + 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1));
            list.push_back(depthwise(1, 2, 6, 2 * w, 3, 3, 2, 2, 0, 2, 1, 0, 1, 1));
        }
        const std::vector<ConvCase> bands = {
            // 1x1 images: every tap but the centre lies in the pads.
            depthwise(2, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(2, 3, 1, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            // Pads wider than the kernel: whole vectors and rows outside the input.
            depthwise(1, 2, 5, 6, 3, 3, 1, 1, 3, 3, 3, 3, 1, 1),
            depthwise(1, 2, 5, 6, 3, 3, 2, 2, 3, 3, 3, 3, 1, 1),
            // Different strides per axis.
            depthwise(1, 3, 11, 19, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1),
            depthwise(1, 3, 11, 19, 3, 3, 2, 1, 1, 0, 0, 1, 1, 1),
            // Several bands of rows per plane (the last one shorter), batch 2.
            depthwise(2, 2, 31, 300, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(2, 2, 61, 300, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            // Rows of whole vectors (written straight into the output), several
            // bands of 4-, 2- and 1-row blocks.
            depthwise(2, 2, 37, 296, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            // Output rows wider than the band form takes (16384): the tile walk.
            depthwise(1, 1, 2, 16390, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        };
        list.insert(list.end(), bands.begin(), bands.end());
        // The channel form (3x3, dilation 1, output rows up to 32, 64 at stride 2):
        // channel counts around the lane counts 4, 8 and 16 (a partial last group;
        // with batch 2 groups that span two images), output widths 1-16 around whole
        // transposes and the 4- and 8-output blocks, the last ones overlapping.
        for (int32_t ch : {5, 7, 9, 13, 17, 31}) {
            for (int32_t w : {1, 3, 4, 6, 8, 11, 14, 16}) {
                list.push_back(depthwise(2, ch, 5, w, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
                list.push_back(depthwise(1, ch, 7, 2 * w + 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1));
            }
        }
        // Output widths around two and more transposes of 16 and the input rows
        // of one and two pieces of 16 columns (the last piece of a row overlapping
        // the one before; input rows wider than a vector, padding as zeros), with
        // a partial group of 16 lanes.
        for (int32_t w : {15, 17, 18, 24, 25, 30, 31}) {
            list.push_back(depthwise(2, 17, 5, w, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
            list.push_back(depthwise(1, 31, 6, w, 3, 3, 1, 1, 0, 2, 0, 2, 1, 1));
        }
        const std::vector<ConvCase> lanes = {
            // Asymmetric pads of 0 and 2, one stride per axis.
            depthwise(1, 9, 9, 12, 3, 3, 2, 2, 0, 2, 1, 0, 1, 1),
            depthwise(1, 9, 6, 9, 3, 3, 1, 2, 2, 0, 0, 2, 1, 1),
            depthwise(1, 9, 10, 7, 3, 3, 2, 1, 1, 2, 2, 1, 1, 1),
            // Several bands of rows per plane, the last one shorter.
            depthwise(1, 9, 130, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(1, 9, 130, 60, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            // The widest rows the form takes and one more (the band form).
            depthwise(1, 9, 6, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(1, 9, 6, 33, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
            depthwise(1, 9, 6, 128, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
            depthwise(1, 9, 6, 130, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        };
        list.insert(list.end(), lanes.begin(), lanes.end());
        // The flat form (stride 1, output rows as wide as the input's): planes of
        // 8 vectors of 16 and more, rows narrower and wider than a vector and not a
        // whole number of them (vectors spanning rows), one column wide, pads of 0
        // and 2 on either side of the columns, top pads of 0 to 3 (rows wholly in
        // the pads; output taller than the input), planes of more than 32 vectors
        // (taps inside the plane in the middle vectors), batch 2.
        const int32_t flat[][6] = {
            // h, w, pt, pl, pb, pr
            {9, 15, 1, 1, 1, 1},  {8, 16, 1, 1, 1, 1},  {8, 17, 1, 1, 1, 1},  {43, 3, 1, 1, 1, 1},
            {130, 1, 1, 1, 1, 1}, {12, 14, 0, 0, 2, 2}, {12, 14, 2, 2, 0, 0}, {11, 13, 3, 1, 1, 1},
            {11, 13, 0, 2, 0, 0}, {33, 20, 1, 1, 1, 1}, {25, 40, 0, 2, 2, 0}, {21, 37, 3, 0, 0, 2},
            {40, 56, 1, 1, 1, 1},
        };
        for (const auto& f : flat) {
            list.push_back(depthwise(2, 3, f[0], f[1], 3, 3, 1, 1, f[2], f[3], f[4], f[5], 1, 1));
        }
        // The same planes with six channels: pairs whose reads all lie inside
        // their image (the middle pair of each image) read whole vectors, the
        // masks choosing the lanes of each multiply-add, so the rows and planes
        // beside a plane are read but must not count.
        for (const auto& f : flat) {
            list.push_back(depthwise(2, 6, f[0], f[1], 3, 3, 1, 1, f[2], f[3], f[4], f[5], 1, 1));
        }
        // Planes of the flat form up to 1024 vectors are computed two at a time:
        // an odd number of planes (the last one alone), pairs across two images,
        // planes with interior vectors, the largest paired plane (128 x 128) and
        // planes one vector larger and more (one at a time, edge and interior
        // runs).
        list.push_back(depthwise(1, 5, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(3, 3, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(1, 3, 64, 65, 3, 3, 1, 1, 0, 2, 2, 0, 1, 1));
        list.push_back(depthwise(1, 3, 128, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(1, 3, 128, 129, 3, 3, 1, 1, 0, 2, 2, 0, 1, 1));
        list.push_back(depthwise(1, 3, 130, 131, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        // Column stride 2 of the channel form (rows straight from the input, pieces
        // of one vector of input columns): left pads 0 to 3 (the column before the
        // first piece inside, or pieces wholly in the pad) with right pads 0 to 2,
        // input widths below, at and above one and two vectors (pieces masked on
        // both sides; a last piece past the last output), odd heights; batch 2 with
        // channel counts that end in a partial group.
        const int32_t stride2Pads[][2] = {{0, 0}, {0, 1}, {1, 0}, {2, 1}, {3, 2}};
        for (const auto& pad : stride2Pads) {
            for (int32_t w : {1, 2, 3, 4, 5, 8, 9, 12, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
                const int32_t ch = w < 32 ? (w % 2 == 0 ? 5 : 11) : (w % 2 == 0 ? 17 : 31);
                const ConvCase c = depthwise(2, ch, 2 + w % 5, w, 3, 3, 2, 2, pad[0] % 2, pad[0],
                                             pad[1] % 2, pad[1], 1, 1);
                if (hasOutput(c)) list.push_back(c);
            }
        }
        // The row form of stride 2 (output rows of 5 columns and more with 16
        // lanes; up to 7 two planes to a vector, three planes so that the last
        // one of each image goes alone and a pair spans the images): output
        // widths around half a vector, one, two and three vectors (strips of
        // two vectors, then one, the last one partial), input widths even and
        // odd, pads 0 and 1 on either side (the last tap past the right edge or
        // inside), output heights 1 to 9 (blocks of four rows and the rows after
        // them), the first input row in the pad or not, batch 2.
        const int32_t rowPads[][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {1, 0, 0, 1}, {0, 1, 1, 0}};
        int32_t turn = 0;
        for (int32_t w : {4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
            for (const auto& pad : rowPads) {
                const int32_t rows = 1 + (w + turn++) % 9;
                const int32_t win = 2 * w + 1 - pad[1] - pad[3] + w % 2;
                const int32_t hin = 2 * rows + 1 - pad[0] - pad[2] + turn % 2;
                list.push_back(
                    depthwise(2, 3, hin, win, 3, 3, 2, 2, pad[0], pad[1], pad[2], pad[3], 1, 1));
            }
        }
        // Left pads of 2 and 3 on rows of 4 to 8 outputs: the narrow row form of
        // stride 2 (eight lanes, also on the AVX-512 level) takes pads 0 and 1,
        // these stay with the row form of 16 lanes (two planes to a vector below
        // 8 outputs, four planes at 4 where the column past the loads is unread).
        for (int32_t w : {4, 5, 7, 8}) {
            for (int32_t pl : {2, 3}) {
                const int32_t rows = 1 + (w + pl) % 9;
                const int32_t win = 2 * w + 1 - pl + w % 2;
                list.push_back(depthwise(2, 3, 2 * rows + 1, win, 3, 3, 2, 2, 1, pl, 0, 0, 1, 1));
            }
        }
        // The same form with eight lanes (rows of more than one vector) on
        // MobileNet's 28- and 56-wide planes: a first strip whose first load
        // starts in the left pad (pads 1 and 2) or whose loads lie further out
        // (3), later strips reading past the row's end into columns no stored
        // output uses (even widths) or the last output's last tap in the right
        // pad (odd), batch 2 so that the first and last planes of the input are
        // read with masks, the others in whole vectors.
        const int32_t laneRowPads[][2] = {{1, 1}, {2, 0}, {3, 1}};
        for (int32_t w : {28, 55, 56}) {
            for (const auto& pad : laneRowPads) {
                list.push_back(depthwise(2, 3, 9, w, 3, 3, 2, 2, 1, pad[0], 0, pad[1], 1, 1));
            }
        }
        // Eight lanes read whole vectors, the rows outside from a row of zeros
        // (left pads 0 to 2; pad 3 takes the checked strips): tall planes with
        // rows in the pads above and below, rows of one strip of two vectors,
        // of two (20: the second of one vector; 28: of two, its last partial),
        // the first load's lanes in the left pad cleared, reads past the row's
        // end (even widths) or the last output's last tap in the right pad
        // (odd: checked strips), batch 2 so that the first and last planes of
        // the input take the masked reads.
        const int32_t zeroRowPlanes[][4] = {{81, 28, 1, 1}, {50, 40, 1, 1}, {50, 56, 1, 1},
                                            {43, 33, 0, 0}, {47, 31, 2, 0}, {45, 33, 3, 2},
                                            {21, 20, 0, 1}, {22, 26, 2, 0}};
        for (const auto& f : zeroRowPlanes) {
            list.push_back(depthwise(2, 3, f[0], f[1], 3, 3, 2, 2, 1, f[2], 1, f[3], 1, 1));
        }
        // Pads of 3 above and 2 below: the first rows' windows wholly or partly
        // in the rows of zeros.
        list.push_back(depthwise(2, 3, 9, 28, 3, 3, 2, 2, 3, 1, 2, 1, 1, 1));
        // The row form with pads of 2 and 3 above and below: output rows whose
        // first two input rows lie in the pad (checked rows before the ones wholly
        // inside), rows past the input at the bottom, and planes with no row wholly
        // inside; widths of one vector and a partial second one, batch 2.
        const int32_t deepPads[][4] = {{2, 1, 2, 1}, {3, 0, 3, 1}, {2, 2, 0, 0}, {0, 1, 3, 0}};
        for (const auto& pad : deepPads) {
            for (int32_t w : {6, 17, 33}) {
                for (int32_t hin : {1, 2, 5, 12}) {
                    const ConvCase c = depthwise(2, 3, hin, 2 * w + 1 - pad[1] - pad[3], 3, 3, 2, 2,
                                                 pad[0], pad[1], pad[2], pad[3], 1, 1);
                    if (hasOutput(c)) list.push_back(c);
                }
            }
        }
        // The row form of stride 2 with four planes to a vector (output rows of 1
        // to 4 columns with 16 lanes): input widths whose column past a plane's
        // eight loaded ones is padding or unread (four planes to a vector) and,
        // one column wider, inside the row at 4 outputs (the channel form), pads
        // 0 and 1 on either side, heights 1 to 9 (rows in the pads above and
        // below, none wholly inside), channel counts that leave a partial last
        // group and groups across the two images.
        const int32_t quadPads[][4] = {{1, 1, 1, 1}, {0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}};
        const int32_t quadChannels[] = {1, 3, 5, 6, 7, 9};
        int32_t quad = 0;
        for (int32_t wout = 1; wout <= 4; ++wout) {
            for (const auto& pad : quadPads) {
                for (int32_t extra : {0, 1}) {
                    const int32_t win = 2 * wout + 1 - pad[1] - pad[3] + extra;
                    const int32_t hin = 1 + quad % 9;
                    const ConvCase c = depthwise(2, quadChannels[quad % 6], hin, win, 3, 3, 2, 2,
                                                 pad[0], pad[1], pad[2], pad[3], 1, 1);
                    ++quad;
                    if (win > 0 && hasOutput(c)) list.push_back(c);
                }
            }
        }
        // The register row form (output rows wider than 32 columns, 3x3 at
        // strides 1 and 2): output widths of whole vectors and with a partial
        // last one, inner vectors none to many (one left over after the pairs),
        // left pads 0 to 3 and right pads 0 to 2, heights from 1 (rows wholly in
        // the pads above and below) to odd ones (a last single row after the
        // pairs), batch 2 with three channels (the first and last planes of the
        // input read with masks, the others whole vectors with lanes cleared).
        const int32_t rowForm[][7] = {
            // h, w, stride, pt, pl, pb, pr
            {5, 33, 1, 1, 1, 1, 1},
            {4, 40, 1, 0, 0, 0, 0},
            {7, 41, 1, 1, 2, 1, 0},
            {1, 47, 1, 1, 1, 1, 1},
            {2, 57, 1, 3, 3, 0, 2},
            {9, 64, 1, 1, 1, 1, 1},
            {3, 73, 1, 0, 1, 2, 1},
            {6, 66, 2, 1, 1, 1, 1},
            {5, 67, 2, 0, 0, 0, 0},
            {1, 80, 2, 1, 1, 1, 1},
            {8, 97, 2, 1, 0, 0, 1},
            {9, 131, 2, 3, 3, 2, 2},
            {2, 70, 2, 0, 1, 1, 0},
            // Stride 1 from copies of the input rows (rows of up to eight
            // vectors): vectors past the row reading the copies' zero columns,
            // eight vectors with a partial last one, eight whole ones after a
            // left pad of 3; nine vectors read in place.
            {3, 33, 1, 1, 0, 1, 20},
            {4, 63, 1, 1, 1, 1, 1},
            {7, 62, 1, 2, 3, 2, 1},
            {5, 65, 1, 1, 1, 1, 1},
            // Right pads that put many vectors past the row (their loads all
            // outside it): seven edge vectors, and eleven (more than the form
            // masks: the band form serves).
            {5, 40, 1, 1, 1, 1, 40},
            {5, 40, 1, 1, 1, 1, 70},
            {6, 60, 2, 1, 1, 1, 60},
        };
        for (const auto& f : rowForm) {
            list.push_back(
                depthwise(2, 3, f[0], f[1], 3, 3, f[2], f[2], f[3], f[4], f[5], f[6], 1, 1));
        }
        // The register row form at stride 2 on MobileNet's 112-wide planes and
        // around them: vector 0 whose first load alone starts in the left pad
        // (pads 1 and 2) or whose loads lie further out (3), last vectors that
        // read past the row's end into columns no stored output uses (even
        // widths) or whose last output's last tap is in the right pad (odd;
        // rows of whole vectors at 111), a partial last vector; batch 2 with
        // three channels (the middle plane of each image read in whole
        // vectors, the first and last with masks).
        const int32_t rowSpan[][4] = {
            // h, w, pl, pr
            {6, 112, 1, 1}, {5, 113, 1, 1}, {7, 112, 2, 0}, {4, 96, 3, 1},  {5, 98, 1, 0},
            {3, 128, 1, 1}, {4, 130, 2, 2}, {6, 111, 0, 1}, {5, 111, 1, 1},
        };
        for (const auto& f : rowSpan) {
            list.push_back(depthwise(2, 3, f[0], f[1], 3, 3, 2, 2, 1, f[2], 1, f[3], 1, 1));
        }
        // 3x3 at stride 2 across the row forms' widths (output rows of 9 to 57
        // columns: the stride-2 row form with eight lanes up to 32, the
        // register row form past it): input widths even and odd (the row's
        // last column an even or an odd one), output rows of whole vectors and
        // with a partial last one (of one lane to seven), left pads 0 to 3
        // (the first tap on an even or an odd column, columns of the pad past
        // the first) and right pads 0 to 3 (the last output's last tap inside
        // the row, on its last column, in the pad, an output wholly in the
        // pad), pads above and below of 0 to 2 (output rows with input rows in
        // the pads), heights giving one output row, two, and odd counts (a
        // last single row after the pairs).
        const int32_t split[][6] = {
            // h, w, pt, pl, pb, pr
            {1, 66, 1, 1, 1, 1},  {2, 67, 0, 0, 1, 0},  {7, 112, 1, 1, 1, 1}, {8, 113, 1, 1, 1, 1},
            {5, 112, 0, 0, 0, 0}, {9, 111, 2, 2, 0, 1}, {4, 97, 1, 3, 1, 0},  {6, 98, 0, 2, 2, 3},
            {3, 81, 1, 1, 0, 3},  {11, 70, 2, 0, 2, 2}, {5, 56, 1, 1, 1, 1},  {6, 57, 1, 0, 1, 1},
            {4, 29, 1, 1, 1, 1},  {9, 28, 0, 1, 0, 0},  {3, 19, 1, 3, 1, 2},  {7, 20, 2, 0, 0, 1},
        };
        for (const auto& f : split) {
            list.push_back(depthwise(2, 3, f[0], f[1], 3, 3, 2, 2, f[2], f[3], f[4], f[5], 1, 1));
        }
        // The narrow row form (3x3 at stride 1, a column of pad on either side,
        // output rows of 5 to 32 columns): rows of one to four vectors, whole or
        // with a partial last one; heights that split into steps of up to 8, 4
        // or 2 rows (steps of unequal heights, a single row); pads of 0 to 3
        // above and below (steps with rows in the pads); batch 2 with three
        // channels (the first and last planes read with masks). Planes of one
        // vector a row, 1 to 8 rows high with a row of pad above and below,
        // are one step each (rows of 5 to 8 columns, the last row's last
        // vector whole or in part; of 9 to 16 on the AVX-512 level, whose
        // narrow row form takes rows of more than 8 columns on 16 lanes).
        const int32_t narrow[][4] = {
            // h, w, pt, pb
            {1, 5, 1, 1},  {9, 5, 1, 1},   {25, 5, 0, 3},  {7, 7, 1, 1},   {17, 8, 3, 0},
            {2, 9, 1, 1},  {14, 14, 1, 1}, {5, 16, 2, 2},  {11, 17, 0, 0}, {6, 23, 1, 1},
            {3, 24, 3, 3}, {9, 25, 1, 2},  {28, 28, 1, 1}, {4, 32, 0, 1},  {2, 6, 1, 1},
            {3, 8, 1, 1},  {4, 5, 1, 1},   {5, 7, 1, 1},   {6, 8, 1, 1},   {8, 6, 1, 1},
            {8, 5, 1, 1},  {8, 8, 1, 1},   {7, 5, 1, 2},   {6, 7, 2, 1},   {1, 12, 1, 1},
            {3, 13, 1, 1}, {4, 15, 1, 1},  {6, 16, 1, 1},  {8, 14, 1, 1},  {7, 10, 1, 2},
            {5, 11, 2, 1},
        };
        for (const auto& f : narrow) {
            list.push_back(depthwise(2, 3, f[0], f[1], 3, 3, 1, 1, f[2], 1, f[3], 1, 1, 1));
        }
        // The narrow row form of stride 2 (output rows of 4 to 8 columns with
        // eight lanes, rows of 4 two planes to a vector, left pads 0 and 1):
        // input widths 7 to 18, even and odd (rows of 3 and of 9 outputs at the
        // ends: the other forms), left pads 0 to 3 with right pads 0 to 2 (the
        // last output's last tap inside the row, on its last column or in the
        // pad), pads above of 0 to 3 and below of 0 to 2 (input rows wholly in
        // the pads, output rows with no input row inside), heights 1 to 12,
        // batch 2 with three channels (the first and last planes of the input
        // read with masks, a pair of planes across the images), and 7x7 planes
        // in an odd number (the last one alone).
        const int32_t narrow2Pads[][4] = {
            // pt, pl, pb, pr
            {1, 1, 1, 1}, {0, 0, 1, 1}, {1, 0, 0, 1}, {0, 1, 2, 0},
            {3, 1, 0, 2}, {2, 0, 2, 2}, {2, 2, 1, 0}, {0, 3, 1, 1},
        };
        int32_t narrow2 = 0;
        for (int32_t w = 7; w <= 18; ++w) {
            for (const auto& pad : narrow2Pads) {
                const int32_t hin = 1 + (3 * w + narrow2++) % 12;
                const ConvCase c =
                    depthwise(2, 3, hin, w, 3, 3, 2, 2, pad[0], pad[1], pad[2], pad[3], 1, 1);
                if (hasOutput(c)) list.push_back(c);
            }
        }
        list.push_back(depthwise(1, 5, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1));
        // Planes in an even number (the pairs inside the tensor, stepped
        // through in a run, end before its last pair): 7 rows high with a row
        // of pad above, whose 4 output rows the form knows, at left pads 0 and
        // 1 with the last output's last tap inside the row and past it; 8x8
        // planes, whose rows it does not know.
        const int32_t narrow2Rows[][3] = {{7, 1, 1}, {8, 0, 1}, {8, 1, 0}, {9, 0, 0}};  // w, pl, pr
        for (const auto& f : narrow2Rows) {
            list.push_back(depthwise(1, 8, 7, f[0], 3, 3, 2, 2, 1, f[1], 1, f[2], 1, 1));
        }
        list.push_back(depthwise(1, 8, 8, 8, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1));
        // The same form with one stride per axis.
        list.push_back(depthwise(1, 3, 9, 75, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(1, 3, 9, 45, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1));
        // Stride-1 planes of 56 to 111 columns and 56 rows and more, which the band
        // form takes from the flat form at AVX-512, and the 112-wide ones it leaves.
        list.push_back(depthwise(1, 3, 56, 56, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(2, 2, 57, 111, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        list.push_back(depthwise(1, 2, 56, 112, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1));
        // 2x2 planes, without pads and with pads on one side.
        list.push_back(depthwise(2, 9, 2, 2, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1));
        list.push_back(depthwise(2, 9, 2, 2, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1));
        std::mt19937 gen(2024);
        const int32_t kernels[] = {1, 3, 5, 7};
        const int32_t extents[] = {1, 2, 8, 9, 20, 33};
        const int32_t pads[] = {0, 1, 3};
        auto pick = [&gen](const auto& values) {
            const size_t count = sizeof(values) / sizeof(values[0]);
            return values[std::uniform_int_distribution<size_t>(0, count - 1)(gen)];
        };
        std::uniform_int_distribution<int32_t> stride(1, 3), dilation(1, 2), channels(1, 5);
        const size_t picked = list.size();
        while (list.size() < picked + 78) {
            const int32_t k = pick(kernels);
            // Mostly square kernels, sometimes kh != kw.
            const int32_t kw = list.size() % 5 == 0 ? pick(kernels) : k;
            const ConvCase c = depthwise(
                list.size() % 4 == 0 ? 3 : 1, channels(gen), pick(extents), pick(extents), k, kw,
                stride(gen), stride(gen), pick(pads), pick(pads), pick(pads), pick(pads),
                dilation(gen), dilation(gen));
            if (hasOutput(c)) list.push_back(c);
        }
        return list;
    }();
    return all;
}

size_t termsOf(const ConvCase& c) { return countOf(c.kernel); }

std::shared_ptr<Convolution> makeConvolution(IsaLevel level, const ConvCase& c,
                                             const Instance& instance) {
    std::shared_ptr<Depthwise> object = makeCore(level);
    object->init(kernelContextOf(instance), c.kernel[0], c.kernel[1], c.strides[0], c.strides[1],
                 c.padsBegin[0], c.padsBegin[1], c.dilations[0], c.dilations[1], c.group, c.M, 1);
    return object;
}

void loadParameters(Convolution& conv, const ConvCase& c, const ConvData& data, bool bias) {
    conv.setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
    if (bias) conv.setBias(ConstTensor(data.bias.data(), Shape(1, c.M, 1, 1), 1, {}));
}

void run(Convolution& conv, const ConvCase& c, float* output, const float* input,
         const Instance& instance) {
    conv.compute(Tensor(output, shapeOf(c.outputDims()), 1, kernelContextOf(instance)),
                 ConstTensor(input, shapeOf(c.input), 1, kernelContextOf(instance)));
}

void run(Convolution& conv, const ConvCase& c, ConvData& data, const Instance& instance) {
    run(conv, c, data.output.data(), data.input.data(), instance);
}

std::vector<RefValue> reference(const ConvCase& c, const ConvData& data, bool bias) {
    return referenceConvolution(c, data.input.data(), data.weights.data(),
                                bias ? data.bias.data() : nullptr);
}

// Records the threads that apply it (a ReLU).
class ThreadRecorder final : public ActivationNormal {
public:
    void apply(float* data, int32_t count) const override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        for (int32_t i = 0; i < count; ++i) data[i] = data[i] > 0.0f ? data[i] : 0.0f;
    }
    int32_t getDatatype() const override { return 1; }
    std::set<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> threads_;
};

double relu(double v, size_t) { return v > 0.0 ? v : 0.0; }

std::shared_ptr<Activation> makeReluActivation() {
    return core::simd::ActivationRelu::create({}, 1);
}

class DepthwiseCoreTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(Depthwise::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
        single_ = std::make_shared<NodraInstance>(1);
        many_ = std::make_shared<NodraInstance>(8);
    }

    std::shared_ptr<NodraInstance> single_;
    std::shared_ptr<NodraInstance> many_;
};

TEST_P(DepthwiseCoreTest, CasesMatchTheReferenceOnOneAndManyThreads) {
    uint32_t seed = 1;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            ConvData one(c, seed);
            ConvData many(c, seed++);
            std::shared_ptr<Convolution> a = makeConvolution(GetParam(), c, single_);
            std::shared_ptr<Convolution> b = makeConvolution(GetParam(), c, many_);
            EXPECT_EQ(a->getIsaLevel(), GetParam());
            EXPECT_STREQ(a->getAlgorithmName(), "Depthwise");
            loadParameters(*a, c, one, bias);
            loadParameters(*b, c, many, bias);
            run(*a, c, one, single_);
            run(*b, c, many, many_);
            expectMatches(one.output.data(), reference(c, one, bias), termsOf(c), nullptr,
                          c.describe() + (bias ? "bias" : "no bias"));
            EXPECT_EQ(std::memcmp(one.output.data(), many.output.data(),
                                  one.output.size() * sizeof(float)),
                      0)
                << "1 and 8 threads differ: " << c.describe();
        }
    }
}

// A pool of eight gives the same bits as one thread. The band form on 3 x 16 planes
// and the channel form on 2 x 21 planes are split (jobs that start and end inside a
// group of lanes). Stride 2 on rows of 7 and 4 outputs with 3 x 15 and 3 x 45
// planes, 7x7 planes at stride 1 with 3 x 45 and 112-wide planes at stride 2 with
// 2 x 5 are too little work to split (conv_common::runsAlone) and run as one job;
// their splits are the layers worth several jobs per thread: 16 jobs of 30-31
// planes at stride 2 on rows of 7 outputs and at stride 1 on 7x7 planes, of 113-114
// planes on rows of 4 outputs (jobs that start on odd planes, inside an image;
// planes paired differently in a vector), 16 jobs of 3-4 planes at stride 2 on
// 112-wide rows.
TEST_P(DepthwiseCoreTest, SplitWorkAgreesWithOneJob) {
    for (const ConvCase& c : {depthwise(3, 16, 33, 33, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 21, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
                              depthwise(3, 15, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(3, 45, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(3, 45, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 5, 20, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(3, 163, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(3, 163, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 911, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 27, 20, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)}) {
        ConvData one(c, 11);
        ConvData many(c, 11);
        std::shared_ptr<Convolution> a = makeConvolution(GetParam(), c, single_);
        std::shared_ptr<Convolution> b = makeConvolution(GetParam(), c, many_);
        loadParameters(*a, c, one, true);
        loadParameters(*b, c, many, true);
        auto recorder = std::make_shared<ThreadRecorder>();
        a->setActivation(makeReluActivation());
        b->setActivation(recorder);
        run(*a, c, one, single_);
        run(*b, c, many, many_);
        EXPECT_EQ(
            std::memcmp(one.output.data(), many.output.data(), one.output.size() * sizeof(float)),
            0)
            << c.describe();
        expectMatches(many.output.data(), reference(c, many, true), termsOf(c), relu,
                      "split " + c.describe());
    }
}

// Little work runs as one job on the calling thread even with a pool of eight: under
// 6144 estimated multiply-adds, and a layer worth fewer than 8 least jobs (the
// wake-word model's 25 x 5 x 64, 3x3: 119808 estimated), whose data would cost more
// to move between the cores than its jobs gain.
TEST_P(DepthwiseCoreTest, SmallWorkRunsOnTheCallingThread) {
    for (const ConvCase& c : {depthwise(1, 2, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
                              depthwise(1, 64, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)}) {
        ConvData data(c, 12);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
        loadParameters(*conv, c, data, true);
        auto recorder = std::make_shared<ThreadRecorder>();
        conv->setActivation(recorder);
        run(*conv, c, data, many_);
        EXPECT_EQ(recorder->threads(), std::set<std::thread::id>{std::this_thread::get_id()})
            << c.describe();
        expectMatches(data.output.data(), reference(c, data, true), termsOf(c), relu,
                      "small " + c.describe());
    }
}

TEST_P(DepthwiseCoreTest, EqualShapesReuseThePlan) {
    const ConvCase small = depthwise(1, 3, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    ConvCase large = small;
    large.input[0] = 3;  // only the batch changes
    ConvData smallData(small, 5);
    ConvData largeData(large, 6);
    std::memcpy(largeData.weights.data(), smallData.weights.data(),
                smallData.weights.size() * sizeof(float));
    std::memcpy(largeData.bias.data(), smallData.bias.data(),
                smallData.bias.size() * sizeof(float));
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), small, many_);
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
    expectMatches(smallData.output.data(), reference(small, smallData, true), termsOf(small),
                  nullptr, "small");
    expectMatches(largeData.output.data(), reference(large, largeData, true), termsOf(large),
                  nullptr, "large");
}

// Input in an exact-size heap buffer (AddressSanitizer sees a read on either side),
// output between canaries that must survive.
TEST_P(DepthwiseCoreTest, NothingIsReadOrWrittenOutsideTheTensors) {
    constexpr size_t kGuard = 64;
    constexpr float kCanary = -12345.5f;
    uint32_t seed = 40;
    for (const ConvCase& c : cases()) {
        ConvData data(c, seed++);
        std::vector<float> input(data.input.data(), data.input.data() + data.input.size());
        std::vector<float> output(data.output.size() + 2 * kGuard, kCanary);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
        loadParameters(*conv, c, data, true);
        run(*conv, c, output.data() + kGuard, input.data(), many_);
        for (size_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(output[i], kCanary) << "before the output: " << c.describe();
            ASSERT_EQ(output[output.size() - 1 - i], kCanary)
                << "after the output: " << c.describe();
        }
        expectMatches(output.data() + kGuard, reference(c, data, true), termsOf(c), nullptr,
                      c.describe());
    }
}

// ---- fused activations and addends --------------------------------------------

struct PRelu {
    std::shared_ptr<core::Blob> blob;
    std::shared_ptr<Activation> activation;
    std::function<double(double, size_t)> rule;
};

PRelu makePRelu(const std::vector<int32_t>& slopeDims, const std::vector<int32_t>& outDims,
                uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> slope(countOf(slopeDims));
    fillRandom(slope.data(), slope.size(), gen);
    PRelu p;
    p.blob = makeFloatBlob("slope", shapeOf(slopeDims), slope);
    p.activation = core::simd::ActivationPRelu::create({}, 1, core::floatTensorSource(p.blob));
    p.rule = [slope, slopeDims, outDims](double v, size_t i) {
        return v < 0.0 ? v * slope[broadcastIndex(slopeDims, outDims, i)] : v;
    };
    return p;
}

// Cases with wide and narrow tiles, odd output sizes and batch 3; the channel form
// with a partial group of lanes across two images; the band form; the register
// row form; the narrow row forms.
const std::vector<ConvCase>& epilogueCases() {
    static const std::vector<ConvCase> list = {
        depthwise(3, 3, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 9, 14, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(3, 2, 33, 33, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(1, 4, 9, 33, 5, 5, 1, 2, 2, 1, 2, 3, 1, 2),
        depthwise(3, 2, 8, 9, 7, 7, 3, 1, 3, 3, 3, 0, 2, 1),
        // The band form's rows of whole vectors, the activation run in place on the
        // output: stride 1 (4-, 2- and 1-row blocks), stride 2.
        depthwise(2, 3, 7, 48, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 2, 9, 144, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        // The flat form: in one run of vectors, in chunks of 128 vectors (the
        // activation over each while it is in the cache), rows wider than a vector.
        depthwise(2, 3, 12, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 3, 50, 45, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        // The text recogniser's flat maps of 2 x 80 and 4 x 80 (HardSwish in the flat
        // form's registers at AVX-512), planes two at a time and an odd one out.
        depthwise(1, 5, 2, 80, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 3, 4, 80, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        // Worth two jobs per thread on eight: 16 jobs of 8-9 planes, inside
        // either image.
        depthwise(2, 67, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 67, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        // Planes two at a time, an odd number of them; planes of 264 vectors two
        // at a time with an inline activation, one at a time in chunks of 128
        // vectors with others.
        depthwise(3, 3, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 3, 66, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        // Pairs reading whole vectors inside their image (every pair but the
        // first and last of each image); with eight lanes on rows of 5 and 9.
        depthwise(2, 7, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 8, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 5, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 8, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 2, 9, 40, 3, 3, 1, 1, 2, 0, 0, 2, 1, 1),
        // The row form of stride 2: a strip of two vectors and one of three
        // columns; two planes to a vector (rows of 7 and 5 outputs), the last
        // plane of the batch alone; rows in the pads above and below (checked
        // rows on both sides of the inside ones).
        depthwise(2, 3, 11, 70, 3, 3, 2, 2, 1, 0, 1, 1, 1, 1),
        depthwise(2, 3, 9, 34, 3, 3, 2, 2, 3, 1, 2, 1, 1, 1),
        depthwise(2, 3, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(1, 5, 9, 10, 3, 3, 2, 2, 0, 1, 1, 0, 1, 1),
        // Rows of one whole vector, the last lane's last tap on the last input
        // column and in the right pad; a strip of two vectors whose second one
        // ends one column short (its last lane not stored).
        depthwise(2, 3, 9, 32, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1),
        depthwise(1, 3, 8, 31, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(1, 3, 7, 61, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        // Whole-vector reads with rows of zeros: a tall plane of rows of 14
        // outputs, rows of 16 without a left pad, batch 2.
        depthwise(2, 3, 81, 28, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(2, 3, 12, 33, 3, 3, 2, 2, 1, 0, 1, 0, 1, 1),
        // The register row form: a partial last vector, an odd height, the
        // first and last planes of the batch read with masks; stride 1 and 2;
        // at stride 2 rows of whole vectors, the first and last read as they
        // are on the middle planes.
        depthwise(2, 3, 9, 75, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 3, 10, 83, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(2, 3, 7, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        // The narrow row form: rows of one vector and of three with a partial
        // last one (whole vectors stored but for a plane's last row), steps of
        // unequal heights, rows in the pads; planes of one step (rows of a
        // whole vector and of a partial one).
        depthwise(2, 3, 25, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 3, 9, 19, 3, 3, 1, 1, 2, 1, 0, 1, 1, 1),
        depthwise(2, 3, 5, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(2, 3, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        // The narrow row form's activation pass over runs of small planes: 7x7 planes
        // in several runs, one across the two images; 9 x 13 planes in runs of 17
        // planes and a last one of 6.
        depthwise(2, 45, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        depthwise(1, 40, 9, 13, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        // The narrow row form of stride 2: the last output's last tap in the
        // right pad at left pads 0 and 1 (every load's lanes past the row
        // cleared), an odd height, rows of 6 and 7 outputs.
        depthwise(2, 3, 11, 12, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1),
        depthwise(2, 3, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        // Four planes to a vector: 7x7 planes (rows of 4 outputs), 14 planes in
        // groups across the images and a last group of two; rows of 3 outputs
        // without a left pad, a lone last plane.
        depthwise(2, 7, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        depthwise(1, 5, 9, 6, 3, 3, 2, 2, 1, 0, 0, 1, 1, 1),
        // The padded plane form: 5x5 at stride 1 on 14x14 planes (blocks of
        // vectors, rows of a partial vector), 5x5 on 7x7 planes (one block of
        // 10 or 5 vectors), at stride 2 on odd planes, 7x7 on 7x7 planes, rows
        // of several vectors.
        depthwise(2, 5, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1),
        depthwise(1, 3, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1),
        depthwise(1, 4, 15, 15, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1),
        depthwise(2, 3, 7, 7, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1),
        depthwise(1, 3, 6, 41, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1),
    };
    return list;
}

// Each fused activation on every epilogue case against the reference and, where it is an
// element-wise one, the bits of the convolution followed by its own pass; on 1 and 8 threads.
TEST_P(DepthwiseCoreTest, FusedActivationsMatchConvolutionThenActivation) {
    uint32_t seed = 500;
    for (const ConvCase& c : epilogueCases()) {
        const std::vector<int32_t> out = c.outputDims();
        std::vector<std::pair<std::string, PRelu>> fused;
        fused.emplace_back("Relu", PRelu{nullptr, makeReluActivation(), relu});
        fused.emplace_back("PRelu per channel", makePRelu({c.M, 1, 1}, out, seed));
        fused.emplace_back("PRelu full", makePRelu({c.M, out[2], out[3]}, out, seed + 1));
        // Functions with an inline form (applied in registers where a core can) and
        // without one.
        fused.emplace_back("LeakyRelu",
                           PRelu{nullptr, core::simd::ActivationLeakyRelu::create({}, 1, 0.125f),
                                 [](double v, size_t) { return v < 0.0 ? 0.125 * v : v; }});
        fused.emplace_back(
            "HardSigmoid",
            PRelu{nullptr, core::simd::ActivationHardSigmoid::create({}, 1, 0.25f, 0.5f),
                  [](double v, size_t) { return std::max(0.0, std::min(1.0, 0.25 * v + 0.5)); }});
        fused.emplace_back(
            "HardSwish",
            PRelu{nullptr, core::simd::ActivationHardSwish::create({}, 1), [](double v, size_t) {
                      return v * std::max(0.0, std::min(1.0, v / 6.0 + 0.5));
                  }});
        fused.emplace_back("Swish",
                           PRelu{nullptr, core::simd::ActivationSwish::create({}, 1),
                                 [](double v, size_t) { return v / (1.0 + std::exp(-v)); }});
        // Every activation on the same data (one reference).
        const uint32_t dataSeed = seed;
        ConvData plain(c, dataSeed);
        {
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
            loadParameters(*conv, c, plain, true);
            run(*conv, c, plain, many_);
        }
        for (const auto& [name, f] : fused) {
            for (const std::shared_ptr<NodraInstance>* instance : {&single_, &many_}) {
                const std::string what =
                    name + (instance == &single_ ? " 1 thread " : " 8 threads ") + c.describe();
                ConvData data(c, dataSeed);
                ++seed;
                std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, *instance);
                loadParameters(*conv, c, data, true);
                conv->setActivation(f.activation);
                run(*conv, c, data, *instance);
                expectMatches(data.output.data(), reference(c, data, true), termsOf(c), f.rule,
                              what);
                // A function applied in the core's registers (its inline form) gives the
                // bits of the convolution followed by the function's own pass.
                const auto* normal = dynamic_cast<const ActivationNormal*>(f.activation.get());
                if (normal == nullptr) continue;
                std::vector<float> after(plain.output.data(),
                                         plain.output.data() + plain.output.size());
                normal->apply(after.data(), static_cast<int32_t>(after.size()));
                ASSERT_EQ(
                    0, std::memcmp(after.data(), data.output.data(), after.size() * sizeof(float)))
                    << what;
            }
        }
    }
}

// Relu fused gives the bits of the convolution followed by Relu's pass where the
// sums hold NaN and infinities too (NaN becomes 0): the register row form runs it
// at strides 2 x 2 as a maximum with zero, not as the clamp to [0, +inf] the other
// forms apply; on 1 and 8 threads, its rows of whole vectors and of a partial last
// one, the first and last planes of the batch read with masks, and the other forms
// at stride 2 beside it.
TEST_P(DepthwiseCoreTest, FusedReluTurnsNaNToZeroAsItsPass) {
    const std::shared_ptr<Activation> relu = makeReluActivation();
    auto* normal = dynamic_cast<const ActivationNormal*>(relu.get());
    ASSERT_NE(normal, nullptr);
    uint32_t seed = 1500;
    for (const ConvCase& c : {depthwise(2, 3, 10, 83, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 3, 7, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                              depthwise(2, 3, 11, 70, 3, 3, 2, 2, 1, 0, 1, 1, 1, 1),
                              depthwise(1, 2, 9, 144, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)}) {
        const auto special = [](ConvData& data) {
            const size_t n = data.input.size();
            data.input[0] = std::numeric_limits<float>::quiet_NaN();
            data.input[n / 3] = std::numeric_limits<float>::infinity();
            data.input[n / 2] = -std::numeric_limits<float>::infinity();
            data.input[n - 1] = std::numeric_limits<float>::quiet_NaN();
        };
        ConvData plain(c, seed);
        special(plain);
        {
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
            loadParameters(*conv, c, plain, true);
            run(*conv, c, plain, many_);
        }
        std::vector<float> after(plain.output.data(), plain.output.data() + plain.output.size());
        normal->apply(after.data(), static_cast<int32_t>(after.size()));
        for (const Instance* instance : {&single_, &many_}) {
            ConvData data(c, seed);
            special(data);
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, *instance);
            loadParameters(*conv, c, data, true);
            conv->setActivation(relu);
            run(*conv, c, data, *instance);
            EXPECT_EQ(0,
                      std::memcmp(after.data(), data.output.data(), after.size() * sizeof(float)))
                << (instance == &single_ ? "1 thread " : "8 threads ") << c.describe();
        }
        ++seed;
    }
}

TEST_P(DepthwiseCoreTest, AddendIsAddedAfterTheActivationWhenItFits) {
    uint32_t seed = 900;
    for (const ConvCase& c : epilogueCases()) {
        const std::vector<int32_t> out = c.outputDims();
        const std::vector<std::pair<std::vector<int32_t>, bool>> addends = {
            {out, true},
            {{1, out[1], 1, out[3]}, true},
            {{out[0], 1, out[2], out[3]}, true},
            {{1, 1, 1, out[3]}, true},
            {{out[0], out[1], out[2], 1}, false},      // width broadcast
            {{out[0], out[1] + 1, out[2], out[3]}, false},  // channels neither equal nor 1
            {{out[0], out[1], out[2] + 1, out[3]}, false},  // rows neither equal nor 1
            {{out[1], out[2], out[3]}, false},          // rank 3
        };
        // Every addend on the same data (one reference), each addend its own values.
        const uint32_t dataSeed = seed;
        for (const auto& [dims, fits] : addends) {
            ConvData data(c, dataSeed);
            GuardedFloats addend(countOf(dims));
            std::mt19937 gen(seed++);
            fillRandom(addend.data(), addend.size(), gen);
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
            loadParameters(*conv, c, data, true);
            conv->setActivation(makeReluActivation());
            const bool accepted =
                conv->prepare(ConstTensor(addend.data(), shapeOf(dims), 1, {}), shapeOf(out));
            EXPECT_EQ(accepted, fits) << c.describe();
            run(*conv, c, data, many_);
            const float* add = addend.data();
            const std::vector<int32_t> addDims = dims;
            expectMatches(data.output.data(), reference(c, data, true), termsOf(c),
                          [&](double v, size_t i) {
                              return accepted ? relu(v, i) + add[broadcastIndex(addDims, out, i)]
                                              : relu(v, i);
                          },
                          "addend " + c.describe());
        }
    }
}

// HardSwish then a whole addend, on every epilogue case: the forms that apply HardSwish in
// their registers (the narrow and padded plane forms, and the flat form at AVX-512) add the
// addend there too or after, the others
// run HardSwish's pass over the output, then the addend; either way the bits of the
// convolution, HardSwish's own pass and the float sum, in that order.
TEST_P(DepthwiseCoreTest, HardSwishThenAddendGivesThePassThenTheSum) {
    uint32_t seed = 1300;
    for (const ConvCase& c : epilogueCases()) {
        const std::vector<int32_t> out = c.outputDims();
        const uint32_t dataSeed = seed++;
        ConvData plain(c, dataSeed);
        {
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
            loadParameters(*conv, c, plain, true);
            run(*conv, c, plain, many_);
        }
        GuardedFloats addend(countOf(out));
        std::mt19937 gen(seed++);
        fillRandom(addend.data(), addend.size(), gen);
        const std::shared_ptr<Activation> hardSwish =
            core::simd::ActivationHardSwish::create({}, 1);
        ConvData data(c, dataSeed);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
        loadParameters(*conv, c, data, true);
        conv->setActivation(hardSwish);
        ASSERT_TRUE(conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)))
            << c.describe();
        run(*conv, c, data, many_);
        std::vector<float> expected(plain.output.data(), plain.output.data() + plain.output.size());
        const auto* normal = dynamic_cast<const ActivationNormal*>(hardSwish.get());
        ASSERT_NE(normal, nullptr);
        normal->apply(expected.data(), static_cast<int32_t>(expected.size()));
        for (size_t i = 0; i < expected.size(); ++i) expected[i] += addend[i];
        ASSERT_EQ(0,
                  std::memcmp(expected.data(), data.output.data(), expected.size() * sizeof(float)))
            << c.describe();
    }
}

// An addend is taken for one compute: a refused offer detaches an earlier one, and a
// run without an offer adds nothing (the addend may be gone by then).
TEST_P(DepthwiseCoreTest, AddendServesOneComputeOnly) {
    const ConvCase& c = epilogueCases()[0];
    const std::vector<int32_t> out = c.outputDims();
    ConvData data(c, 77);
    GuardedFloats addend(countOf(out));
    for (size_t i = 0; i < addend.size(); ++i) addend[i] = 1000.0f;
    std::vector<int32_t> badDims = out;
    badDims[3] = 1;
    GuardedFloats bad(countOf(badDims));
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
    loadParameters(*conv, c, data, true);
    const std::vector<RefValue> ref = reference(c, data, true);

    EXPECT_TRUE(conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
    EXPECT_FALSE(conv->prepare(ConstTensor(bad.data(), shapeOf(badDims), 1, {}), shapeOf(out)));
    run(*conv, c, data, many_);
    expectMatches(data.output.data(), ref, termsOf(c), nullptr, "after a refused addend");

    EXPECT_TRUE(conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
    run(*conv, c, data, many_);
    expectMatches(data.output.data(), ref, termsOf(c),
                  [](double v, size_t) { return v + 1000.0; }, "with the addend");
    run(*conv, c, data, many_);
    expectMatches(data.output.data(), ref, termsOf(c), nullptr, "the next run without an offer");
}

TEST_P(DepthwiseCoreTest, EmptyOutputsWriteNothing) {
    ConvCase c = depthwise(0, 3, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    ConvData data(c, 3);
    std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, many_);
    loadParameters(*conv, c, data, true);
    EXPECT_NO_THROW(run(*conv, c, data, many_));
}

// ---- the forms, each forced by name --------------------------------------------

// A form's case: the levels whose row applies to it (forced, the form runs there and
// is refused at the others).
struct FormCase {
    const char* form;
    std::vector<IsaLevel> levels;
    ConvCase c;
};

constexpr IsaLevel kAvx512 = IsaLevel::AVX512;
constexpr IsaLevel kAvx2 = IsaLevel::AVX2;
constexpr IsaLevel kSse2 = IsaLevel::SSE2;
constexpr IsaLevel kNoSimd = IsaLevel::NOSIMD;

const std::vector<FormCase>& formCases() {
    const std::vector<IsaLevel> every = {kAvx512, kAvx2, kSse2, kNoSimd};
    const std::vector<IsaLevel> vectors = {kAvx512, kAvx2, kSse2};
    const std::vector<IsaLevel> rows = {kAvx512, kAvx2};
    const std::vector<IsaLevel> wide = {kAvx512};
    static const std::vector<FormCase> list = {
        // Any kernel, stride, pad and dilation; 3x3 shapes the other forms take.
        {"tile_walk", every, depthwise(1, 5, 33, 20, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1)},
        {"tile_walk", every, depthwise(1, 3, 9, 33, 5, 5, 3, 3, 0, 3, 1, 0, 1, 2)},
        {"tile_walk", every, depthwise(3, 2, 2, 2, 5, 5, 1, 2, 3, 3, 3, 1, 1, 1)},
        {"tile_walk", every, depthwise(3, 4, 20, 33, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2)},
        {"tile_walk", every, depthwise(1, 3, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"tile_walk", every, depthwise(3, 3, 33, 33, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"tile_walk", every, depthwise(1, 2, 7, 1301, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        // Rows of one to 40 outputs, several bands per plane, strides per axis, pads
        // past the kernel, 1x1 images.
        {"bands", vectors, depthwise(1, 2, 7, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 2, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 2, 9, 81, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 2, 6, 80, 3, 3, 2, 2, 0, 2, 1, 0, 1, 1)},
        {"bands", vectors, depthwise(2, 2, 31, 300, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(2, 2, 61, 300, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 3, 11, 19, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 3, 11, 19, 3, 3, 2, 1, 1, 0, 0, 1, 1, 1)},
        {"bands", vectors, depthwise(1, 2, 5, 6, 3, 3, 2, 2, 3, 3, 3, 3, 1, 1)},
        {"bands", vectors, depthwise(2, 3, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // The planes it takes from the flat form at AVX-512 (56 to 111 columns).
        {"bands", vectors, depthwise(1, 3, 56, 56, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"bands", vectors, depthwise(2, 2, 57, 111, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Channel counts around the lane counts (groups across images), rows up to
        // 32 outputs, 64 at column stride 2 (read in place), asymmetric pads.
        {"channel_lanes", vectors, depthwise(2, 17, 5, 15, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 31, 6, 24, 3, 3, 1, 1, 0, 2, 0, 2, 1, 1)},
        {"channel_lanes", vectors, depthwise(2, 9, 14, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 9, 130, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 9, 6, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 9, 130, 60, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 9, 6, 128, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(1, 9, 10, 7, 3, 3, 2, 1, 1, 2, 2, 1, 1, 1)},
        {"channel_lanes", vectors, depthwise(2, 5, 4, 9, 3, 3, 2, 2, 1, 2, 1, 1, 1, 1)},
        // 5x5 kernels: channel counts around the lane counts (groups across images),
        // rows of 1 to 32 outputs (blocks of 1, 4, 7 and 8, the last one moved back),
        // strides 1 and 2 per axis, odd sizes, pads of 0, of half the kernel and
        // asymmetric, a tall plane in several bands, 1x1 and 2x2 images.
        {"channel_lanes_5x5", vectors, depthwise(2, 17, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 31, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(2, 9, 28, 28, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 5, 14, 14, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 15, 17, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 3, 9, 64, 5, 5, 2, 2, 2, 2, 2, 1, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 28, 28, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 130, 16, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 12, 13, 5, 5, 1, 1, 0, 0, 0, 0, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 11, 10, 5, 5, 2, 2, 0, 3, 4, 1, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(3, 2, 9, 9, 5, 5, 1, 2, 3, 1, 0, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 6, 10, 19, 5, 5, 2, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 6, 5, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 9, 6, 2, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(2, 3, 1, 1, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"channel_lanes_5x5", vectors, depthwise(1, 20, 2, 2, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        // Stride 1, output rows as wide as the input's: rows narrower and wider than a
        // vector, top pads of 0 to 3, pairs of planes, planes with interior vectors.
        {"flat", wide, depthwise(2, 3, 9, 15, 3, 3, 1, 1, 1, 0, 1, 2, 1, 1)},
        {"flat", wide, depthwise(2, 6, 12, 14, 3, 3, 1, 1, 0, 0, 2, 2, 1, 1)},
        {"flat", wide, depthwise(2, 3, 43, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", wide, depthwise(2, 3, 11, 13, 3, 3, 1, 1, 3, 0, 1, 2, 1, 1)},
        {"flat", wide, depthwise(1, 5, 7, 7, 3, 3, 1, 1, 0, 0, 2, 2, 1, 1)},
        {"flat", wide, depthwise(2, 6, 25, 40, 3, 3, 1, 1, 0, 2, 2, 0, 1, 1)},
        {"flat", wide, depthwise(1, 3, 128, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", wide, depthwise(1, 3, 130, 131, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Planes of a few rows, whose runs of vectors leave out the kernel rows that
        // read only pads: two rows of five whole vectors (a run for each), one row
        // (the middle kernel row alone), top pads of 0 (the last two rows' runs, the
        // shorter one joined to the longer) and of 2 (vectors across rows, three
        // images).
        {"flat", wide, depthwise(1, 5, 2, 80, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", wide, depthwise(2, 3, 1, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", wide, depthwise(1, 3, 4, 48, 3, 3, 1, 1, 0, 1, 2, 1, 1, 1)},
        {"flat", wide, depthwise(3, 3, 3, 40, 3, 3, 1, 1, 2, 1, 0, 1, 1, 1)},
        // With eight lanes the form takes the rows of 5, 9 to 11 and 17 outputs with pads
        // of one column (those the narrow form leaves more than a quarter empty): the
        // wake-word planes (pairs inside the image, the first and last pair by masked
        // loads), an odd number of planes across two images, a last vector of one
        // output; 5x5 planes are too few vectors for sixteen lanes.
        {"flat", rows, depthwise(1, 64, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", rows, depthwise(2, 5, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", rows, depthwise(2, 3, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", rows, depthwise(1, 4, 7, 10, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", rows, depthwise(2, 3, 5, 11, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", rows, depthwise(1, 3, 9, 17, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat", {kAvx2}, depthwise(2, 3, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Pads of one, rows of 2 to 15 outputs the narrow form leaves to the flat form
        // at sixteen lanes: the wake-word planes (a last vector of 13 outputs), rows of
        // 2, 3, 4, 9, 10 and 11 (taps from the vector before and after at every offset
        // up to 12), planes of three whole vectors (12 x 4) and of three and 3 outputs
        // (17 x 3), planes of more than kDepthwiseFlatChunk vectors (the activation
        // without an inline form by chunks), odd channel counts across two images.
        {"flat_shifts", wide, depthwise(1, 64, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(2, 5, 25, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(2, 3, 40, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(1, 3, 17, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(2, 3, 12, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(1, 5, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(2, 3, 49, 10, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(1, 3, 5, 11, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"flat_shifts", wide, depthwise(1, 3, 300, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Strides 2 x 2: rows of 9 to 32 outputs at either level; of 4 (four planes to
        // a vector), 5 and 7 (two) and 35 with sixteen lanes.
        {"strided", rows, depthwise(2, 3, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", rows, depthwise(2, 3, 9, 34, 3, 3, 2, 2, 3, 1, 2, 1, 1, 1)},
        {"strided", rows, depthwise(2, 3, 81, 28, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", rows, depthwise(1, 3, 8, 31, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", rows, depthwise(1, 3, 7, 61, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", rows, depthwise(2, 3, 12, 33, 3, 3, 2, 2, 1, 0, 1, 0, 1, 1)},
        {"strided", wide, depthwise(2, 7, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", wide, depthwise(1, 5, 9, 10, 3, 3, 2, 2, 0, 1, 1, 0, 1, 1)},
        {"strided", wide, depthwise(2, 3, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided", wide, depthwise(2, 3, 11, 70, 3, 3, 2, 2, 1, 0, 1, 1, 1, 1)},
        // Strides 2 x 2 on rows of more than 32 outputs (the register rows' shapes),
        // sixteen lanes: strips of 3, of 4 (the models' 56 outputs) and of 4 then 1,
        // left pads of 0, 1 and 2 (the first load's lanes cleared), the tensor's
        // first and last planes by masks, a last tap in the right pad (every plane
        // by masks), odd heights.
        {"strided_two_sums", wide, depthwise(2, 3, 10, 83, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided_two_sums", wide, depthwise(2, 3, 7, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided_two_sums", wide, depthwise(1, 4, 9, 144, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"strided_two_sums", wide, depthwise(2, 3, 12, 70, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1)},
        {"strided_two_sums", wide, depthwise(1, 4, 11, 76, 3, 3, 2, 2, 2, 2, 2, 0, 1, 1)},
        {"strided_two_sums", wide, depthwise(2, 3, 9, 113, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        // Rows of more than 32 outputs: partial last vectors, odd heights, strides 1
        // and 2, copies of the input rows and rows read in place.
        {"register_rows", rows, depthwise(2, 3, 9, 75, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"register_rows", rows, depthwise(2, 3, 10, 83, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"register_rows", rows, depthwise(2, 3, 7, 112, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"register_rows", rows, depthwise(1, 2, 5, 1100, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"register_rows", rows, depthwise(1, 3, 33, 128, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"register_rows", rows, depthwise(2, 2, 37, 296, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Stride 1, pads of one column: rows of 5 to 32 outputs, steps of unequal
        // heights, rows in the pads.
        {"narrow", rows, depthwise(2, 3, 25, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"narrow", rows, depthwise(1, 3, 9, 19, 3, 3, 1, 1, 2, 1, 0, 1, 1, 1)},
        {"narrow", rows, depthwise(2, 3, 5, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"narrow", rows, depthwise(2, 3, 6, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"narrow", rows, depthwise(1, 4, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"narrow", rows, depthwise(2, 5, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        {"narrow", rows, depthwise(1, 3, 7, 32, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1)},
        // Strides 2 x 2, left pads 0 and 1: rows of 4 (two planes to a vector) to 8
        // outputs, the last tap in the right pad, odd heights.
        {"narrow_stride2", rows, depthwise(2, 3, 11, 12, 3, 3, 2, 2, 0, 0, 1, 1, 1, 1)},
        {"narrow_stride2", rows, depthwise(2, 3, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"narrow_stride2", rows, depthwise(2, 5, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"narrow_stride2", rows, depthwise(2, 7, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        {"narrow_stride2", rows, depthwise(1, 5, 9, 10, 3, 3, 2, 2, 0, 1, 1, 0, 1, 1)},
        {"narrow_stride2", rows, depthwise(1, 3, 15, 16, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1)},
        // Kernels up to 7 a side but 3x3, strides 1 and 2 per axis: the 5x5 and 7x7
        // shapes of small CNNs (14x14 and 7x7 at stride 1, 28x28 and 14x14 to half
        // at stride 2), odd input sizes (a phase one column and row short), pads of
        // 0 and past half the kernel, asymmetric pads, rectangular kernels, rows of
        // one column and rows of several blocks of vectors, 1x1 images.
        {"padded_planes", rows, depthwise(2, 5, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 9, 7, 7, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(2, 3, 28, 28, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 4, 14, 14, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 15, 17, 5, 5, 2, 2, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(2, 2, 56, 56, 5, 5, 2, 2, 1, 2, 2, 1, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 33, 20, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1)},
        {"padded_planes", rows, depthwise(2, 3, 21, 22, 7, 7, 2, 2, 3, 3, 3, 3, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 12, 13, 5, 5, 1, 1, 0, 0, 0, 0, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 11, 10, 5, 5, 2, 2, 0, 3, 4, 1, 1, 1)},
        {"padded_planes", rows, depthwise(3, 2, 9, 9, 5, 5, 1, 2, 3, 1, 0, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 10, 19, 5, 5, 2, 1, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 9, 17, 5, 3, 1, 1, 2, 1, 2, 1, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 9, 40, 1, 5, 1, 2, 0, 2, 0, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 3, 16, 16, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1)},
        {"padded_planes", rows, depthwise(1, 2, 3, 600, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(1, 2, 5, 601, 7, 7, 2, 2, 3, 3, 3, 3, 1, 1)},
        {"padded_planes", rows, depthwise(2, 3, 1, 1, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        // With the ones above, a plane's last block (1 to 12 vectors after the
        // blocks of 8) of every size on 8 and on 16 lanes: 3 and 2 vectors (3x3
        // images), 2 and 1 (2x2).
        {"padded_planes", rows, depthwise(1, 3, 3, 3, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
        {"padded_planes", rows, depthwise(2, 2, 2, 2, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1)},
    };
    return list;
}

bool listed(const std::vector<IsaLevel>& levels, IsaLevel level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
}

// Every form has cases, and every case names a form of the table.
TEST(DepthwiseForms, EveryFormHasCases) {
    const std::vector<std::string> names =
        core::simd::kernelFormNames(core::simd::depthwiseForms());
    std::set<std::string> covered;
    for (const FormCase& f : formCases()) {
        EXPECT_NE(std::find(names.begin(), names.end(), f.form), names.end()) << f.form;
        covered.insert(f.form);
    }
    EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
}

// Each form forced on its cases: where its row applies, against the double
// reference, with and without bias, and the same bits on 1 and 8 threads; where it
// does not, refused.
TEST_P(DepthwiseCoreTest, EveryFormMatchesTheReferenceWhereItApplies) {
    uint32_t seed = 1300;
    for (const FormCase& f : formCases()) {
        const core::simd::ScopedKernelForm forced(core::simd::kDepthwiseFamily, f.form);
        const ConvCase& c = f.c;
        const std::string what = std::string(f.form) + " " + c.describe();
        if (!listed(f.levels, GetParam())) {
            ConvData data(c, seed++);
            std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, single_);
            loadParameters(*conv, c, data, true);
            EXPECT_THROW(run(*conv, c, data, single_), util::exceptions::NodraInvalidArgument)
                << what;
            continue;
        }
        for (bool bias : {true, false}) {
            ConvData one(c, seed);
            ConvData many(c, seed++);
            std::shared_ptr<Convolution> a = makeConvolution(GetParam(), c, single_);
            std::shared_ptr<Convolution> b = makeConvolution(GetParam(), c, many_);
            loadParameters(*a, c, one, bias);
            loadParameters(*b, c, many, bias);
            run(*a, c, one, single_);
            run(*b, c, many, many_);
            expectMatches(one.output.data(), reference(c, one, bias), termsOf(c), nullptr,
                          what + (bias ? " bias" : " no bias"));
            EXPECT_EQ(std::memcmp(one.output.data(), many.output.data(),
                                  one.output.size() * sizeof(float)),
                      0)
                << "1 and 8 threads differ: " << what;
        }
    }
}

// Forms that take their planes from another form at AVX-512 give its bits:
// strided_two_sums the register row form's, flat_shifts and bands the flat form's.
// On every case of the form, or of the form replaced where the form takes planes it
// then refuses (bands: the flat form's cases), without an activation, with Relu (the
// register rows' maximum with zero, its clamp to [0, +inf]), a clamp, a leaky Relu
// and HardSwish (its pass over the output, the flat form's in its registers), each
// with and without a whole addend, NaN and infinities among the inputs, on 1 and 8
// threads.
TEST_P(DepthwiseCoreTest, FormsGiveTheBitsOfTheFormsTheyReplace) {
    if (GetParam() != IsaLevel::AVX512) GTEST_SKIP() << "the forms are built at AVX-512 only";
    const std::vector<FusedActivation> activations = {noActivation(), reluActivation(),
                                                      clipActivation(), leakyReluActivation(),
                                                      hardSwishActivation()};
    struct Replacement {
        const char* form;
        const char* replaced;
        std::string casesOf;
    };
    const std::vector<Replacement> replacements = {
        {"strided_two_sums", "register_rows", "strided_two_sums"},
        {"flat_shifts", "flat", "flat_shifts"},
        {"bands", "flat", "flat"}};
    uint32_t seed = 1700;
    for (const Replacement& r : replacements) {
        for (const FormCase& f : formCases()) {
            if (r.casesOf != f.form || !listed(f.levels, GetParam())) continue;
            const ConvCase& c = f.c;
            const std::vector<int32_t> out = c.outputDims();
            for (const FusedActivation& act : activations) {
                for (bool withAddend : {false, true}) {
                    for (const std::shared_ptr<NodraInstance>* instance : {&single_, &many_}) {
                        std::vector<float> results[2];
                        for (int32_t k = 0; k < 2; ++k) {
                            const core::simd::ScopedKernelForm forced(core::simd::kDepthwiseFamily,
                                                                      k == 0 ? r.replaced : r.form);
                            ConvData data(c, seed);
                            const size_t n = data.input.size();
                            data.input[n / 5] = std::numeric_limits<float>::quiet_NaN();
                            data.input[n / 2] = std::numeric_limits<float>::infinity();
                            data.input[n - 2] = -std::numeric_limits<float>::infinity();
                            GuardedFloats addend(countOf(out));
                            std::mt19937 gen(seed + 1);
                            fillRandom(addend.data(), addend.size(), gen);
                            std::shared_ptr<Convolution> conv =
                                makeConvolution(GetParam(), c, *instance);
                            loadParameters(*conv, c, data, true);
                            if (act.activation != nullptr) conv->setActivation(act.activation);
                            if (withAddend) {
                                ASSERT_TRUE(conv->prepare(
                                    ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
                            }
                            run(*conv, c, data, *instance);
                            results[k].assign(data.output.data(),
                                              data.output.data() + data.output.size());
                        }
                        EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(),
                                                 results[0].size() * sizeof(float)))
                            << r.form << " " << act.name << (withAddend ? " addend " : " ")
                            << (instance == &single_ ? "1 thread " : "8 threads ") << c.describe();
                    }
                }
            }
            seed += 2;
        }
    }
}

// A forced form that does not exist, or does not apply (a dilated kernel, a
// per-position activation only the tile walk applies), is refused, not run; so
// is the padded plane form on planes past its scratch and on strides of 3, and
// the 5x5 channel form on other kernels and on rows it leaves to the others.
TEST_P(DepthwiseCoreTest, ForcedFormsThatDoNotApplyAreRefused) {
    const ConvCase c3 = depthwise(1, 4, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    const ConvCase c5 = depthwise(1, 4, 9, 9, 5, 5, 1, 1, 4, 4, 4, 4, 2, 2);
    auto refused = [&](const char* form, const ConvCase& c, bool positional) {
        const core::simd::ScopedKernelForm forced(core::simd::kDepthwiseFamily, form);
        ConvData data(c, 3);
        std::shared_ptr<Convolution> conv = makeConvolution(GetParam(), c, single_);
        loadParameters(*conv, c, data, true);
        PRelu prelu = makePRelu({c.M, 1, 1}, c.outputDims(), 4);
        if (positional) conv->setActivation(prelu.activation);
        EXPECT_THROW(run(*conv, c, data, single_), util::exceptions::NodraInvalidArgument)
            << form << " " << c.describe();
    };
    refused("nonesuch", c3, false);
    for (const std::string& name : core::simd::kernelFormNames(core::simd::depthwiseForms())) {
        if (name == "tile_walk") continue;
        refused(name.c_str(), c5, false);
        refused(name.c_str(), c3, true);
    }
    refused("padded_planes", depthwise(1, 1, 520, 520, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1), false);
    refused("padded_planes", depthwise(1, 2, 14, 14, 5, 5, 3, 3, 2, 2, 2, 2, 1, 1), false);
    refused("padded_planes", depthwise(1, 2, 14, 14, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1), true);
    // Rows past 32 outputs, 7x7 and 5x3 kernels.
    refused("channel_lanes_5x5", depthwise(1, 8, 4, 33, 5, 5, 1, 1, 2, 2, 2, 2, 1, 1), false);
    refused("channel_lanes_5x5", depthwise(1, 8, 9, 9, 7, 7, 1, 1, 3, 3, 3, 3, 1, 1), false);
    refused("channel_lanes_5x5", depthwise(1, 8, 9, 9, 5, 3, 1, 1, 2, 1, 2, 1, 1, 1), false);
}

INSTANTIATE_TEST_SUITE_P(Cores, DepthwiseCoreTest,
                         ::testing::ValuesIn(tableLevels(Depthwise::kernelTable())),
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

TEST(Depthwise, CascadeGivesTheBestAdmittedCoreForFloat32Only) {
    const IsaLevel expected = firstAdmittedLevel(Depthwise::kernelTable());
    std::shared_ptr<Convolution> conv = Depthwise::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 1);
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->getIsaLevel(), expected);
    EXPECT_EQ(conv->getWeightDatatype(), 1);
    for (int32_t type : {10, 0, 6}) {
        EXPECT_FALSE(Depthwise::create({}, type, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 1));
        EXPECT_FALSE(Depthwise::isSupported({}, type, 4, 4, 1));
    }
    EXPECT_TRUE(Depthwise::isSupported({}, 1, 4, 4, 1));
    EXPECT_FALSE(Depthwise::isSupported({}, 1, 4, 4, 2));
    EXPECT_FALSE(Depthwise::isSupported({}, 1, 2, 4, 1));
}

TEST(Depthwise, BadParametersAndTensorsAreRefused) {
    EXPECT_EQ(statusOf([] { Depthwise::create({}, 1, 0, 3, 1, 1, 0, 0, 1, 1, 4, 4, 1); }), -10);
    EXPECT_EQ(statusOf([] { Depthwise::create({}, 1, 3, 3, 1, 1, -1, 0, 1, 1, 4, 4, 1); }), -10);
    EXPECT_EQ(statusOf([] { Depthwise::create({}, 1, 3, 3, 1, 1, 0, 0, 1, 1, 2, 4, 1); }), -10);
    EXPECT_EQ(statusOf([] { Depthwise::create({}, 1, 3, 3, 1, 1, 0, 0, 1, 1, 4, 4, 2); }), -10);

    std::shared_ptr<Convolution> conv = Depthwise::create({}, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 1);
    std::vector<float> values(4 * 2 * 9, 0.5f);
    auto tensor = [&](const Shape& shape) { return ConstTensor(values.data(), shape, 1, {}); };
    EXPECT_EQ(statusOf([&] { conv->setWeights(tensor(Shape(4, 2, 3, 3))); }), -10);
    EXPECT_EQ(statusOf([&] { conv->setBias(tensor(Shape(1, 3, 1, 1))); }), -10);
    std::vector<float> input(4 * 5 * 5), output(4 * 5 * 5);
    auto compute = [&](const Shape& out, const Shape& in) {
        return statusOf([&] {
            conv->compute(Tensor(output.data(), out, 1, {}), ConstTensor(input.data(), in, 1, {}));
        });
    };
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 4, 5, 5)), -128) << "no weights yet";
    conv->setWeights(ConstTensor(values.data(), Shape(4, 1, 3, 3), 1, {}));
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 4, 5, 5)), 0);
    EXPECT_EQ(compute(Shape(1, 4, 5, 5), Shape(1, 2, 5, 5)), -10) << "input channels";
    EXPECT_EQ(compute(Shape(1, 2, 5, 5), Shape(1, 4, 5, 5)), -10) << "output channels";
    EXPECT_EQ(compute(Shape(1, 4, 1, 5), Shape(2, 4, 2, 2)), -10) << "batch";
    EXPECT_EQ(compute(Shape(4, 5, 5), Shape(4, 5, 5)), -10) << "rank";
}

}  // namespace
}  // namespace conv_depthwise_test
}  // namespace nodra::test
