// The SSE2 reduce core: 4-lane vectors, separate multiply and add, partial loads
// and stores for short blocks and groups, the exponential under round-to-nearest.
#include <emmintrin.h>

#include "core/simd/load_partial.h"
#include "core/simd/reduce_body.h"
#include "core/simd/vector_math_sse2.h"

namespace nodra::core::simd::reduce_sse2 {
namespace {

struct Ops {
    using Vec = __m128;
    using Mask = __m128;
    // Number of lanes in use in a short block or group. It is signed because tailLanes compares it
    // with signed 32-bit lane numbers.
    struct Tail {
        int32_t n;
    };
    static constexpr uint32_t kLanes = 4;
    using ExpScope = vector_math_sse2::RoundToNearestScope;

    static Tail tail(uint32_t n) { return {static_cast<int32_t>(n)}; }
    static Vec zero() { return _mm_setzero_ps(); }
    static Vec set1(float x) { return _mm_set1_ps(x); }
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
    static Vec loadTail(const float* p, const Tail& t, float fill) {
        return loadPartialFloat4(p, t.n, fill);
    }
    static void storeTail(float* p, const Tail& t, Vec v) { storePartialFloat4(p, v, t.n); }
    // Sets the lanes whose number is below n: n = 3 gives all ones in lanes 0, 1 and 2 and zero in
    // lane 3.
    static Mask tailLanes(const Tail& t) {
        return _mm_castsi128_ps(_mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(t.n)));
    }
    static Mask noLanes() { return _mm_setzero_ps(); }

    static Vec add(Vec a, Vec x) { return _mm_add_ps(a, x); }
    static Vec sub(Vec a, Vec x) { return _mm_sub_ps(a, x); }
    static Vec mul(Vec a, Vec x) { return _mm_mul_ps(a, x); }
    // The SSE minimum and maximum return their second operand when either one is NaN. A NaN in x
    // therefore comes through, while a NaN already in a is replaced by x, so the operands must not
    // be swapped.
    static Vec min(Vec a, Vec x) { return _mm_min_ps(a, x); }
    static Vec max(Vec a, Vec x) { return _mm_max_ps(a, x); }
    static Vec addSquare(Vec a, Vec x) { return _mm_add_ps(a, _mm_mul_ps(x, x)); }
    // -0.0f has only the sign bit set, so the and-not clears the sign and leaves the other bits,
    // NaN payloads included.
    static Vec abs(Vec x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }
    static Vec sqrt(Vec v) { return _mm_sqrt_ps(v); }
    static Vec exp(Vec v) { return vector_math_sse2::vectorExp(v); }
    static Vec log(Vec v) { return vector_math_sse2::vectorLog(v); }
    // Multiplies by a rounded reciprocal, so the last bit can differ from a true division. The
    // count must not be 0; the plan's reducedCount is at least 1.
    static Vec meanOf(Vec sum, uint32_t count) {
        return _mm_mul_ps(sum, _mm_set1_ps(1.0f / static_cast<float>(count)));
    }

    static Mask isNaN(Vec x) { return _mm_cmpunord_ps(x, x); }
    static Mask isInfinite(Vec x) { return _mm_cmpeq_ps(abs(x), set1(__builtin_inff())); }
    // True from the smallest normal float up to, but not including, infinity. Zero, subnormals and
    // negatives fail the lower bound, and NaN fails both ordered compares.
    static Mask isNormalFinite(Vec x) {
        return _mm_and_ps(_mm_cmpge_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x00800000))),
                          _mm_cmplt_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7F800000))));
    }
    static Mask orMask(Mask a, Mask b) { return _mm_or_ps(a, b); }
    static Vec andMask(Vec v, Mask m) { return _mm_and_ps(v, m); }
    // Works bit by bit, so each mask lane must be all ones or all zeros.
    static Vec select(Mask m, Vec ifSet, Vec ifClear) {
        return _mm_or_ps(_mm_and_ps(m, ifSet), _mm_andnot_ps(m, ifClear));
    }
    static bool anyLane(Mask m) { return _mm_movemask_ps(m) != 0; }
    static uint32_t laneBits(Mask m) { return static_cast<uint32_t>(_mm_movemask_ps(m)); }

    // ((l0 + l1) + l2) + l3, and the same order for the product.
    static float sumLanes(Vec v) {
        float l[4];
        _mm_storeu_ps(l, v);
        return ((l[0] + l[1]) + l[2]) + l[3];
    }
    static float productLanes(Vec v) {
        float l[4];
        _mm_storeu_ps(l, v);
        return ((l[0] * l[1]) * l[2]) * l[3];
    }
    // M(M(l0, l2), M(l1, l3)).
    static float maxLanes(Vec v) {
        // movehl brings lanes 2 and 3 down beside lanes 0 and 1. For (1, 7, 4, 2) the low lanes of
        // w become 4 and 7, and the last step returns 7.
        const __m128 w = _mm_max_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float minLanes(Vec v) {
        const __m128 w = _mm_min_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_min_ss(w, _mm_shuffle_ps(w, w, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float sqrtScalar(float v) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v))); }
};

}  // namespace

ReduceKernels kernelsFor(int32_t code) { return reduceKernelsFor<Ops>(code); }

}  // namespace nodra::core::simd::reduce_sse2
