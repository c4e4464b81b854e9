/*
 * Connects PRelu to the loops of each instruction set level and reads its slope tensor for them.
 * create takes a kernel from the level table and stores the slope source; prepare() then resolves
 * that source into a data pointer plus the pitch and size of the last four axes. The tile and span
 * methods bundle their block arguments, add layout() and forward to one of three loops. prepare()
 * has to succeed before any of them runs, since it supplies the slope they multiply by.
 */
#include "core/simd/activation_prelu.h"

#include <utility>

#include "core/simd/activation_prelu_kernels.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using TileLoop = void (*)(const PReluBlocks&, const PReluLayout&, int32_t, int32_t, int32_t,
                          int32_t);
using TwoTilesLoop = void (*)(const PReluBlocks&, const PReluLayout&, int32_t, int32_t, int32_t,
                              int32_t);
using SpanLoop = void (*)(const PReluBlocks&, const PReluLayout&, int32_t, int32_t, int32_t,
                          int32_t);

// The float32 kernel of one level: every layout through the level's three loops.
template <TileLoop kTile, TwoTilesLoop kTwoTiles, SpanLoop kSpan>
class PReluFloat final : public ActivationWithPosImpl<ActivationPRelu, float, 1> {
public:
    void applyTile2x4Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                            int32_t x) const override {
        // The last two arguments are the height and width of the tile, here two rows of four
        // elements.
        kTile({data, count, n, c}, layout(), y, x, 2, 4);
    }
    void applyTile2x8Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                            int32_t x) const override {
        kTile({data, count, n, c}, layout(), y, x, 2, 8);
    }
    void applyTwoTiles2x2Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t yA,
                                int32_t xA, int32_t yB, int32_t xB) const override {
        // Each 2x2 tile brings its own row and column, so the two may lie apart in the image and
        // still get the slopes of their own positions.
        kTwoTiles({data, count, n, c}, layout(), yA, xA, yB, xB);
    }
    void applyRow8Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                         int32_t x) const override {
        // A row of eight is a tile of height 1, so it shares the tile loop.
        kTile({data, count, n, c}, layout(), y, x, 1, 8);
    }
    void applyTile4x8Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                            int32_t x) const override {
        kTile({data, count, n, c}, layout(), y, x, 4, 8);
    }
    void applySpan16Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                           int32_t x, int32_t width) const override {
        // The last two arguments differ in meaning from those of kTile: first the width of the
        // span, then the block size. Both are int32_t, so the compiler would not notice an
        // exchange.
        kSpan({data, count, n, c}, layout(), y, x, width, 16);
    }
    void applySpan8Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                          int32_t x, int32_t width) const override {
        kSpan({data, count, n, c}, layout(), y, x, width, 8);
    }
    void applySpan4Kernel(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                          int32_t x, int32_t width) const override {
        kSpan({data, count, n, c}, layout(), y, x, width, 4);
    }
};

// The three loop aliases name one and the same function type. Loops passed in the wrong order
// therefore compile and would read their integer arguments with the wrong meaning.
template <TileLoop kTile, TwoTilesLoop kTwoTiles, SpanLoop kSpan>
std::shared_ptr<ActivationPRelu> makePRelu(int32_t datatype) {
    return createFloatCore<ActivationPRelu, PReluFloat<kTile, kTwoTiles, kSpan>>(datatype);
}

}  // namespace

const KernelTable<PReluFactory>& ActivationPRelu::kernelTable() {
    // Built once, on the first call, and shared by all later ones; the returned reference stays
    // valid because the table is static. Each entry has to take its three loops from the namespace
    // of its own level.
    static const KernelTable<PReluFactory> table = {
        {IsaLevel::AVX2, &makePRelu<&prelu_avx2::applyTile, &prelu_avx2::applyTwoTiles2x2,
                                    &prelu_avx2::applySpan>},
        {IsaLevel::SSE2, &makePRelu<&prelu_sse2::applyTile, &prelu_sse2::applyTwoTiles2x2,
                                    &prelu_sse2::applySpan>},
        {IsaLevel::NOSIMD, &makePRelu<&prelu_nosimd::applyTile, &prelu_nosimd::applyTwoTiles2x2,
                                      &prelu_nosimd::applySpan>},
    };
    return table;
}

std::shared_ptr<Activation> ActivationPRelu::create(KernelContext /*context*/, int32_t datatype,
                                                    TensorSource slope) {
    std::shared_ptr<ActivationPRelu> kernel = createFromTable(kernelTable(), datatype);
    if (kernel) {
        // Stores the source without calling it, so a missing or empty slope shows up in prepare()
        // and not here.
        kernel->slope = std::move(slope);
    }
    return kernel;
}

namespace {

// Pitch and size of the axis `fromEnd` places before the end (1 = last), or 0 and 1
// when the shape has no such axis.
uint32_t pitchFromEnd(const Shape& shape, uint32_t fromEnd) {
    // The rank is checked first because a missing axis has no pitch to ask for. A pitch of 0 makes
    // the index along that axis irrelevant: a slope of shape {64, 1, 1} has no fourth axis from
    // the end, so every batch entry uses the same 64 values.
    return shape.rank() >= fromEnd
               ? static_cast<uint32_t>(shape.pitch(-static_cast<int32_t>(fromEnd)))
               : 0;
}

int32_t sizeFromEnd(const Shape& shape, uint32_t fromEnd) {
    // A missing axis counts as size 1, which together with its pitch of 0 describes a single value
    // repeated along it.
    return shape.rank() >= fromEnd ? static_cast<int32_t>(shape.dim(-static_cast<int32_t>(fromEnd)))
                                   : 1;
}

}  // namespace

void ActivationPRelu::prepare() {
    const std::shared_ptr<ConstTensor> tensor = slope ? slope() : nullptr;
    if (!tensor) {
        throw util::exceptions::NodraInternalLogicError("PRelu: the slope blob no longer exists.");
    }
    const Shape& shape = tensor->getShape();
    // A slope of no element has nothing to broadcast over a non-empty input (a layer
    // whose output is empty is not run at all).
    if (shape.elementCount() == 0 || !tensor->getData()) {
        throw util::exceptions::NodraInternalLogicError("PRelu: the slope holds no value.");
    }
    // The fields are written only after both checks, so a throw above leaves the values of the
    // previous prepare() in place.
    slopeData = tensor->getDataAs<float>();
    // Axes are counted from the end, which lines a shorter shape up with the right side of N, C,
    // H, W. Shape {64, 1, 1} gives pitchN 0, slopeBatch 1, slopeChannels 64, slopeHeight 1 and
    // slopeWidth 1.
    pitchN = pitchFromEnd(shape, 4);
    pitchC = pitchFromEnd(shape, 3);
    pitchH = pitchFromEnd(shape, 2);
    pitchW = pitchFromEnd(shape, 1);
    slopeHeight = sizeFromEnd(shape, 2);
    slopeWidth = sizeFromEnd(shape, 1);
    slopeBatch = sizeFromEnd(shape, 4);
    slopeChannels = sizeFromEnd(shape, 3);
}

}  // namespace nodra::core::simd
