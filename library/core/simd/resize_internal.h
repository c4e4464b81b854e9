// Inside the resize kernels: table entries, the coordinate tables, the kernel
// state shared by the cores, and the row routines each core provides (the vector
// cores in resize_avx2.cpp and resize_sse2.cpp with their loops in resize_body.h,
// the portable one in resize_nosimd.cpp). Included by the resize sources, their
// tests and their benchmark only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/shape.h"
#include "core/simd/job.h"
#include "core/simd/resize.h"

namespace nodra::core::simd {

// One output position on one axis: the value is next + (cur - next) * weight,
// cur being the input at index and next the input at index + 1. A weight of
// exactly 1.0 copies cur and index + 1 is never read; any other weight implies
// index + 1 lies inside the input.
struct InterpEntry {
    uint32_t index = 0;
    float weight = 1.0f;
};

// The same in crop mode, with the flag of a source coordinate before 0 or past
// the last input position (those outputs take the extrapolation value).
struct CropInterpEntry {
    uint32_t index = 0;
    float weight = 1.0f;
    bool outside = false;
};

// Row routines of one core. A strip is four rows of `padded` floats (a multiple
// of 4), row k at k * padded; quads are `padded` groups of four floats, quad c
// holding column c of strip rows 0 to 3. Both live in a 64-byte aligned block.
//
// verticalRow: dst[c] = next[c] + (cur[c] - next[c]) * weight for c < count;
//   reads exactly count floats of cur and next, writes dst[0 .. count).
// interleaveStrip: quads[4c + k] = strip[k * padded + c] for c < padded, k < 4.
// horizontalRows: for output columns x in [begin, end), with f = columns[x], the
//   four lanes quad f.index (weight exactly 1.0) or quad (f.index + 1) +
//   (quad f.index - quad (f.index + 1)) * f.weight; lane k goes to
//   out[k * outStride + x] for k < rows (1 to 4). Nothing else is written.
// duplicateWords: dst[2i] = dst[2i + 1] = src[i] for i < count, words unchanged.
#define NODRA_RESIZE_CORE_ROUTINES                                                             \
    void verticalRow(float* dst, const float* cur, const float* next, float weight,          \
                     size_t count);                                                            \
    void interleaveStrip(float* quads, const float* strip, size_t padded);                     \
    void horizontalRows(float* out, size_t outStride, size_t rows, const float* quads,          \
                        const InterpEntry* columns, size_t begin, size_t end);                 \
    void duplicateWords(uint32_t* dst, const uint32_t* src, size_t count);

namespace resize_nosimd {
NODRA_RESIZE_CORE_ROUTINES
}
namespace resize_sse2 {
NODRA_RESIZE_CORE_ROUTINES
}
namespace resize_avx2 {
NODRA_RESIZE_CORE_ROUTINES
}

#undef NODRA_RESIZE_CORE_ROUTINES

namespace resize {

// How an output row of the nearest kernel is made from its input row.
enum class ColumnPattern {
    Gather,       // element x = input[table[x]]
    Duplicate,    // a0 a0 a1 a1 ... a(n-1) a(n-1)
    ShiftedUp,    // a0 a1 a1 a2 a2 ... a(n-1) a(n-1) a(n-1)
    ShiftedDown,  // a0 a0 a0 a1 a1 ... a(n-2) a(n-2) a(n-1)
};

// The source coordinate of output index o on one axis for a coordinate mode
// 0 to 5. inverseScale is 1 / scale in double precision; the crop bounds are
// used by mode 5 only. Products of sizes are formed in 64 bits.
float sourceCoordinate(int32_t coordinateMode, uint32_t o, uint32_t nOut, uint32_t nIn,
                       float scale, double inverseScale, float roiStart, float roiEnd);

// nOut entries of the linear table: the identity when scale is exactly 1.0,
// else index = floor(x) kept in [0, nIn - 1] (NaN gives 0), weight = 1 - (x -
// index) when 0 <= x < nIn - 1 and index + 1 < nIn, else 1.0; outside when x < 0
// or x > nIn - 1. With nIn = 0 every entry is {0, 1.0, outside}.
void buildLinearTable(std::vector<CropInterpEntry>& table, int32_t coordinateMode,
                      uint32_t nOut, uint32_t nIn, float scale, float roiStart, float roiEnd);

// nOut input indices of the nearest table, rounded as the layer rounds for the
// nearest mode (any other mode: o / 2) and kept in [0, nIn - 1]; the identity
// (kept in range) when scale is exactly 1.0.
void buildNearestTable(std::vector<uint32_t>& table, int32_t coordinateMode,
                       int32_t nearestMode, uint32_t nOut, uint32_t nIn, float scale);

// The copy pattern a nearest table follows when nOut = 2 nIn, else Gather.
ColumnPattern classifyColumns(const std::vector<uint32_t>& table, uint32_t nIn);

// The state every core shares; run and the job bodies are per core.
class Resize2D : public Resize {
public:
    // The family's levels, best first: AVX2, SSE2, NOSIMD. Each factory builds its
    // level's kernel for the settings (whether the processor admits the level or
    // not); the cubic coefficient and the exclude-outside flag are not used.
    using Factory = std::shared_ptr<Resize> (*)(KernelContext instance, int32_t mode,
                                                int32_t nearestMode, int32_t coordinateMode,
                                                float cubicCoefficient, bool excludeOutside,
                                                float extrapolationValue,
                                                const std::vector<float>& scales,
                                                const std::vector<float>& roiStart,
                                                const std::vector<float>& roiEnd);
    static const KernelTable<Factory>& kernelTable();

