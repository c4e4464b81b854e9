// 256-bit kernels of the reduce family (AVX2 with FMA).
//
// Contiguous layout: one output at a time, eight interleaved partial results
// across each row (lane i takes the row's elements i, i + 8, ...), the last 1..7
// elements of a row as one masked block whose empty lanes hold the identity; the
// lanes are combined at the end in a fixed tree. Strided layout: up to eight
// neighbouring outputs at a time, one per lane, each combining its elements in
// order; short groups use masked loads and stores, so nothing outside the group's
// outputs is read or written.
//
// MIN and MAX start from +-infinity and remember NaN elements apart, so a NaN
// anywhere makes the result NaN. LOGSUMEXP takes the maximum m first and sums
// exp(x - m), so large elements stay finite; the result is m + log(sum).
#include <immintrin.h>
#include <math.h>

#include <cstdint>

#include "core/simd/reduce_kernels.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::ReduceCore::ReduceCoreAVX2 {
namespace {

inline __m256i laneMask(uint32_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline __m256 infinities() { return _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000)); }
inline __m256 negativeInfinities() {
    return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0xFF800000u)));
}
inline __m256 quietNaNs() { return _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)); }

inline float quietNaN() { return __builtin_nanf(""); }

// s_i = a_{i+4} + a_i, then (s0 + s1) + (s2 + s3).
inline float sumTree(__m256 a) {
    const __m128 s = _mm_add_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    const __m128 t = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
}

// m_i = max(a_i, a_{i+4}), w = (max(m0, m2), max(m1, m3)), then max(w0, w1).
inline float maxTree(__m256 a) {
    const __m128 m = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 w = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
}

inline float minTree(__m256 a) {
    const __m128 m = _mm_min_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 w = _mm_min_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_min_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
}

// p_i = a_{i+4} * a_i, then ((p0 * p1) * p2) * p3.
inline float productOrder(__m256 a) {
    const __m128 p = _mm_mul_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    __m128 r = _mm_mul_ss(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1)));
    r = _mm_mul_ss(r, _mm_movehl_ps(p, p));
    return _mm_cvtss_f32(_mm_mul_ss(r, _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3))));
}

inline float scalarSqrt(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }

// The natural logarithm of eight sums: the vector approximation where the sum is
// a normal finite number, the C library's logf for zero, negative, subnormal,
// infinite and NaN sums (so they give -inf, NaN, the true value, +inf and NaN).
inline __m256 logOfSums(__m256 v) {
    __m256 result = avx2::vectorLog(v);
    const __m256 normal = _mm256_and_ps(
        _mm256_cmp_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x00800000)), _CMP_GE_OQ),
        _mm256_cmp_ps(v, infinities(), _CMP_LT_OQ));
    const int special = ~_mm256_movemask_ps(normal) & 0xFF;
    if (special != 0) {
        alignas(32) float sums[8];
        alignas(32) float logs[8];
        _mm256_store_ps(sums, v);
        _mm256_store_ps(logs, result);
        for (int i = 0; i < 8; ++i) {
            if ((special >> i) & 1) logs[i] = logf(sums[i]);
        }
        result = _mm256_load_ps(logs);
    }
    return result;
}

// Accumulators. add() takes a full vector; addTail() a masked load whose empty
// lanes (lanes off in `on`) read 0. contiguousResult() combines the lanes and
// applies the final step; stridedResult() applies the final step lane by lane.

struct SumAcc {
    __m256 acc = _mm256_setzero_ps();
    void add(__m256 x) { acc = _mm256_add_ps(acc, x); }
    void addTail(__m256 x, __m256 /*on*/) { add(x); }
    float contiguousResult(const ReducePlan&) const { return sumTree(acc); }
    __m256 stridedResult(const ReducePlan&) const { return acc; }
};

struct MeanAcc : SumAcc {
    float contiguousResult(const ReducePlan& plan) const {
        return sumTree(acc) / static_cast<float>(plan.reducedCount);
    }
    __m256 stridedResult(const ReducePlan& plan) const {
        return _mm256_mul_ps(acc, _mm256_set1_ps(1.0f / static_cast<float>(plan.reducedCount)));
    }
};

struct L1Acc : SumAcc {
    void add(__m256 x) { acc = _mm256_add_ps(acc, _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x)); }
    void addTail(__m256 x, __m256 /*on*/) { add(x); }
};

struct SumSqAcc : SumAcc {
    void add(__m256 x) { acc = _mm256_fmadd_ps(x, x, acc); }
    void addTail(__m256 x, __m256 /*on*/) { add(x); }
};

