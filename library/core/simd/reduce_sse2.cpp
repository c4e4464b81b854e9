// 128-bit kernels of the reduce family (SSE2, no fused multiply-add).
//
// Contiguous layout: one output at a time, four interleaved partial results
// across each row (lane q takes the row's elements q, q + 4, ...), the last 1..3
// elements of a row loaded with loadPartialFloat4 and the operation's identity in
// the other lanes; the lanes are combined at the end in a fixed order. Strided
// layout: up to four neighbouring outputs at a time, one per lane, each combining
// its elements in order; short groups load and write only their own lanes.
//
// MIN and MAX start from +-infinity and remember NaN elements apart, so a NaN
// anywhere makes the result NaN. LOGSUMEXP takes the maximum m first and sums
// exp(x - m), so large elements stay finite; the result is m + log(sum).
#include <emmintrin.h>
#include <math.h>

#include <cstdint>

#include "core/simd/load_partial.h"
#include "core/simd/reduce_kernels.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::ReduceCore::ReduceCoreSSE2 {
namespace {

inline __m128 select(__m128 mask, __m128 ifSet, __m128 ifClear) {
    return _mm_or_ps(_mm_and_ps(mask, ifSet), _mm_andnot_ps(mask, ifClear));
}

inline __m128 laneMask(uint32_t n) {
    return _mm_castsi128_ps(
        _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(static_cast<int32_t>(n))));
}

inline __m128 quietNaNs() { return _mm_castsi128_ps(_mm_set1_epi32(0x7FC00000)); }

inline void lanesOf(__m128 v, float* lanes) { _mm_storeu_ps(lanes, v); }

inline float sumLanes(__m128 v) {
    float l[4];
    lanesOf(v, l);
    return ((l[0] + l[1]) + l[2]) + l[3];
}

inline float productLanes(__m128 v) {
    float l[4];
    lanesOf(v, l);
    return ((l[0] * l[1]) * l[2]) * l[3];
}

// M(M(l0, l2), M(l1, l3)).
inline float maxLanes(__m128 v) {
    const __m128 w = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
}

inline float minLanes(__m128 v) {
    const __m128 w = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
}

// The natural logarithm of four sums: the vector approximation where the sum is a
// normal finite number, the C library's logf for zero, negative, subnormal,
// infinite and NaN sums (so they give -inf, NaN, the true value, +inf and NaN).
inline __m128 logOfSums(__m128 v) {
    __m128 result = sse2::vectorLog(v);
    const __m128 normal =
        _mm_and_ps(_mm_cmpge_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x00800000))),
                   _mm_cmplt_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7F800000))));
    const int special = ~_mm_movemask_ps(normal) & 0xF;
    if (special != 0) {
        float sums[4];
        float logs[4];
        lanesOf(v, sums);
        lanesOf(result, logs);
        for (int i = 0; i < 4; ++i) {
            if ((special >> i) & 1) logs[i] = logf(sums[i]);
        }
        result = _mm_loadu_ps(logs);
    }
    return result;
}

// Accumulators: kFill is the identity that fills the lanes of a short load;
// contiguousResult() combines the lanes and applies the final step,
// stridedResult() applies the final step lane by lane.

struct SumAcc {
    static constexpr float kFill = 0.0f;
    __m128 acc = _mm_setzero_ps();
    void add(__m128 x) { acc = _mm_add_ps(acc, x); }
    float contiguousResult(const ReducePlan&) const { return sumLanes(acc); }
    __m128 stridedResult(const ReducePlan&) const { return acc; }
};

struct MeanAcc : SumAcc {
    float contiguousResult(const ReducePlan& plan) const {
        return sumLanes(acc) / static_cast<float>(plan.reducedCount);
    }
    __m128 stridedResult(const ReducePlan& plan) const {
        return _mm_mul_ps(acc, _mm_set1_ps(1.0f / static_cast<float>(plan.reducedCount)));
    }
};

struct L1Acc : SumAcc {
    void add(__m128 x) { acc = _mm_add_ps(acc, _mm_andnot_ps(_mm_set1_ps(-0.0f), x)); }
};

struct SumSqAcc : SumAcc {
    void add(__m128 x) { acc = _mm_add_ps(acc, _mm_mul_ps(x, x)); }
};

struct L2Acc : SumSqAcc {
    float contiguousResult(const ReducePlan&) const {
        return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(sumLanes(acc))));
    }
    __m128 stridedResult(const ReducePlan&) const { return _mm_sqrt_ps(acc); }
};

