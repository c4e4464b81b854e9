// The AVX2 pointwise core: the products go to the AVX2 sgemm's packed 6 x 16
// register tiles; the bias, addend and activation follow chunk by chunk. The last
// few pixels of an image (under half an sgemm panel) are dot products instead.
// Layers that reduce the channels on small images take the output-channel tiles
// (pointwiseChannelJob) instead: vectors of 8 output channels against broadcast
// input pixels, transposed 8 x 8 into the output rows.
#include <immintrin.h>

#include <cstddef>

#include "core/simd/conv_pointwise_body.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/prefetch_write_avx2.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::core::simd::pointwise_avx2 {
namespace {

using transpose_avx2::transpose8;

constexpr int32_t kLd = kPointwiseChannelLd;

// The output-channel tile of Octets octets x Pixels pixels (Octets x Pixels
// accumulators, 12 where the registers allow: the multiply-adds' latency needs 10
// chains in flight) over K input channels: per k, Octets weight vectors and Pixels
// broadcast input values. The smaller of the two sets stays in registers while the
// other streams through one. The chains start at `start` (one vector per octet)
// or, with start null, at the sums in `from`; they end in `sums`, added to what is
// there when `add` is set.
template <int32_t Octets, int32_t Pixels>
inline void channelTile(const float* w, ptrdiff_t ws, const float* in, ptrdiff_t pitch, int32_t K,
                        const float* start, const float* from, float* sums, bool add) {
    __m256 acc[Octets][Pixels];
    for (int32_t v = 0; v < Octets; ++v) {
        const __m256 s = start != nullptr ? _mm256_load_ps(start + 8 * v) : _mm256_setzero_ps();
        for (int32_t j = 0; j < Pixels; ++j) {
            acc[v][j] = start != nullptr ? s : _mm256_load_ps(from + j * kLd + 8 * v);
        }
    }
    for (int32_t k = 0; k < K; ++k, in += pitch, w += 8) {
        if constexpr (Octets <= Pixels) {
            __m256 a[Octets];
            for (int32_t v = 0; v < Octets; ++v) a[v] = _mm256_load_ps(w + v * ws);
            for (int32_t j = 0; j < Pixels; ++j) {
                const __m256 b = _mm256_broadcast_ss(in + j);
                for (int32_t v = 0; v < Octets; ++v)
                    acc[v][j] = _mm256_fmadd_ps(a[v], b, acc[v][j]);
            }
        } else {
            __m256 b[Pixels];
            for (int32_t j = 0; j < Pixels; ++j) b[j] = _mm256_broadcast_ss(in + j);
            for (int32_t v = 0; v < Octets; ++v) {
                const __m256 a = _mm256_load_ps(w + v * ws);
                for (int32_t j = 0; j < Pixels; ++j)
                    acc[v][j] = _mm256_fmadd_ps(a, b[j], acc[v][j]);
            }
        }
    }
    for (int32_t j = 0; j < Pixels; ++j) {
        for (int32_t v = 0; v < Octets; ++v) {
            float* s = sums + j * kLd + 8 * v;
            _mm256_store_ps(s, add ? _mm256_add_ps(_mm256_load_ps(s), acc[v][j]) : acc[v][j]);
        }
    }
}

// The lines of `next` (each octet's row of 8 x k floats: a cache line per 16
// floats from the row's start and the line of its last float) in near-equal
// shares, one share before each of `tiles` whole tiles, so that the requests
// spread over the stripe's products.
struct NextLines {
    const float* w;
    ptrdiff_t ws;
    int32_t rowFloats, perOctet, total, share, done = 0;

    NextLines(const PointwiseNextWeights& next, ptrdiff_t stride, int32_t tiles)
        : w(next.w), ws(stride), rowFloats(8 * next.k), perOctet((8 * next.k + 15) / 16 + 1) {
        total = next.octets > 0 && next.k > 0 ? next.octets * perOctet : 0;
        share = tiles > 0 ? (total + tiles - 1) / tiles : 0;
    }

