// Two-dimensional Pack8 block loops with two 4-float vectors per block (lanes 0..3
// and 4..7). On column borders each lane's element is read only when its validity
// byte is 1 and takes the kind's neutral value otherwise; partial blocks are stored
// lane by lane. Squares are multiplied, then added (no fused multiply-add).
#include <emmintrin.h>

#include <cstdint>

#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_2d_pack8_walk.h"
#include "core/simd/pooling_partial.h"

namespace nodra::core::simd::sse2 {

namespace {

constexpr float kLowest = -3.40282347e38f;

struct V8 {
    __m128 lo;
    __m128 hi;
};

inline __m128 absPs(__m128 v) {
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// Address arithmetic for positions that may lie before the row (column borders):
// done on integers; only the lanes whose validity byte is set are dereferenced.
inline const float* at(const float* base, int64_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uintptr_t>(offset) * sizeof(float));
}

// Kind rules, as in the 8-lane loops; cols combines two columns.
struct MaxKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static float neutralS() { return kLowest; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_max_ps(a, v); }
    static __m128 firstRow(__m128 v) { return v; }
    static __m128 nextRow(__m128 c, __m128 v) { return _mm_max_ps(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) {
        return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(c), _mm_set_ss(v)));
    }
    static __m128 cols(__m128 even, __m128 odd) { return _mm_max_ps(odd, even); }
};

struct AverageKind {
    static constexpr bool kAverage = true;
    static constexpr bool kRoot = false;
    static float neutralS() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, v); }
    static __m128 firstRow(__m128 v) { return v; }
    static __m128 nextRow(__m128 c, __m128 v) { return _mm_add_ps(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) { return c + v; }
    static __m128 cols(__m128 even, __m128 odd) { return _mm_add_ps(even, odd); }
};

struct AbsSumKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static float neutralS() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, absPs(v)); }
    static __m128 firstRow(__m128 v) { return absPs(v); }
    static __m128 nextRow(__m128 c, __m128 v) { return _mm_add_ps(c, absPs(v)); }
    static float firstRowS(float v) { return __builtin_fabsf(v); }
    static float nextRowS(float c, float v) { return c + __builtin_fabsf(v); }
    static __m128 cols(__m128 even, __m128 odd) { return _mm_add_ps(even, odd); }
};

struct RootSumSquaresKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = true;
    static float neutralS() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, _mm_mul_ps(v, v)); }
    static __m128 firstRow(__m128 v) { return _mm_mul_ps(v, v); }
    static __m128 nextRow(__m128 c, __m128 v) { return _mm_add_ps(c, _mm_mul_ps(v, v)); }
    static float firstRowS(float v) { return v * v; }
    static float nextRowS(float c, float v) { return c + v * v; }
    static __m128 cols(__m128 even, __m128 odd) { return _mm_add_ps(even, odd); }
};

template <typename Kind>
inline void finishAndStore(const Pack8Block& b, V8 r, V8 factor) {
    if (Kind::kAverage) {
        r.lo = _mm_mul_ps(r.lo, factor.lo);
        r.hi = _mm_mul_ps(r.hi, factor.hi);
    }
    if (Kind::kRoot) {
        r.lo = _mm_sqrt_ps(r.lo);
        r.hi = _mm_sqrt_ps(r.hi);
    }
    if (b.validLanes >= 8) {
        _mm_storeu_ps(b.out, r.lo);
        _mm_storeu_ps(b.out + 4, r.hi);
    } else {
        storePartialFloat8(b.out, r.lo, r.hi, b.validLanes);
    }
}

template <typename Kind>
inline V8 tableFactor(const Pack8Block& b) {
    if (!Kind::kAverage) return {_mm_setzero_ps(), _mm_setzero_ps()};
    return {_mm_loadu_ps(b.factors), _mm_loadu_ps(b.factors + 4)};
}

inline V8 constantFactor(float f) { return {_mm_set1_ps(f), _mm_set1_ps(f)}; }

// Unit strides, any window: the window rows are clipped to the input first.
template <typename Kind>
void blockUnitStride(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid) {
    int64_t first = 0;
    int64_t last = 0;
    clipWindowRows(p, b.rowStart, first, last);
    const float fill = Kind::neutralS();
    V8 acc = {_mm_set1_ps(fill), _mm_set1_ps(fill)};
    if (b.colsPartial) {
        for (int64_t r = first; r < last; ++r) {
            const int64_t rowOffset = r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                const uint8_t* mask = valid + b.validIndex + k;
                const float* src = at(b.plane, rowOffset + k);
                acc.lo = Kind::acc(acc.lo, loadMaskedFloat4(src, mask, fill));
                acc.hi = Kind::acc(acc.hi, loadMaskedFloat4(at(src, 4), mask + 4, fill));
            }
        }
    } else {
        for (int64_t r = first; r < last; ++r) {
            const float* row = b.plane + r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                acc.lo = Kind::acc(acc.lo, _mm_loadu_ps(row + k));
                acc.hi = Kind::acc(acc.hi, _mm_loadu_ps(row + k + 4));
            }
        }
    }
    finishAndStore<Kind>(b, acc, tableFactor<Kind>(b));
}

