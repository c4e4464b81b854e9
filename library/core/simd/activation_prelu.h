// Positional activations: kernels whose result depends on the element's position
// (n, c, y, x) as well as its value. PRelu multiplies negative values by a slope
// tensor that broadcasts onto the data: y = x < 0 ? x * slope(n, c, y, x) : x.
//
// Callers hand over count blocks of consecutive channels c, c+1, ... of batch n,
// back to back, in one of eight layouts (floats per block):
//   applyTile2x4 (8), applyTile2x8 (16), applyTile4x8 (32): row-major tiles whose
//     top-left element is at (y, x); applyRow8 (8): one row of 8 from (y, x);
//   applyTwoTiles2x2 (8): two rows of four floats, two of tile A at (yA, xA), then
//     two of tile B at (yB, xB);
//   applySpan16, applySpan8, applySpan4: consecutive positions of the row-major
//     plane of the given width, from (y, x) along the row and on into the next rows.
// Only positions inside the slope's extent are computed (the rest is overhang of
// the caller's tile past the right or bottom edge of the data, which callers
// discard): the portable level leaves overhang alone, the vector levels may write
// it. Zeros: the SSE2 level gives v * slope for every v that is not positive, so
// -0 and 0 take the product's sign and NaN stays NaN; AVX2 and NOSIMD keep 0, -0
// and NaN.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/tensor_source.h"
#include "core/simd/activation.h"
#include "core/simd/activation_kernels.h"
#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

class ActivationWithPos : public Activation {
public:
    void finish() override {}

    virtual void applyTile2x4(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                              int32_t x) const = 0;
    virtual void applyTile2x8(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                              int32_t x) const = 0;
    virtual void applyTwoTiles2x2(float* data, int32_t count, int32_t n, int32_t c, int32_t yA,
                                  int32_t xA, int32_t yB, int32_t xB) const = 0;
    virtual void applyRow8(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                           int32_t x) const = 0;
    virtual void applyTile4x8(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                              int32_t x) const = 0;
    virtual void applySpan16(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                             int32_t x, int32_t width) const = 0;
    virtual void applySpan8(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                            int32_t x, int32_t width) const = 0;
    virtual void applySpan4(float* data, int32_t count, int32_t n, int32_t c, int32_t y,
                            int32_t x, int32_t width) const = 0;
};

class ActivationPRelu;

// A PRelu kernel at one instruction-set level for the element type (float32 only;
// empty for every other type).
using PReluFactory = std::shared_ptr<ActivationPRelu> (*)(int32_t datatype);

class ActivationPRelu : public ActivationWithPos {
public:
    // The kernel of the first admitted level of kernelTable() that takes the type, with
    // the slope; empty for a type no level takes.
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              TensorSource slope);
    // The levels, best first: AVX2, SSE2, portable.
    static const KernelTable<PReluFactory>& kernelTable();

    // Captures the slope's data and layout from its source (float32): pitches and
    // extents of its last four axes; missing axes count as size 1. Errors of the
    // read pass unchanged and leave the previous layout in place; a slope whose data
    // no longer exists raises NodraInternalLogicError. Until the first prepare
    // every positional operation does nothing.
    void prepare() override;

    TensorSource slope;
    const float* slopeData = nullptr;
    uint32_t pitchN = 0;
    uint32_t pitchC = 0;
    uint32_t pitchH = 0;
    uint32_t pitchW = 0;
    int32_t slopeHeight = 0;
    int32_t slopeWidth = 0;
    // Sizes of the slope's batch and channel axes: blocks past them are left alone
    // instead of reading past the slope.
    int32_t slopeBatch = 0;
    int32_t slopeChannels = 0;

protected:
    PReluLayout layout() const {
        return {slopeData, pitchN,      pitchC,     pitchH,       pitchW,
                slopeHeight, slopeWidth, slopeBatch, slopeChannels};
    }
};

// Joins an operation class to the positional kernels of one level.
template <typename Operation, typename T, int32_t kDatatype>
class ActivationWithPosImpl : public Operation {
public:
    int32_t getDatatype() const override { return kDatatype; }

    void applyTile2x4(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                      int32_t x) const override {
        applyTile2x4Kernel(data, count, n, c, y, x);
    }
    void applyTile2x8(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                      int32_t x) const override {
        applyTile2x8Kernel(data, count, n, c, y, x);
    }
    void applyTwoTiles2x2(T* data, int32_t count, int32_t n, int32_t c, int32_t yA, int32_t xA,
                          int32_t yB, int32_t xB) const override {
        applyTwoTiles2x2Kernel(data, count, n, c, yA, xA, yB, xB);
    }
    void applyRow8(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                   int32_t x) const override {
        applyRow8Kernel(data, count, n, c, y, x);
    }
    void applyTile4x8(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                      int32_t x) const override {
        applyTile4x8Kernel(data, count, n, c, y, x);
    }
    void applySpan16(T* data, int32_t count, int32_t n, int32_t c, int32_t y, int32_t x,
                     int32_t width) const override {
        applySpan16Kernel(data, count, n, c, y, x, width);
    }
    void applySpan8(T* data, int32_t count, int32_t n, int32_t c, int32_t y, int32_t x,
                    int32_t width) const override {
        applySpan8Kernel(data, count, n, c, y, x, width);
    }
    void applySpan4(T* data, int32_t count, int32_t n, int32_t c, int32_t y, int32_t x,
                    int32_t width) const override {
        applySpan4Kernel(data, count, n, c, y, x, width);
    }

    virtual void applyTile2x4Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                    int32_t x) const = 0;
    virtual void applyTile2x8Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                    int32_t x) const = 0;
    virtual void applyTwoTiles2x2Kernel(T* data, int32_t count, int32_t n, int32_t c,
                                        int32_t yA, int32_t xA, int32_t yB,
                                        int32_t xB) const = 0;
    virtual void applyRow8Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                 int32_t x) const = 0;
    virtual void applyTile4x8Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                    int32_t x) const = 0;
    virtual void applySpan16Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                   int32_t x, int32_t width) const = 0;
    virtual void applySpan8Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                  int32_t x, int32_t width) const = 0;
    virtual void applySpan4Kernel(T* data, int32_t count, int32_t n, int32_t c, int32_t y,
                                  int32_t x, int32_t width) const = 0;
};

}  // namespace nodra::core::simd