    void requestShare() {
        const int32_t end = done + share < total ? done + share : total;
        for (; done < end; ++done) {
            const int32_t line = done % perOctet;
            const float* row = w + (done / perOctet) * ws;
            const float* at = line + 1 < perOctet ? row + 16 * line : row + rowFloats - 1;
            _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
        }
    }
};

// The len pixels in tiles of Pixels, the last partial one from its pixels copied
// into `packed` (Pixels per k, zeros past them), over K input channels (one block of
// the products: its weights and input rows stay in L1 across the tiles). The
// last tile writes all its Pixels rows (kPointwiseChannelSlackRows past len), but when
// it adds to the sums: then its sums go through a tile of their own and only its
// pixels' rows are added, the rows past them being another block's.
template <int32_t Octets, int32_t Pixels>
void channelStripeOf(const float* w, ptrdiff_t ws, const float* in, ptrdiff_t pitch, int32_t K,
                     int32_t len, const float* start, const float* from, float* sums, bool add,
                     float* packed, const PointwiseNextWeights& next) {
    const int32_t whole = len / Pixels * Pixels;
    NextLines ahead(next, ws, whole / Pixels);
    for (int32_t j = 0; j < whole; j += Pixels) {
        ahead.requestShare();
        channelTile<Octets, Pixels>(w, ws, in + j, pitch, K, start,
                                    from != nullptr ? from + j * kLd : nullptr, sums + j * kLd,
                                    add);
    }
    if (whole == len) return;
    const int32_t m = len - whole;
    const float* src = in + whole;
    for (int32_t k = 0; k < K; ++k, src += pitch) {
        for (int32_t i = 0; i < Pixels; ++i) packed[k * Pixels + i] = i < m ? src[i] : 0.0f;
    }
    const float* lastFrom = from != nullptr ? from + whole * kLd : nullptr;
    if (!add) {
        channelTile<Octets, Pixels>(w, ws, packed, Pixels, K, start, lastFrom, sums + whole * kLd,
                                    false);
        return;
    }
    alignas(32) float tile[Pixels * kLd];
    channelTile<Octets, Pixels>(w, ws, packed, Pixels, K, start, lastFrom, tile, false);
    float* dst = sums + whole * kLd;
    for (int32_t j = 0; j < m; ++j) {
        for (int32_t c = 0; c < 8 * Octets; ++c) dst[j * kLd + c] += tile[j * kLd + c];
    }
}

inline __m256i pixelMask(int32_t m) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// One output row's 8 (or m < 8: masked) pixels plus the addend, through the
// activation.
inline void channelStoreRow(float* o, const float* a, __m256 v, int32_t m,
                            const blas::SgemmEpilogue& e, __m256 lo, __m256 hi, __m256 slope) {
    const __m256i mask = pixelMask(m);
    if (a != nullptr)
        v = _mm256_add_ps(v, m == 8 ? _mm256_loadu_ps(a) : _mm256_maskload_ps(a, mask));
    if (e.activation == blas::SgemmActivation::Clamp) {
        v = FloatOpsAvx2::clamp(v, lo, hi);
    } else if (e.activation == blas::SgemmActivation::LeakyRelu) {
        v = FloatOpsAvx2::leakyRelu(v, slope);
    } else if (e.activation == blas::SgemmActivation::HardSwish) {
        v = FloatOpsAvx2::hardSwish(v);
    }
    if (m == 8) {
        _mm256_storeu_ps(o, v);
    } else {
        _mm256_maskstore_ps(o, mask, v);
    }
}

inline float horizontalSum(__m256 v) {
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// The lanes of each of v[0..7] added, into out[0..7], in one pass of shuffles:
// lanes i and i + 4 first, then the two pairs of those, then the two sums, the
// order of a lane sum of one vector ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 +
// l7)), so every sum has the bits it would have alone. Vector i's halves share a
// register with vector i + 4's, which leaves sums 0-3 in the low half of the result
// and 4-7 in the high one.
inline void horizontalSums8(const __m256* v, float* out) {
    const auto halves = [](__m256 a, __m256 b) {
        return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20),
                             _mm256_permute2f128_ps(a, b, 0x31));
    };
    const __m256 q0 = halves(v[0], v[4]);
    const __m256 q1 = halves(v[1], v[5]);
    const __m256 q2 = halves(v[2], v[6]);
    const __m256 q3 = halves(v[3], v[7]);
    const __m256 p0 = _mm256_add_ps(_mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 p1 = _mm256_add_ps(_mm256_shuffle_ps(q2, q3, _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(q2, q3, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm256_store_ps(out, _mm256_add_ps(_mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm256_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1))));
}

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = true;
    // Output-channel tiles of 1 to 4 octets: 8, 6, 4 and 3 pixels (8 to 12
    // accumulators).
    static constexpr bool kChannelTiles = true;
    static void request(const float* p) {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
    static void requestWrite(const float* p) { prefetchForWriteAvx2(p); }
    static void channelStripe(int32_t octets, const float* w, ptrdiff_t ws, const float* in,
                              ptrdiff_t pitch, int32_t K, int32_t len, const float* start,
                              const float* from, float* sums, bool add, float* packed,
                              const PointwiseNextWeights& next) {
        switch (octets) {
            case 1:
                return channelStripeOf<1, 8>(w, ws, in, pitch, K, len, start, from, sums, add,
                                             packed, next);
            case 2:
                return channelStripeOf<2, 6>(w, ws, in, pitch, K, len, start, from, sums, add,
                                             packed, next);
            case 3:
                return channelStripeOf<3, 4>(w, ws, in, pitch, K, len, start, from, sums, add,
                                             packed, next);
            default:
                return channelStripeOf<4, 3>(w, ws, in, pitch, K, len, start, from, sums, add,
                                             packed, next);
        }
    }
    // Eight pixels by eight channels at a time, transposed in registers.
    static void channelStore(const float* sums, int32_t len, int32_t rows, float* out,
                             ptrdiff_t outPitch, const float* addend, ptrdiff_t addPitch,
                             const blas::SgemmEpilogue& e) {
        const __m256 lo = _mm256_set1_ps(e.lo);
        const __m256 hi = _mm256_set1_ps(e.hi);
        const __m256 slope = _mm256_set1_ps(e.slope);
        for (int32_t j = 0; j < len; j += 8) {
            const int32_t m = len - j < 8 ? len - j : 8;
            for (int32_t c0 = 0; c0 < rows; c0 += 8) {
                alignas(32) __m256 r[8];
                for (int32_t i = 0; i < 8; ++i) r[i] = _mm256_load_ps(sums + (j + i) * kLd + c0);
                transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
                const int32_t count = rows - c0 < 8 ? rows - c0 : 8;
                for (int32_t i = 0; i < count; ++i) {
                    const ptrdiff_t c = c0 + i;
                    channelStoreRow(out + c * outPitch + j,
                                    addend != nullptr ? addend + c * addPitch + j : nullptr, r[i],
                                    m, e, lo, hi, slope);
                }
            }
        }
    }
    // The dot products: 8 vectors of sums (half the registers) per pass.
    using Vec = __m256;
    static constexpr int32_t kLanes = 8;
    static constexpr int32_t kTailAccumulators = 8;
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static Vec madd(Vec a, Vec b, Vec acc) { return _mm256_fmadd_ps(a, b, acc); }
    static float sum(Vec v) { return horizontalSum(v); }
    static void sums(const Vec* v, float* out) { horizontalSums8(v, out); }
    // The adds and the activation of sgemmActivateScalar's bits in vector steps
    // (channelStoreRow's), the bias added only where there is one (adding a zero
    // would turn a -0 into +0).
    static void tailStoreRow(const float* sums, int32_t m, const float* bias, const float* addend,
                             float* out, const blas::SgemmEpilogue* act) {
        __m256 v = _mm256_loadu_ps(sums);
        if (bias != nullptr) v = _mm256_add_ps(v, _mm256_set1_ps(*bias));
        const blas::SgemmEpilogue none{};
        const blas::SgemmEpilogue& e = act != nullptr ? *act : none;
        channelStoreRow(out, addend, v, m, e, _mm256_set1_ps(e.lo), _mm256_set1_ps(e.hi),
                        _mm256_set1_ps(e.slope));
    }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx2