// Columns 0..15 of window row r of the block, four per vector.
template <typename Kind>
inline void loadRow16(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid,
                      int64_t r, __m128 (&v)[4]) {
    const float fill = Kind::neutralS();
    if (r < 0 || r >= p.inputHeight) {
        v[0] = v[1] = v[2] = v[3] = _mm_set1_ps(fill);
    } else if (b.colsPartial) {
        const int64_t rowOffset = r * p.inputWidth + b.colStart;
        for (int i = 0; i < 4; ++i) {
            v[i] = loadMaskedFloat4(at(b.plane, rowOffset + 4 * i), valid + b.validIndex + 4 * i,
                                    fill);
        }
    } else {
        const float* row = b.plane + r * p.inputWidth + b.colStart;
        for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_ps(row + 4 * i);
    }
}

template <typename Kind>
inline float loadColumn16(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid,
                          int64_t r) {
    if (r < 0 || r >= p.inputHeight) return Kind::neutralS();
    if (b.colsPartial && valid[b.validIndex + 16] == 0) return Kind::neutralS();
    return b.plane[r * p.inputWidth + b.colStart + 16];
}

// Per-column combination of the window rows: c[i] = rows combined for columns 4i..4i+3.
template <typename Kind, int Rows>
inline void combineRows(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid,
                        __m128 (&c)[4]) {
    __m128 v[4];
    loadRow16<Kind>(p, b, valid, b.rowStart, v);
    for (int i = 0; i < 4; ++i) c[i] = Kind::firstRow(v[i]);
    for (int row = 1; row < Rows; ++row) {
        loadRow16<Kind>(p, b, valid, b.rowStart + row, v);
        for (int i = 0; i < 4; ++i) c[i] = Kind::nextRow(c[i], v[i]);
    }
}

inline __m128 even4(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
inline __m128 odd4(__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
// Lanes 1..3 of a, then lane 0 of b.
inline __m128 shiftIn(__m128 a, __m128 b) {
    const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 2, 1));
}

// 2 x 2 window, both strides 2.
template <typename Kind>
void blockWindow2(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid) {
    __m128 c[4];
    combineRows<Kind, 2>(p, b, valid, c);
    const V8 r = {Kind::cols(even4(c[0], c[1]), odd4(c[0], c[1])),
                  Kind::cols(even4(c[2], c[3]), odd4(c[2], c[3]))};
    const bool interior = !b.colsPartial && !b.rowsPartial;
    finishAndStore<Kind>(b, r, interior ? constantFactor(0.25f) : tableFactor<Kind>(b));
}

// 3 x 3 window, both strides 2: lane i covers columns 2i .. 2i + 2 of 17.
template <typename Kind>
void blockWindow3(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid) {
    __m128 c[4];
    combineRows<Kind, 3>(p, b, valid, c);
    const float last = Kind::nextRowS(
        Kind::nextRowS(Kind::firstRowS(loadColumn16<Kind>(p, b, valid, b.rowStart)),
                       loadColumn16<Kind>(p, b, valid, b.rowStart + 1)),
        loadColumn16<Kind>(p, b, valid, b.rowStart + 2));
    const __m128 evenLo = even4(c[0], c[1]);
    const __m128 evenHi = even4(c[2], c[3]);
    const V8 r = {
        Kind::cols(Kind::cols(evenLo, odd4(c[0], c[1])), shiftIn(evenLo, evenHi)),
        Kind::cols(Kind::cols(evenHi, odd4(c[2], c[3])), shiftIn(evenHi, _mm_set1_ps(last)))};
    const bool interior = !b.colsPartial && !b.rowsPartial;
    finishAndStore<Kind>(b, r, interior ? constantFactor(1.0f / 9.0f) : tableFactor<Kind>(b));
}

template <typename Kind>
void rangeOfKind(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    const auto* valid = static_cast<const uint8_t*>(p.columnValid);
    switch (p.windowCase) {
        case 1:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockUnitStride<Kind>(p, b, valid); });
            break;
        case 2:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockWindow2<Kind>(p, b, valid); });
            break;
        case 3:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockWindow3<Kind>(p, b, valid); });
            break;
        default:
            break;
    }
}

}  // namespace

void pool2DPack8Range(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    switch (plan.kind) {
        case 0: rangeOfKind<MaxKind>(plan, begin, end); break;
        case 1: rangeOfKind<AverageKind>(plan, begin, end); break;
        case 2: rangeOfKind<AbsSumKind>(plan, begin, end); break;
        case 3: rangeOfKind<RootSumSquaresKind>(plan, begin, end); break;
        default: break;
    }
}

}  // namespace nodra::core::simd::sse2