struct L2Acc : SumSqAcc {
    float contiguousResult(const ReducePlan&) const { return scalarSqrt(sumTree(acc)); }
    __m256 stridedResult(const ReducePlan&) const { return _mm256_sqrt_ps(acc); }
};

struct LogSumAcc : SumAcc {
    float contiguousResult(const ReducePlan&) const { return logf(sumTree(acc)); }
    __m256 stridedResult(const ReducePlan&) const { return logOfSums(acc); }
};

struct ProdAcc {
    __m256 acc = _mm256_set1_ps(1.0f);
    void add(__m256 x) { acc = _mm256_mul_ps(acc, x); }
    void addTail(__m256 x, __m256 on) { add(_mm256_blendv_ps(_mm256_set1_ps(1.0f), x, on)); }
    float contiguousResult(const ReducePlan&) const { return productOrder(acc); }
    __m256 stridedResult(const ReducePlan&) const { return acc; }
};

struct MaxAcc {
    __m256 acc = negativeInfinities();
    __m256 nan = _mm256_setzero_ps();
    void add(__m256 x) {
        acc = _mm256_max_ps(acc, x);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    }
    void addTail(__m256 x, __m256 on) { add(_mm256_blendv_ps(negativeInfinities(), x, on)); }
    bool anyNaN() const { return _mm256_movemask_ps(nan) != 0; }
    float contiguousResult(const ReducePlan&) const { return anyNaN() ? quietNaN() : maxTree(acc); }
    __m256 stridedResult(const ReducePlan&) const {
        return _mm256_blendv_ps(acc, quietNaNs(), nan);
    }
};

struct MinAcc {
    __m256 acc = infinities();
    __m256 nan = _mm256_setzero_ps();
    void add(__m256 x) {
        acc = _mm256_min_ps(acc, x);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    }
    void addTail(__m256 x, __m256 on) { add(_mm256_blendv_ps(infinities(), x, on)); }
    float contiguousResult(const ReducePlan&) const {
        return _mm256_movemask_ps(nan) != 0 ? quietNaN() : minTree(acc);
    }
    __m256 stridedResult(const ReducePlan&) const {
        return _mm256_blendv_ps(acc, quietNaNs(), nan);
    }
};

// Sum of exp(x - m) for a maximum m (one per lane).
struct SumExpAcc {
    __m256 m;
    __m256 acc = _mm256_setzero_ps();
    explicit SumExpAcc(__m256 maximum) : m(maximum) {}
    void add(__m256 x) { acc = _mm256_add_ps(acc, avx2::vectorExp(_mm256_sub_ps(x, m))); }
    void addTail(__m256 x, __m256 on) {
        acc = _mm256_add_ps(acc, _mm256_and_ps(avx2::vectorExp(_mm256_sub_ps(x, m)), on));
    }
};

// Walks the rows of output c in the contiguous layout: full blocks of eight, then
// the masked tail.
template <typename Acc>
inline void addContiguousRows(const ReducePlan& plan, const float* base, uint32_t full,
                              uint32_t tail, __m256i tailMask, Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* row = base + rowOffset(plan, j);
        for (uint32_t k = 0; k < full; k += 8) acc.add(_mm256_loadu_ps(row + k));
        if (tail != 0) {
            acc.addTail(_mm256_maskload_ps(row + full, tailMask), _mm256_castsi256_ps(tailMask));
        }
    }
}

// Walks the rows of a group of outputs in the strided layout; lane i follows
// output c + i. `lanes` is 8 or the group's mask.
template <typename Acc>
inline void addStridedRows(const ReducePlan& plan, const float* base, bool whole,
                           __m256i lanes, Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* p = base + rowOffset(plan, j);
        if (whole) {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) acc.add(_mm256_loadu_ps(p));
        } else {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) {
                acc.add(_mm256_maskload_ps(p, lanes));
            }
        }
    }
}

template <typename Acc>
void contiguousKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    const uint32_t full = plan.extent & ~7u;
    const uint32_t tail = plan.extent - full;
    const __m256i tailMask = laneMask(tail);
    for (int32_t c = begin; c < end; ++c) {
        Acc acc;
        addContiguousRows(plan, plan.input + keptOffset(plan, static_cast<uint32_t>(c)), full,
                          tail, tailMask, acc);
        plan.output[c] = acc.contiguousResult(plan);
    }
}

