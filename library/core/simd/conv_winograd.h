// The Winograd convolution F(2x2, 3x3): 3x3 kernels, strides 1, dilations 1, in the
// ordinary form (one group) and the depthwise form (group = M, one input channel
// per group). Each 2x2 block of outputs comes from a 4x4 input window through 16
// element-wise products per channel pair instead of 36 multiplications.
//
// Transforms (3x3 kernel g applied without flipping, 4x4 window d):
//   U = G g G^T, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1]
//   V = B^T d B, B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 -1 0 1]
//   Y = A^T (sum over input channels of U .* V) A, A^T = [1 1 1 0; 0 1 -1 1]
// (the last row of B^T and the last column of A^T are negated against the usual
// matrices; the two signs cancel).
//
// Cores with lane products (AVX2, AVX-512) take F(4x4, 3x3) instead where it needs
// fewer products (maps of about 13 outputs a side and more, 16 input channels or
// more, no per-position activation): 6x6 windows, 36 elements, 2.25 multiply-adds
// per output and input channel against 4, with
//   G = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6; 1/24 -1/12 1/6; 0 0 1]
//   B^T = [4 0 -5 0 1 0; 0 -4 -4 1 1 0; 0 4 -4 -1 1 0; 0 -2 -1 2 1 0; 0 2 -1 -2 1 0;
//          0 4 0 -5 0 1]
//   A^T = [1 1 1 1 1 0; 0 1 -1 2 -2 0; 0 1 1 4 4 0; 0 1 -1 8 -8 1].
// The choice follows the shape only, so results do not depend on the thread count.
//
// The output is covered by 2x2 (or 4x4) tiles in raster order, taken a step of 4 to 16 tiles
// (the core's vector width) at a time; tiles past the output edge are computed and
// not stored. Windows are read with bounds tests, so the begin pads are the only
// geometry the object keeps: the end pads follow from the output extents. A unit
// of work is one step of one output-channel block of one batch item; it runs every
// input channel, so partial sums never leave the job. The bias and a fused addend
// start every sum; the fused activation (PRelu included) runs last.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/simd/conv.h"

namespace nodra::core::simd {

class Winograd : public Convolution2D {
public:
    // Stores the begin pads, the group count (1, or M with Cg = 1), the output
    // channels M and input channels per group Cg; drops weights and bias. Anything
    // else raises NodraInvalidLayer.
    virtual void init(KernelContext context, int32_t padTop, int32_t padLeft, int32_t group,
                      int32_t M, int32_t Cg) = 0;

    // Where compute finds its planes when they are not those of dense tensors: the
    // images and channels of input and output at these float strides, rows dense
    // (input rows of w floats, output rows of outW). Input images may overlap.
    struct Planes {
        const float* input;
        int64_t inImage, inChannel;
        float* output;
        int64_t outImage, outChannel;
    };
    // compute over the planes given, for the dense shapes outShape and inShape
    // ([N, M, outH, outW] and [N, C, h, w]) that the plan follows. No addend is
    // offered to such a compute.
    virtual void computePlanes(const Shape& outShape, const Shape& inShape,
                               const Planes& planes) = 0;

    // BlockWinograd's stacked channels read in place from an input of `channels`
    // planes: stacked channel k is block b = k / channels of plane k % channels, its
    // windows moved by 3 (b / cols) - padTop rows and 3 (b % cols) - padLeft columns
    // against those of the stacked map, zeros outside the plane.
    struct Blocks {
        int32_t channels, cols, padTop, padLeft;
    };
    // compute (output and addend as there) over the stacked channels that `blocks`
    // makes of input ([N, channels, h, w], dense), for the plan of the stacked shape
    // stackedShape ([N, blocks x channels, stackedH, stackedW]). A stacked map whose
    // windows reach past stackedH x stackedW must see only zeros of the input there.
    virtual void computeBlocks(const Tensor& output, const ConstTensor& input,
                               const Shape& stackedShape, const Blocks& blocks) = 0;

    // True for float32 3x3 kernels with strides 1 that are ordinary (group 1) or
    // depthwise with one output channel per input channel.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                            int32_t sh, int32_t sw, int32_t group, int32_t M, int32_t Cg);
    // The best core, initialised; empty for another type or group count.
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t padTop, int32_t padLeft, int32_t group,
                                               int32_t M, int32_t Cg);
    static std::shared_ptr<Winograd> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<Winograd> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

// The families that hand their products to a Winograd object (FrameWinograd,
// BlockWinograd) have its levels: a row per level whose factory builds Logic over
// that level's Winograd core, nothing where the core is not built.
template <class Family, class Logic, IsaLevel kLevel>
std::shared_ptr<Family> createOverWinograd(int32_t datatype) {
    const KernelLevel<Winograd::Factory>* row = findKernelLevel(Winograd::kernelTable(), kLevel);
    std::shared_ptr<Winograd> winograd = row != nullptr ? row->create(datatype) : nullptr;
    if (!winograd) return nullptr;
    return std::make_shared<Logic>(std::move(winograd));
}

template <class Family, class Logic>
KernelTable<typename Family::Factory> overWinogradTable() {
    return {{IsaLevel::AVX512, &createOverWinograd<Family, Logic, IsaLevel::AVX512>},
            {IsaLevel::AVX2, &createOverWinograd<Family, Logic, IsaLevel::AVX2>},
            {IsaLevel::SSE2, &createOverWinograd<Family, Logic, IsaLevel::SSE2>},
            {IsaLevel::NOSIMD, &createOverWinograd<Family, Logic, IsaLevel::NOSIMD>}};
}

}  // namespace nodra::core::simd