    // Sets the parameters of a fresh kernel (the per-core creators' step).
    void store(KernelContext instance, int32_t mode, int32_t nearestMode,
               int32_t coordinateMode, float extrapolationValue, const std::vector<float>& scales,
               const std::vector<float>& roiStart, const std::vector<float>& roiEnd);

    // What the last preparation built (for inspection).
    const std::vector<InterpEntry>& columnTable() const { return tables_[0]; }
    const std::vector<InterpEntry>& rowTable() const { return tables_[1]; }
    const std::vector<uint32_t>& nearestColumnTable() const { return nearestTables_[0]; }
    const std::vector<uint32_t>& nearestRowTable() const { return nearestTables_[1]; }
    ColumnPattern columnPattern() const { return columnPattern_; }
    int32_t columnBegin() const { return columnBegin_; }
    int32_t columnEnd() const { return columnEnd_; }
    int32_t rowBegin() const { return rowBegin_; }
    int32_t rowEnd() const { return rowEnd_; }
    int32_t jobCount() const { return jobs_.count(); }

protected:
    // Checks the shapes of the run and rebuilds tables, crop ranges and jobs when
    // a shape differs from the last successful preparation.
    void prepare();

    KernelContext instance_;
    core::Tensor* output_ = nullptr;
    const core::ConstTensor* input_ = nullptr;
    Shape outputShape_;
    Shape inputShape_;
    bool prepared_ = false;
    int32_t mode_ = 0;
    int32_t nearestMode_ = 0;
    int32_t coordinateMode_ = 0;
    float extrapolationValue_ = 0.0f;
    std::vector<float> scales_;
    std::vector<float> roiStart_;
    std::vector<float> roiEnd_;
    // Sizes of the two inner axes and the plane count of the last preparation.
    uint32_t inWidth_ = 0;
    uint32_t inHeight_ = 0;
    uint32_t outWidth_ = 0;
    uint32_t outHeight_ = 0;
    int32_t planes_ = 0;
    // Floats of one strip (four rows of the input width raised to a multiple of 4);
    // the job's work block holds the strip and then as many floats of quads.
    size_t stripFloats_ = 0;
    std::vector<InterpEntry> tables_[2];
    std::vector<uint32_t> nearestTables_[2];
    ColumnPattern columnPattern_ = ColumnPattern::Gather;
    int32_t columnBegin_ = 0;
    int32_t columnEnd_ = 0;
    int32_t rowBegin_ = 0;
    int32_t rowEnd_ = 0;
    Job jobs_;
};

}  // namespace resize
}  // namespace nodra::core::simd