struct LogSumAcc : SumAcc {
    float contiguousResult(const ReducePlan&) const { return logf(sumLanes(acc)); }
    __m128 stridedResult(const ReducePlan&) const { return logOfSums(acc); }
};

struct ProdAcc {
    static constexpr float kFill = 1.0f;
    __m128 acc = _mm_set1_ps(1.0f);
    void add(__m128 x) { acc = _mm_mul_ps(acc, x); }
    float contiguousResult(const ReducePlan&) const { return productLanes(acc); }
    __m128 stridedResult(const ReducePlan&) const { return acc; }
};

struct MaxAcc {
    static constexpr float kFill = -__builtin_inff();
    __m128 acc = _mm_set1_ps(-__builtin_inff());
    __m128 nan = _mm_setzero_ps();
    void add(__m128 x) {
        acc = _mm_max_ps(acc, x);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x, x));
    }
    bool anyNaN() const { return _mm_movemask_ps(nan) != 0; }
    float contiguousResult(const ReducePlan&) const {
        return anyNaN() ? __builtin_nanf("") : maxLanes(acc);
    }
    __m128 stridedResult(const ReducePlan&) const { return select(nan, quietNaNs(), acc); }
};

struct MinAcc {
    static constexpr float kFill = __builtin_inff();
    __m128 acc = _mm_set1_ps(__builtin_inff());
    __m128 nan = _mm_setzero_ps();
    void add(__m128 x) {
        acc = _mm_min_ps(acc, x);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x, x));
    }
    float contiguousResult(const ReducePlan&) const {
        return _mm_movemask_ps(nan) != 0 ? __builtin_nanf("") : minLanes(acc);
    }
    __m128 stridedResult(const ReducePlan&) const { return select(nan, quietNaNs(), acc); }
};

// Walks the rows of output c in the contiguous layout: full blocks of four, then
// the short tail. addTail(acc, x, on) takes the tail block, `on` marking the
// lanes that hold elements.
template <typename Acc, typename AddTail>
inline void addContiguousRows(const ReducePlan& plan, const float* base, uint32_t full,
                              uint32_t tail, Acc& acc, const AddTail& addTail) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* row = base + rowOffset(plan, j);
        for (uint32_t k = 0; k < full; k += 4) acc.add(_mm_loadu_ps(row + k));
        if (tail != 0) addTail(acc, row + full);
    }
}

template <typename Acc>
inline void addContiguousRows(const ReducePlan& plan, const float* base, uint32_t full,
                              uint32_t tail, Acc& acc) {
    addContiguousRows(plan, base, full, tail, acc, [tail](Acc& a, const float* p) {
        a.add(loadPartialFloat4(p, static_cast<int32_t>(tail), Acc::kFill));
    });
}

// Walks the rows of a group of `length` outputs in the strided layout; lane q
// follows output c + q, lanes past the group are computed and dropped.
template <typename Acc>
inline void addStridedRows(const ReducePlan& plan, const float* base, uint32_t length,
                           Acc& acc) {
    for (uint32_t j = 0; j < plan.rows; ++j) {
        const float* p = base + rowOffset(plan, j);
        if (length == 4) {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) acc.add(_mm_loadu_ps(p));
        } else {
            for (uint32_t k = 0; k < plan.extent; ++k, p += plan.step) {
                acc.add(loadPartialFloat4(p, static_cast<int32_t>(length), 0.0f));
            }
        }
    }
}

template <typename Acc>
void contiguousKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    const uint32_t full = plan.extent & ~3u;
    const uint32_t tail = plan.extent - full;
    for (int32_t c = begin; c < end; ++c) {
        Acc acc;
        addContiguousRows(plan, plan.input + keptOffset(plan, static_cast<uint32_t>(c)), full,
                          tail, acc);
        plan.output[c] = acc.contiguousResult(plan);
    }
}

// The outputs c .. c + L - 1 of a group share everything but the kept axes after
// the last reduced one, whose s outputs are neighbours in memory; a group never
// crosses a run of s outputs.
inline uint32_t groupLength(const ReducePlan& plan, int32_t c, int32_t end) {
    uint32_t length = plan.step - static_cast<uint32_t>(c) % plan.step;
    if (length > 4) length = 4;
    const uint32_t left = static_cast<uint32_t>(end - c);
    return length < left ? length : left;
}

inline void storeGroup(float* out, uint32_t length, __m128 values) {
    if (length == 4) {
        _mm_storeu_ps(out, values);
        return;
    }
    float lanes[4];
    lanesOf(values, lanes);
    for (uint32_t q = 0; q < length; ++q) out[q] = lanes[q];
}

