// The blocks forms of the im2col convolution: 8 output positions at a time on the
// level's own tiles, for the two-dimensional form on the levels without an sgemm
// (blocks) and for the N-dimensional form at every level (blocks_nd).
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// Units of 8 output positions of one group, u = ((n x G + g) x Hout + y) x B + xb:
// the receptive fields gathered into a column block, multiplied with the packed
// weights 4 channels at a time on the level's own tiles, then bias, addend,
// activation, store.
template <typename Ops>
void im2colBlocksJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    // The work buffer holds the column block, k rows of 8 floats, and right behind it the staged
    // products, one row of 8 per channel. Both are overwritten by every unit, so calls that run at
    // the same time each need their own buffer.
    float* col = static_cast<float*>(work);
    float* stage = col + static_cast<size_t>(p.k) * 8;
    for (int64_t u = begin; u < end; ++u) {
        // Peels u apart from the fastest index outward. With 3 blocks, hout 5 and 2 groups, u = 47
        // gives xb = 2 and rest = 15, then y = 0 and rest = 3, then g = 1 and n = 1.
        const int64_t xb = u % p.blocks;
        int64_t rest = u / p.blocks;
        const int64_t y = rest % p.hout;
        rest /= p.hout;
        const int32_t g = static_cast<int32_t>(rest % p.groups);
        const int64_t n = rest / p.groups;
        const int64_t x = xb * 8;
        const int32_t lanes = im2colLanes(p.wout, x);
        const int64_t firstChannel = static_cast<int64_t>(g) * p.mg;

        im2colGather2D<Ops>(p,
                            p.input + n * p.inBatch + static_cast<int64_t>(g) * p.cg * p.inChannel,
                            y * p.sh - p.pt, x * p.sw - p.pl, col);
        // Weights and bias advance by mp per group, while mg is the number of channels computed
        // and stored.
        im2colMultiply<Ops>(p.weights + static_cast<size_t>(g) * p.mp * p.k, col, p.k, p.mg, stage);
        if (p.bias != nullptr) {
            Ops::addBias(stage, p.bias + static_cast<size_t>(g) * p.mp, p.mg);
        }
        if (p.addend != nullptr) {
            Ops::addRows(stage,
                         p.addend + n * p.addBatch + firstChannel * p.addChannel + y * p.addRow + x,
                         p.mg, lanes, p.addChannel);
        }
        // A positional activation takes precedence over the normal one and receives the output
        // coordinates of the block's first lane.
        if (p.positional != nullptr) {
            p.positional->applyRow8(stage, p.mg, static_cast<int32_t>(n),
                                    static_cast<int32_t>(firstChannel), static_cast<int32_t>(y),
                                    static_cast<int32_t>(x));
        } else if (p.normal != nullptr) {
            // Runs over all 8 lanes even in a short block; the surplus results stay in the stage
            // because storeRows writes only the first `lanes` of them.
            p.normal->apply(stage, p.mg * 8);
        }
        Ops::storeRows(p.output + n * p.outBatch + firstChannel * p.outChannel + y * p.wout + x,
                       stage, p.mg, lanes, p.outChannel);
    }
}

// Fills one row of 8 floats per channel and kernel tap, channels outermost and the last kernel
// axis fastest. Lane t of a row belongs to the output position t steps along the last axis. The
// multiply pairs rows with weights by index, so every branch must advance `row` by kLast x 8
// floats, padding included.
template <typename Ops>
void im2colGatherND(const Im2ColNDJob& p, const float* item, const int64_t* origin, int64_t* kpos,
                    float* row) {
    const int32_t r = p.r;
    const int32_t last = r - 1;
    const int64_t lastIn = p.inDims[r + 1];
    const int32_t kLast = p.kernel[last];
    const int64_t firstLast = origin[last];
    const int64_t stepLast = p.stride[last];
    const int64_t dilLast = p.dilation[last];
    // True only if every tap of all 8 lanes lies within the last axis. With firstLast 0, 3 taps
    // and stride and dilation 1, the furthest index is 2 + 7 = 9, so lastIn must be at least 10.
    // Lanes past the output's end count too, which keeps the untested copies below from reading
    // beyond the row.
    const bool lastInside =
        firstLast >= 0 && firstLast + (kLast - 1) * dilLast + 7 * stepLast < lastIn;
    // With a single spatial axis this is 1 and the loops over leading axes are empty, leaving
    // offset at 0.
    const int32_t leadCount = p.kvol / kLast;
    for (int32_t c = 0; c < p.channels; ++c) {
        const float* plane = item + static_cast<int64_t>(c) * p.inStrides[1];
        for (int32_t d = 0; d < last; ++d) kpos[d] = 0;
        for (int32_t lead = 0; lead < leadCount; ++lead) {
            // The 8 positions differ only along the last axis, so one test of the leading indices
            // settles all kLast rows; an index in the padding makes them zero.
            bool inside = true;
            int64_t offset = 0;
            for (int32_t d = 0; d < last; ++d) {
                const int64_t i = origin[d] + kpos[d] * p.dilation[d];
                if (i < 0 || i >= p.inDims[d + 2]) {
                    inside = false;
                    break;
                }
                offset += i * p.inStrides[d + 2];
            }
            if (!inside) {
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8) Ops::zeroRow(row);
            } else if (!lastInside) {
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8) {
                    im2colGatherTested(row, plane + offset, firstLast + kx * dilLast, stepLast,
                                       lastIn);
                }
            } else if (stepLast == 1) {
                // At stride 1 the 8 lanes are consecutive floats, and moving to the next tap
                // shifts the source by the dilation.
                const float* src = plane + offset + firstLast;
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8, src += dilLast) {
                    Ops::copyRow(row, src);
                }
            } else {
                const float* src = plane + offset + firstLast;
                for (int32_t kx = 0; kx < kLast; ++kx, row += 8, src += dilLast) {
                    Ops::copyRowStrided(row, src, stepLast);
                }
            }
            // Next leading kernel position, the innermost leading axis fastest.
            for (int32_t d = last - 1; d >= 0; --d) {
                // Counts like an odometer: for leading kernel sizes 2 and 3 the order is (0,0),
                // (0,1), (0,2), (1,0) and so on, an axis carrying outward only when it wraps.
                if (++kpos[d] < p.kernel[d]) break;
                kpos[d] = 0;
            }
        }
    }
}