// The outputs c .. c + L - 1 of a group share everything but the kept axes after
// the last reduced one, whose s outputs are neighbours in memory; a group never
// crosses a run of s outputs.
inline uint32_t groupLength(const ReducePlan& plan, int32_t c, int32_t end) {
    uint32_t length = plan.step - static_cast<uint32_t>(c) % plan.step;
    if (length > 8) length = 8;
    const uint32_t left = static_cast<uint32_t>(end - c);
    return length < left ? length : left;
}

inline void storeGroup(float* out, uint32_t length, __m256i lanes, __m256 values) {
    if (length == 8) {
        _mm256_storeu_ps(out, values);
    } else {
        _mm256_maskstore_ps(out, lanes, values);
    }
}

template <typename Acc>
void stridedKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    for (int32_t c = begin; c < end;) {
        const uint32_t length = groupLength(plan, c, end);
        const __m256i lanes = laneMask(length);
        Acc acc;
        addStridedRows(plan, plan.input + keptOffset(plan, static_cast<uint32_t>(c)), length == 8,
                       lanes, acc);
        storeGroup(plan.output + c, length, lanes, acc.stridedResult(plan));
        c += static_cast<int32_t>(length);
    }
}

void logSumExpContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    const uint32_t full = plan.extent & ~7u;
    const uint32_t tail = plan.extent - full;
    const __m256i tailMask = laneMask(tail);
    for (int32_t c = begin; c < end; ++c) {
        const float* base = plan.input + keptOffset(plan, static_cast<uint32_t>(c));
        MaxAcc maximum;
        addContiguousRows(plan, base, full, tail, tailMask, maximum);
        if (maximum.anyNaN()) {
            plan.output[c] = quietNaN();
            continue;
        }
        const float m = maxTree(maximum.acc);
        // All -inf gives -inf (the log of an empty sum), a +inf element +inf.
        if (m == __builtin_inff() || m == -__builtin_inff()) {
            plan.output[c] = m;
            continue;
        }
        SumExpAcc sum(_mm256_set1_ps(m));
        addContiguousRows(plan, base, full, tail, tailMask, sum);
        plan.output[c] = m + logf(sumTree(sum.acc));
    }
}

void logSumExpStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    for (int32_t c = begin; c < end;) {
        const uint32_t length = groupLength(plan, c, end);
        const __m256i lanes = laneMask(length);
        const float* base = plan.input + keptOffset(plan, static_cast<uint32_t>(c));
        MaxAcc maximum;
        addStridedRows(plan, base, length == 8, lanes, maximum);
        SumExpAcc sum(maximum.acc);
        addStridedRows(plan, base, length == 8, lanes, sum);
        // Every lane with a finite maximum has a sum of at least 1 (its maximum
        // contributes exp(0)); lanes with an infinite maximum give that maximum.
        __m256 result = _mm256_add_ps(maximum.acc, avx2::vectorLog(sum.acc));
        const __m256 infinite = _mm256_cmp_ps(
            _mm256_andnot_ps(_mm256_set1_ps(-0.0f), maximum.acc), infinities(), _CMP_EQ_OQ);
        result = _mm256_blendv_ps(result, maximum.acc, infinite);
        result = _mm256_blendv_ps(result, quietNaNs(), maximum.nan);
        storeGroup(plan.output + c, length, lanes, result);
        c += static_cast<int32_t>(length);
    }
}

}  // namespace

#define NODRA_REDUCE_AVX2_TAG(Tag, Acc)                                                   \
    void Tag::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {     \
        contiguousKernel<Acc>(plan, begin, end);                                          \
    }                                                                                     \
    void Tag::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {        \
        stridedKernel<Acc>(plan, begin, end);                                             \
    }

NODRA_REDUCE_AVX2_TAG(MIN, MinAcc)
NODRA_REDUCE_AVX2_TAG(MAX, MaxAcc)
NODRA_REDUCE_AVX2_TAG(MEAN, MeanAcc)
NODRA_REDUCE_AVX2_TAG(PROD, ProdAcc)
NODRA_REDUCE_AVX2_TAG(SUM, SumAcc)
NODRA_REDUCE_AVX2_TAG(SUMSQ, SumSqAcc)
NODRA_REDUCE_AVX2_TAG(L1, L1Acc)
NODRA_REDUCE_AVX2_TAG(L2, L2Acc)
NODRA_REDUCE_AVX2_TAG(LOGSUM, LogSumAcc)

#undef NODRA_REDUCE_AVX2_TAG

void LOGSUMEXP::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpContiguous(plan, begin, end);
}

void LOGSUMEXP::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpStrided(plan, begin, end);
}

}  // namespace nodra::core::simd::ReduceCore::ReduceCoreAVX2
