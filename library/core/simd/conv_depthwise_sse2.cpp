// The SSE2 depthwise core: four-lane vectors, each product rounded and then added.
#include <emmintrin.h>

#include "core/simd/conv_depthwise_body.h"
#include "core/simd/load_partial.h"

namespace nodra::core::simd::depthwise_sse2 {
namespace {

// The operations the shared depthwise templates are instantiated with: compile-time switches for
// the forms this core takes, thin wrappers over four-float vectors, and two whole kernels. All of
// it is static and stateless, so a call depends only on its arguments. wide and narrow sum taps
// from zero into a caller's tile and apply neither bias nor activation.
struct Ops {
    static constexpr bool kFlat3x3 = false;      // no flat form of 3x3 kernels
    static constexpr bool kFlatShifts = false;   // nor its windows in registers
    // That form reads kStride2InLane and, depending on it, keepLanes or storeMasked and
    // stride2Columns; none of them is defined here, so true would not compile.
    static constexpr bool kStride2Rows = false;  // no row form of 3x3 kernels at stride 2
    static constexpr bool kRows3x3 = false;      // no register row form of 3x3 kernels
    // Band form of 3x3 kernels (conv_depthwise_body.h).
    static constexpr bool kBands3x3 = true;
    // Channel form of 3x3 kernels (conv_depthwise_body.h).
    static constexpr bool kChannelLanes = true;
    static constexpr bool kPaddedPlanes = false;  // no padded plane form
    using Vec = __m128;
    static constexpr int32_t kLanes = 4;
    static constexpr bool kMaskedTails = false;  // storeTail as fast as store
    static Vec zero() { return _mm_setzero_ps(); }
    static Vec set1(float x) { return _mm_set1_ps(x); }
    static Vec load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm_add_ps(a, b); }
    // Rounds twice, so a fused multiply-add in its place could change the last bits of the output.
    static Vec madd(Vec x, Vec w, Vec acc) { return _mm_add_ps(acc, _mm_mul_ps(x, w)); }
    static Vec loadTail(const float* p, int32_t n) { return loadPartialFloat4(p, n, 0.0f); }
    static void storeTail(float* p, Vec v, int32_t n) { storePartialFloat4(p, v, n); }
    // A half-open lane range [lo, hi) instead of a bit vector; {0, 0} is empty.
    struct Mask {
        int32_t lo, hi;
    };
    static Mask rangeMask(int32_t lo, int32_t hi) { return {lo, hi}; }
    // Only the mask's lanes are read, so from may be negative: from = -1 with lanes [1, 4) gives
    // {0, src[0], src[1], src[2]}.
    static Vec loadMasked(const float* src, int64_t from, Mask mask) {
        // Lanes from 0 on (a vector at a row's right edge): one partial load.
        if (mask.lo == 0) return loadPartialFloat4(src + from, mask.hi, 0.0f);
        float v[4];
        for (int32_t k = 0; k < 4; ++k) {
            v[k] = k >= mask.lo && k < mask.hi ? src[from + k] : 0.0f;
        }
        return _mm_setr_ps(v[0], v[1], v[2], v[3]);
    }
    // From a = {0, 1, 2, 3} and b = {4, 5, 6, 7}: {0, 2, 4, 6} here, {1, 3, 5, 7} from odds.
    static Vec evens(Vec a, Vec b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static Vec odds(Vec a, Vec b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static Vec restore(Vec v) { return v; }  // evens and odds keep the order
    static void transpose(Vec* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
    // The first 2 columns.
    static void transposeHalf(Vec* v) {
        const __m128 a = _mm_unpacklo_ps(v[0], v[1]);
        const __m128 b = _mm_unpacklo_ps(v[2], v[3]);
        v[0] = _mm_movelh_ps(a, b);
        // movehl puts its second operand's upper half in the low lanes, hence b before a: the
        // result is lane 1 of v[0] to v[3] in order. v[2] and v[3] keep their inputs.
        v[1] = _mm_movehl_ps(b, a);
    }

    // Four accumulators: (oy, columns 0-3), (oy, 4-7), (oy + 1, 0-3), (oy + 1, 4-7).
    static void wide(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                     const float* taps, bool checkRows, float* tile) {
        __m128 a[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        alignas(16) float scratch[8];
        const int64_t sw = j.sw;
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const __m128 w = _mm_set1_ps(taps[ky * j.kw + kx]);
                // Columns are never checked, unlike rows: the caller must pick col0 so that all
                // eight outputs' reads are readable.
                const int64_t col = col0 + static_cast<int64_t>(kx) * j.dw;
                for (int32_t t = 0; t < 2; ++t) {
                    const int64_t r = row0 + static_cast<int64_t>(ky) * j.dh + t * j.sh;
                    // A row outside the input adds nothing to its sums; with checkRows false the
                    // caller guarantees that every row exists.
                    if (checkRows && (r < 0 || r >= j.hin)) continue;
                    const float* src = plane + r * j.inRow + col;
                    __m128 lo, hi;
                    if (sw == 1) {
                        lo = _mm_loadu_ps(src);
                        hi = _mm_loadu_ps(src + 4);
                    } else if (sw == 2) {
                        // Evens of [0, 8) and of [8, 12) with [11, 15): reads src[0..14].
                        lo = _mm_shuffle_ps(_mm_loadu_ps(src), _mm_loadu_ps(src + 4),
                                            _MM_SHUFFLE(2, 0, 2, 0));
                        // Lanes 0 and 2 of the first load are columns 8 and 10, lanes 1 and 3 of
                        // the second are 12 and 14. Loading from src + 12 would touch src[15],
                        // which no output needs.
                        hi = _mm_shuffle_ps(_mm_loadu_ps(src + 8), _mm_loadu_ps(src + 11),
                                            _MM_SHUFFLE(3, 1, 2, 0));
                    } else {
                        // Other strides read just the eight floats needed, at sw = 3 src[0],
                        // src[3], up to src[21].
                        for (int32_t q = 0; q < 8; ++q) scratch[q] = src[q * sw];
                        lo = _mm_load_ps(scratch);
                        hi = _mm_load_ps(scratch + 4);
                    }
                    a[2 * t] = _mm_add_ps(a[2 * t], _mm_mul_ps(lo, w));
                    a[2 * t + 1] = _mm_add_ps(a[2 * t + 1], _mm_mul_ps(hi, w));
                }
            }
        }
        // The tile receives 16 floats: output row oy in [0, 8), row oy + 1 in [8, 16).
        for (int32_t i = 0; i < 4; ++i) _mm_storeu_ps(tile + 4 * i, a[i]);
    }

    // One group of eight sums, so the tile receives 8 floats, not the 16 of wide. Taps are added
    // in the same row-major order.
    static void narrow(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                       const float* taps, float* tile) {
        // _mm_load_ps requires the 16-byte alignment.
        alignas(16) float v[8];
        __m128 a0 = _mm_setzero_ps();
        __m128 a1 = _mm_setzero_ps();
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const __m128 w = _mm_set1_ps(taps[ky * j.kw + kx]);
                narrowInputs(j, plane, row0, col0, ky, kx, v);
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(v), w));
                a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(v + 4), w));
            }
        }
        _mm_storeu_ps(tile, a0);
        _mm_storeu_ps(tile + 4, a1);
    }
};

}  // namespace

// Ops has internal linkage, so other units reach this core's instantiation through this function.
void runJob(const DepthwiseJob& job, int32_t begin, int32_t end, float* work) {
    depthwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::depthwise_sse2