// The positional activation over a staged block: it addresses the last four axes
// of the output as (n, c, y, x). With four axes the block's channels are its c;
// otherwise each channel is handed over alone with its own four coordinates.
inline void im2colPositionalND(const Im2ColNDJob& p, float* stage, int64_t n, const int64_t* pos) {
    const int32_t r = p.r;
    const int32_t rank = r + 2;
    if (rank == 4) {
        p.positional->applyRow8(stage, p.outChannels, static_cast<int32_t>(n), 0,
                                static_cast<int32_t>(pos[0]), static_cast<int32_t>(pos[1]));
        return;
    }
    for (int32_t m = 0; m < p.outChannels; ++m) {
        // For rank 5, n drops out and the slots hold m, pos[0], pos[1], pos[2]. For rank 3, slot 0
        // stays 0, followed by n, m and pos[0].
        int64_t coords[4] = {0, 0, 0, 0};
        // Axis a of the output lands in coords[a - (rank - 4)] when that is >= 0.
        for (int32_t a = 0; a < rank; ++a) {
            const int32_t slot = a - (rank - 4);
            if (slot < 0) continue;
            coords[slot] = a == 0 ? n : (a == 1 ? m : pos[a - 2]);
        }
        p.positional->applyRow8(stage + static_cast<size_t>(m) * 8, 1,
                                static_cast<int32_t>(coords[0]), static_cast<int32_t>(coords[1]),
                                static_cast<int32_t>(coords[2]), static_cast<int32_t>(coords[3]));
    }
}

// Unlike the 2-D form, a unit covers all groups at once: u = (n x positions + q) x blocks + xb.
// The work buffer holds the column block, the stage and then three arrays of r int64 values. Both
// float parts are multiples of 8 floats, so those arrays are aligned for int64 whenever `work` is.
template <typename Ops>
void im2colRunJobND(const Im2ColNDJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t r = p.r;
    const int32_t last = r - 1;
    float* col = static_cast<float*>(work);
    float* stage = col + static_cast<size_t>(p.channels) * p.kvol * 8;
    int64_t* origin = reinterpret_cast<int64_t*>(stage + static_cast<size_t>(p.outChannels) * 8);
    int64_t* pos = origin + r;
    int64_t* kpos = pos + r;
    const int64_t lastOut = p.outDims[r + 1];
    for (int64_t u = begin; u < end; ++u) {
        const int64_t xb = u % p.blocks;
        int64_t rest = u / p.blocks;
        int64_t q = rest % p.positions;
        const int64_t n = rest / p.positions;
        // Splits q over the leading output axes, innermost first: for sizes 4 and 5, q = 13 gives
        // pos[1] = 3 and pos[0] = 2.
        for (int32_t d = last - 1; d >= 0; --d) {
            pos[d] = q % p.outDims[d + 2];
            q /= p.outDims[d + 2];
        }
        pos[last] = xb * 8;
        for (int32_t d = 0; d < r; ++d) {
            // The input index of the first kernel tap, negative where the window starts in the
            // padding.
            origin[d] = pos[d] * p.stride[d] - p.pad[d];
        }
        const int32_t lanes = im2colLanes(lastOut, pos[last]);

        im2colGatherND<Ops>(p, p.input + n * p.inStrides[0], origin, kpos, col);
        for (int32_t g = 0; g < p.groups; ++g) {
            // Each group reads its own k rows of the shared column block. Results are staged mg
            // rows apart without gaps, so the addend, activation and store steps can treat them as
            // one run of outChannels rows.
            im2colMultiply<Ops>(p.weights + static_cast<size_t>(g) * p.mp * p.k,
                                col + static_cast<size_t>(g) * p.k * 8, p.k, p.mg,
                                stage + static_cast<size_t>(g) * p.mg * 8);
        }
        if (p.bias != nullptr) {
            for (int32_t g = 0; g < p.groups; ++g) {
                Ops::addBias(stage + static_cast<size_t>(g) * p.mg * 8,
                             p.bias + static_cast<size_t>(g) * p.mp, p.mg);
            }
        }
        if (p.addend != nullptr) {
            // pos[last] is added without a stride, so the addend must be contiguous along its last
            // axis, as must the output below.
            int64_t addOffset = n * p.addStrides[0] + pos[last];
            for (int32_t d = 0; d < last; ++d) addOffset += pos[d] * p.addStrides[d + 2];
            Ops::addRows(stage, p.addend + addOffset, p.outChannels, lanes, p.addStrides[1]);
        }
        if (p.positional != nullptr) {
            im2colPositionalND(p, stage, n, pos);
        } else if (p.normal != nullptr) {
            p.normal->apply(stage, p.outChannels * 8);
        }
        int64_t outOffset = n * p.outStrides[0] + pos[last];
        for (int32_t d = 0; d < last; ++d) outOffset += pos[d] * p.outStrides[d + 2];
        Ops::storeRows(p.output + outOffset, stage, p.outChannels, lanes, p.outStrides[1]);
    }
}

}  // namespace
}  // namespace nodra::core::simd
