// The SSE2 Winograd core: four tiles per step in 4-lane vectors, eight product
// elements at a time in registers, a multiply then an add per product; input and
// output transforms on vectors of the four tiles.
#include <emmintrin.h>

#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_sse2 {
namespace {

// kVectorTransforms makes the step forms plan each step with winogradPlanStep and run their
// transforms through Vec and the helpers below.
struct Ops {
    static constexpr int32_t kLanes = winograd_sse2::kLanes;
    static constexpr bool kWriteRequests = false;
    static constexpr bool kLaneProducts = false;
    static constexpr bool kVectorTransforms = true;
    using Vec = __m128;
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    static Vec sub(Vec a, Vec b) { return _mm_sub_ps(a, b); }
    static Vec mul(Vec a, Vec b) { return _mm_mul_ps(a, b); }
    static Vec set1(float x) { return _mm_set1_ps(x); }
    // Takes b in lanes from <= l < to and a elsewhere; from 1, to 3 gives a0 b1 b2 a3, and an
    // empty range gives a.
    static Vec selectRange(Vec a, Vec b, int32_t from, int32_t to) {
        const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
        const __m128 in =
            _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(lane, _mm_set1_epi32(from - 1)),
                                           _mm_cmpgt_epi32(_mm_set1_epi32(to), lane)));
        return _mm_or_ps(_mm_and_ps(in, b), _mm_andnot_ps(in, a));
    }
    // With lo = 0 1 2 3 and hi = 4 5 6 7, even becomes 0 2 4 6 and odd 1 3 5 7.
    static void deinterleaveVecs(Vec lo, Vec hi, Vec& even, Vec& odd) {
        even = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // SSE2 has no masked moves of floats: lane by lane.
    static Vec loadFirst(const float* p, int32_t count) {
        // Reads just count floats (at most 4), so p may end there; the other lanes are zero.
        alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t i = 0; i < count; ++i) lanes[i] = p[i];
        return _mm_load_ps(lanes);
    }
    static void storeFirst(float* p, Vec v, int32_t count) {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, v);
        // Memory past the first count floats stays untouched.
        for (int32_t i = 0; i < count; ++i) p[i] = lanes[i];
    }
    // Writes eight floats, a0 b0 a1 b1 up to a3 b3.
    static void interleave(Vec a, Vec b, float* p) {
        _mm_storeu_ps(p, _mm_unpacklo_ps(a, b));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(a, b));
    }

    // Adds to prod in two halves of eight elements. Each half keeps its sums in a[] over all n
    // channels, so prod is loaded and stored once per half and not once per channel.
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        for (int32_t half = 0; half < 16; half += 8) {
            __m128 a[8];
            for (int32_t e = 0; e < 8; ++e) a[e] = _mm_loadu_ps(prod + (half + e) * 4);
            for (int32_t c = 0; c < n; ++c) {
                const float* uc = u + static_cast<size_t>(c) * 16 + half;
                // v has four lanes per element, so the half's offset is scaled by 4 here but not
                // for u.
                const float* vc = v + (static_cast<size_t>(c) * 16 + half) * 4;
                for (int32_t e = 0; e < 8; ++e) {
                    a[e] = _mm_add_ps(a[e], _mm_mul_ps(_mm_set1_ps(uc[e]), _mm_loadu_ps(vc + e * 4)));
                }
            }
            for (int32_t e = 0; e < 8; ++e) _mm_storeu_ps(prod + (half + e) * 4, a[e]);
        }
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_sse2
