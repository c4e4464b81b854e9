// The AVX2 reduce core: 8-lane vectors, fused multiply-add for the squares,
// masked loads and stores for short blocks and groups, fixed lane trees.
#include <immintrin.h>

#include "core/simd/reduce_body.h"
#include "core/simd/vector_math_avx2.h"

namespace nodra::core::simd::reduce_avx2 {
namespace {

// The vector operations the kernel templates in reduce_body.h are instantiated with. A Mask is a
// float vector whose lanes are all ones or all zeros, so the same value works for bitwise and, for
// blending and for extracting lane bits.
struct Ops {
    using Vec = __m256;
    using Mask = __m256;
    struct Tail {
        __m256i mask;
    };
    static constexpr uint32_t kLanes = 8;
    struct ExpScope {};

    static Tail tail(uint32_t n) {
        // Lane i is set when n > i: n = 3 sets lanes 0 to 2, n = 0 none and n = 8 all.
        return {_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n)),
                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))};
    }
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec set1(float x) { return _mm256_set1_ps(x); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static Vec loadTail(const float* p, const Tail& t, float fill) {
        // Lanes outside the mask are not read and come back as zero, so a block may end at the
        // last element of the input.
        const Vec x = _mm256_maskload_ps(p, t.mask);
        // Zero fill needs no blend; the identities of product, min and max do.
        return fill == 0.0f ? x : _mm256_blendv_ps(set1(fill), x, _mm256_castsi256_ps(t.mask));
    }
    static void storeTail(float* p, const Tail& t, Vec v) { _mm256_maskstore_ps(p, t.mask, v); }
    static Mask tailLanes(const Tail& t) { return _mm256_castsi256_ps(t.mask); }
    static Mask noLanes() { return _mm256_setzero_ps(); }

    static Vec add(Vec a, Vec x) { return _mm256_add_ps(a, x); }
    static Vec sub(Vec a, Vec x) { return _mm256_sub_ps(a, x); }
    static Vec mul(Vec a, Vec x) { return _mm256_mul_ps(a, x); }
    static Vec min(Vec a, Vec x) { return _mm256_min_ps(a, x); }
    // When either operand is NaN the instruction returns x, so a NaN in the accumulator is lost at
    // the next element. The accumulators therefore track NaN separately.
    static Vec max(Vec a, Vec x) { return _mm256_max_ps(a, x); }
    static Vec addSquare(Vec a, Vec x) { return _mm256_fmadd_ps(x, x, a); }
    static Vec abs(Vec x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
    static Vec sqrt(Vec v) { return _mm256_sqrt_ps(v); }
    static Vec exp(Vec v) { return vector_math_avx2::vectorExp(v); }
    static Vec log(Vec v) { return vector_math_avx2::vectorLog(v); }
    static Vec meanOf(Vec sum, uint32_t count) {
        // With count 0 this is 0 * inf, which gives the NaN expected for an empty mean.
        return _mm256_mul_ps(sum, _mm256_set1_ps(1.0f / static_cast<float>(count)));
    }

    static Mask isNaN(Vec x) { return _mm256_cmp_ps(x, x, _CMP_UNORD_Q); }
    static Mask isInfinite(Vec x) {
        return _mm256_cmp_ps(abs(x), set1(__builtin_inff()), _CMP_EQ_OQ);
    }
    static Mask isNormalFinite(Vec x) {
        // Ordered comparisons are false for NaN. Zero, negative and subnormal lanes fail the first
        // test, +inf the second.
        return _mm256_and_ps(
            _mm256_cmp_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(0x00800000)), _CMP_GE_OQ),
            _mm256_cmp_ps(x, set1(__builtin_inff()), _CMP_LT_OQ));
    }
    static Mask orMask(Mask a, Mask b) { return _mm256_or_ps(a, b); }
    static Vec andMask(Vec v, Mask m) { return _mm256_and_ps(v, m); }
    static Vec select(Mask m, Vec ifSet, Vec ifClear) {
        // The blend takes its second operand where the mask is set, hence the swapped arguments.
        return _mm256_blendv_ps(ifClear, ifSet, m);
    }
    static bool anyLane(Mask m) { return _mm256_movemask_ps(m) != 0; }
    static uint32_t laneBits(Mask m) { return static_cast<uint32_t>(_mm256_movemask_ps(m)); }

    // s_i = a_{i+4} + a_i, then (s0 + s1) + (s2 + s3).
    static float sumLanes(Vec a) {
        const __m128 s = _mm_add_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
        // For lanes 1 to 8, s is 6, 8, 10, 12 and t is 14, 14, 22, 22; the last step adds lanes 0
        // and 2 to give 36. Another order could round differently.
        const __m128 t = _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehl_ps(t, t)));
    }
    // p_i = a_{i+4} * a_i, then ((p0 * p1) * p2) * p3.
    static float productLanes(Vec a) {
        const __m128 p = _mm_mul_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
        __m128 r = _mm_mul_ss(p, _mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1)));
        r = _mm_mul_ss(r, _mm_movehl_ps(p, p));
        return _mm_cvtss_f32(_mm_mul_ss(r, _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3))));
    }
    // m_i = max(a_i, a_{i+4}), w = (max(m0, m2), max(m1, m3)), then max(w0, w1).
    static float maxLanes(Vec a) {
        // Equal zeros of opposite sign yield the second operand, so operand order can decide the
        // sign of a zero result.
        const __m128 m = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        const __m128 w = _mm_max_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float minLanes(Vec a) {
        const __m128 m = _mm_min_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        const __m128 w = _mm_min_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_min_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float sqrtScalar(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }
};

}  // namespace

// Other codes yield a pair of null pointers. The kernels execute AVX2 and FMA instructions, so the
// processor must support both before one is called.
ReduceKernels kernelsFor(int32_t code) { return reduceKernelsFor<Ops>(code); }

}  // namespace nodra::core::simd::reduce_avx2