template <typename Acc>
void stridedKernel(const ReducePlan& plan, int32_t begin, int32_t end) {
    for (int32_t c = begin; c < end;) {
        const uint32_t length = groupLength(plan, c, end);
        Acc acc;
        addStridedRows(plan, plan.input + keptOffset(plan, static_cast<uint32_t>(c)), length, acc);
        storeGroup(plan.output + c, length, acc.stridedResult(plan));
        c += static_cast<int32_t>(length);
    }
}

// Sum of exp(x - m) for a maximum m (one per lane).
struct SumExpAcc {
    __m128 m;
    __m128 acc = _mm_setzero_ps();
    explicit SumExpAcc(__m128 maximum) : m(maximum) {}
    void add(__m128 x) { acc = _mm_add_ps(acc, sse2::vectorExp(_mm_sub_ps(x, m))); }
};

void logSumExpContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    const sse2::RoundToNearestScope rounding;
    const uint32_t full = plan.extent & ~3u;
    const uint32_t tail = plan.extent - full;
    const __m128 tailLanes = laneMask(tail);
    for (int32_t c = begin; c < end; ++c) {
        const float* base = plan.input + keptOffset(plan, static_cast<uint32_t>(c));
        MaxAcc maximum;
        addContiguousRows(plan, base, full, tail, maximum);
        if (maximum.anyNaN()) {
            plan.output[c] = __builtin_nanf("");
            continue;
        }
        const float m = maxLanes(maximum.acc);
        // All -inf gives -inf (the log of an empty sum), a +inf element +inf.
        if (m == __builtin_inff() || m == -__builtin_inff()) {
            plan.output[c] = m;
            continue;
        }
        SumExpAcc sum(_mm_set1_ps(m));
        // Lanes of the tail block without an element add nothing.
        const auto addTail = [tail, tailLanes](SumExpAcc& a, const float* p) {
            const __m128 x = loadPartialFloat4(p, static_cast<int32_t>(tail), 0.0f);
            a.acc = _mm_add_ps(a.acc, _mm_and_ps(sse2::vectorExp(_mm_sub_ps(x, a.m)), tailLanes));
        };
        addContiguousRows(plan, base, full, tail, sum, addTail);
        plan.output[c] = m + logf(sumLanes(sum.acc));
    }
}

void logSumExpStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    const sse2::RoundToNearestScope rounding;
    for (int32_t c = begin; c < end;) {
        const uint32_t length = groupLength(plan, c, end);
        const float* base = plan.input + keptOffset(plan, static_cast<uint32_t>(c));
        MaxAcc maximum;
        addStridedRows(plan, base, length, maximum);
        SumExpAcc sum(maximum.acc);
        addStridedRows(plan, base, length, sum);
        // Every lane with a finite maximum has a sum of at least 1 (its maximum
        // contributes exp(0)); lanes with an infinite maximum give that maximum.
        __m128 result = _mm_add_ps(maximum.acc, sse2::vectorLog(sum.acc));
        const __m128 infinite = _mm_cmpeq_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), maximum.acc),
                                             _mm_set1_ps(__builtin_inff()));
        result = select(infinite, maximum.acc, result);
        result = select(maximum.nan, quietNaNs(), result);
        storeGroup(plan.output + c, length, result);
        c += static_cast<int32_t>(length);
    }
}

}  // namespace

#define NODRA_REDUCE_SSE2_TAG(Tag, Acc)                                                   \
    void Tag::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {     \
        contiguousKernel<Acc>(plan, begin, end);                                          \
    }                                                                                     \
    void Tag::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {        \
        stridedKernel<Acc>(plan, begin, end);                                             \
    }

NODRA_REDUCE_SSE2_TAG(MIN, MinAcc)
NODRA_REDUCE_SSE2_TAG(MAX, MaxAcc)
NODRA_REDUCE_SSE2_TAG(MEAN, MeanAcc)
NODRA_REDUCE_SSE2_TAG(PROD, ProdAcc)
NODRA_REDUCE_SSE2_TAG(SUM, SumAcc)
NODRA_REDUCE_SSE2_TAG(SUMSQ, SumSqAcc)
NODRA_REDUCE_SSE2_TAG(L1, L1Acc)
NODRA_REDUCE_SSE2_TAG(L2, L2Acc)
NODRA_REDUCE_SSE2_TAG(LOGSUM, LogSumAcc)

#undef NODRA_REDUCE_SSE2_TAG

void LOGSUMEXP::reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpContiguous(plan, begin, end);
}

void LOGSUMEXP::reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end) {
    logSumExpStrided(plan, begin, end);
}

}  // namespace nodra::core::simd::ReduceCore::ReduceCoreSSE2
