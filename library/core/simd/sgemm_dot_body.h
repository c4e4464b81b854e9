// The dot form: one row of C against a transposed B (M = 1), each element the dot
// product of A's row with a stored row of B.
#pragma once

#include "core/simd/sgemm_body.h"

namespace nodra::blas {
namespace {

// The dot product of A[0..K) with the stored rows of B (M = 1, B transposed):
// madd over the whole vectors, then the last k (a tail vector, or one by one in
// storeDot). Four columns at a time for independent chains (eight on a B read
// again, where the family has storeDot8); each column's sum is the same as when
// computed alone.
template <typename Ops>
void sgemmRowVectorNT(const SgemmArgs& s, int32_t first, int32_t end) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    const int32_t kFull = s.K & ~(L - 1);
    const bool tail = kFull < s.K;
    const typename Ops::Tail tailLanes = Ops::tail(s.K - kFull);
    // A large B is read once, streamed from L3 or memory: the four rows' lines are
    // requested kDotAhead floats ahead (one request per row and kDotLine floats),
    // and the next four rows' first lines while the last ones are read. kDotAhead
    // trades requests evicted before use against late ones. Case: the MobileNet-v3
    // classifier heads in the models (nodra_run --profile). A B of at most
    // kDotAheadMostBytes is taken to be one read again product after product (a
    // recurrent layer's weights, from L2), where the requests only take load slots
    // from the madds: none then, and the plain vector loop. The limit (half of a
    // small core's L2) trades those slots against late lines; case: ocr_rec's LSTM
    // recurrent products against the MobileNet-v3 heads. A B above the family's
    // kDotAheadMostStreamedBytes is read with the plain loop too (and without the
    // eight columns, which go with a B read again).
    constexpr int32_t kDotLine = 16 > L ? 16 : L;
    constexpr int32_t kDotAhead = 128;
    constexpr int64_t kDotAheadMostBytes = 256 * 1024;
    const int64_t bBytes = static_cast<int64_t>(s.N) * s.ldb * static_cast<int64_t>(sizeof(float));
    const bool ahead = bBytes > kDotAheadMostBytes && bBytes <= Ops::kDotAheadMostStreamedBytes;
    int32_t n = first;
    // A B read again product after product (no requests ahead) runs eight columns
    // at a time where the family has storeDot8: the four columns' madd chains alone
    // keep the core waiting on the madds' latency, and eight lane sums reduced as
    // one vector cost less than eight reduced one by one. Each column's chain and
    // its reduction are those of one column alone. Case: sgemm_bench recurrent_NT
    // (the LSTM steps of ocr_rec and vad_lstm).
    if constexpr (Ops::kDotEight) {
        static_assert(Ops::kVectorDotTail, "the eight columns take their last k as a vector");
        const auto eight = [&](int32_t n0) {
            const float* b[8];
            b[0] = s.B + sgemmOffset(n0, s.ldb);
            for (int32_t j = 1; j < 8; ++j) b[j] = b[j - 1] + s.ldb;
            Vec c[8];
            for (Vec& v : c) v = Ops::zero();
            for (int32_t k = 0; k < kFull; k += L) {
                const Vec a = Ops::load(s.A + k);
#pragma GCC unroll 8
                for (int32_t j = 0; j < 8; ++j) c[j] = Ops::madd(a, Ops::load(b[j] + k), c[j]);
            }
            if (tail) {
                const Vec a = Ops::loadTail(s.A + kFull, tailLanes);
#pragma GCC unroll 8
                for (int32_t j = 0; j < 8; ++j) {
                    c[j] = Ops::madd(a, Ops::loadTail(b[j] + kFull, tailLanes), c[j]);
                }
            }
            Ops::storeDot8(s, s.C + n0, c);
        };
        // Consecutive calls on a thread walk the groups of eight columns in
        // opposite orders of chunks (each chunk in column order), so that a call
        // starts on the rows of B the call before read last, still in L1 rather
        // than read again from L2. The order changes no column's sums. A chunk is
        // kDotWalkChunkBytes of B (half of L1); case: the recurrent_NT rows of
        // sgemm_bench and the LSTM steps of ocr_rec and vad_lstm.
        constexpr int64_t kDotWalkChunkBytes = 16 * 1024;
        static thread_local bool backwards = false;
        const int32_t groups = bBytes > kDotAheadMostBytes ? 0 : (end - n) / 8;
        if (groups > 0) {
            backwards = !backwards;
            const int64_t groupBytes = static_cast<int64_t>(s.ldb) * 8 * sizeof(float);
            const auto chunk = static_cast<int32_t>(
                groupBytes >= kDotWalkChunkBytes ? 1 : kDotWalkChunkBytes / groupBytes);
            const int32_t chunks = (groups + chunk - 1) / chunk;
            for (int32_t i = 0; i < chunks; ++i) {
                const int32_t g0 = (backwards ? chunks - 1 - i : i) * chunk;
                const int32_t g1 = g0 + chunk < groups ? g0 + chunk : groups;
                for (int32_t g = g0; g < g1; ++g) eight(n + 8 * g);
            }
            n += 8 * groups;
        }
    }
    for (; n + 4 <= end; n += 4) {
        const float* b0 = s.B + sgemmOffset(n, s.ldb);
        const float* b1 = b0 + s.ldb;
        const float* b2 = b1 + s.ldb;
        const float* b3 = b2 + s.ldb;
        Vec c0 = Ops::zero(), c1 = Ops::zero(), c2 = Ops::zero(), c3 = Ops::zero();
        const auto step = [&](int32_t k) {
            const Vec a = Ops::load(s.A + k);
            c0 = Ops::madd(a, Ops::load(b0 + k), c0);
            c1 = Ops::madd(a, Ops::load(b1 + k), c1);
            c2 = Ops::madd(a, Ops::load(b2 + k), c2);
            c3 = Ops::madd(a, Ops::load(b3 + k), c3);
        };
        int32_t k = 0;
        for (; ahead && k + kDotLine <= kFull; k += kDotLine) {
            // Each row kDotAhead floats on; past its end, the next four rows' first
            // floats as far on (past B's last row: prefetching never faults). The
            // sums go in the same order as one vector at a time.
            const int32_t next = k + kDotAhead;
            const int64_t at = next < s.K ? next : sgemmOffset(4, s.ldb) + (next - s.K);
            __builtin_prefetch(b0 + at, 0, 3);
            __builtin_prefetch(b1 + at, 0, 3);
            __builtin_prefetch(b2 + at, 0, 3);
            __builtin_prefetch(b3 + at, 0, 3);
#pragma GCC unroll 4
            for (int32_t v = 0; v < kDotLine; v += L) step(k + v);
        }
        for (; k < kFull; k += L) step(k);
        if (Ops::kVectorDotTail && tail) {
            const Vec a = Ops::loadTail(s.A + kFull, tailLanes);
            c0 = Ops::madd(a, Ops::loadTail(b0 + kFull, tailLanes), c0);
            c1 = Ops::madd(a, Ops::loadTail(b1 + kFull, tailLanes), c1);
            c2 = Ops::madd(a, Ops::loadTail(b2 + kFull, tailLanes), c2);
            c3 = Ops::madd(a, Ops::loadTail(b3 + kFull, tailLanes), c3);
        }
        Ops::storeDot(s, s.C + n, c0, s.A, b0, kFull);
        Ops::storeDot(s, s.C + n + 1, c1, s.A, b1, kFull);
        Ops::storeDot(s, s.C + n + 2, c2, s.A, b2, kFull);
        Ops::storeDot(s, s.C + n + 3, c3, s.A, b3, kFull);
    }
    for (; n < end; ++n) {
        const float* b = s.B + sgemmOffset(n, s.ldb);
        Vec c = Ops::zero();
        for (int32_t k = 0; k < kFull; k += L) {
            c = Ops::madd(Ops::load(s.A + k), Ops::load(b + k), c);
        }
        if (Ops::kVectorDotTail && tail) {
            c = Ops::madd(Ops::loadTail(s.A + kFull, tailLanes),
                          Ops::loadTail(b + kFull, tailLanes), c);
        }
        Ops::storeDot(s, s.C + n, c, s.A, b, kFull);
    }
}

// The dot form over B in the one-stream layout (sgemm_kernels.h: groups of
// kSgemmDotStreamRows rows, each k block of kSgemmDotStreamBlock floats holding the
// group's rows one after the other, rows and k padded with zeros), args.B that
// layout (args.ldb unused). Units are the groups [first, end). Each column takes
// sgemmRowVectorNT's madds in its order: the whole vectors of k, then the last k as
// a tail vector (whose lanes past K read the zeros of both A's tail load and the
// padding) or one by one in storeDot from the last block's row. The rows past N
// of the last group are computed and dropped. A read-once B is then one stream
// through memory, its lines requested ahead.
template <typename Ops>
void sgemmDotStream(const SgemmArgs& s, int32_t first, int32_t end) {
    using Vec = typename Ops::Vec;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t R = kSgemmDotStreamRows;
    constexpr int32_t KB = kSgemmDotStreamBlock;
    static_assert(KB % L == 0, "a stream block holds whole vectors");
    const int32_t kFull = s.K & ~(L - 1);
    const bool tail = kFull < s.K;
    const typename Ops::Tail tailLanes = Ops::tail(s.K - kFull);
    const int64_t groupFloats = static_cast<int64_t>(R) * ((s.K + KB - 1) / KB * KB);
    // The block of the last k, where SSE2's storeDot reads them one by one: row
    // r's element k at lastBlock + r * KB + k - kLast.
    const int32_t kLast = s.K & ~(KB - 1);
    // A read-once B comes from memory: its lines are requested 16 KiB ahead, a load
    // slot a line against waiting on it (nearer requests arrive late, farther ones
    // gain nothing). Case: nodra_run --profile of the MobileNet-v3 heads.
    constexpr int32_t kDotStreamAhead = 4096;
    for (int32_t g = first; g < end; ++g) {
        const float* b = s.B + static_cast<int64_t>(g) * groupFloats;
        Vec c0 = Ops::zero(), c1 = Ops::zero(), c2 = Ops::zero(), c3 = Ops::zero();
        int32_t k = 0;
        for (; k + KB <= kFull; k += KB, b += R * KB) {
            // The stream's lines kDotStreamAhead floats on (past B's end: prefetching
            // never faults), one request per line.
            for (int32_t r = 0; r < R; ++r) __builtin_prefetch(b + kDotStreamAhead + r * KB, 0, 3);
#pragma GCC unroll 4
            for (int32_t v = 0; v < KB; v += L) {
                const Vec a = Ops::load(s.A + k + v);
                c0 = Ops::madd(a, Ops::load(b + v), c0);
                c1 = Ops::madd(a, Ops::load(b + KB + v), c1);
                c2 = Ops::madd(a, Ops::load(b + 2 * KB + v), c2);
                c3 = Ops::madd(a, Ops::load(b + 3 * KB + v), c3);
            }
        }
        // The last, partial block: its whole vectors, then the tail vector.
        for (int32_t v = 0; k + v < kFull; v += L) {
            const Vec a = Ops::load(s.A + k + v);
            c0 = Ops::madd(a, Ops::load(b + v), c0);
            c1 = Ops::madd(a, Ops::load(b + KB + v), c1);
            c2 = Ops::madd(a, Ops::load(b + 2 * KB + v), c2);
            c3 = Ops::madd(a, Ops::load(b + 3 * KB + v), c3);
        }
        if (Ops::kVectorDotTail && tail) {
            const int32_t v = kFull - k;
            const Vec a = Ops::loadTail(s.A + kFull, tailLanes);
            c0 = Ops::madd(a, Ops::load(b + v), c0);
            c1 = Ops::madd(a, Ops::load(b + KB + v), c1);
            c2 = Ops::madd(a, Ops::load(b + 2 * KB + v), c2);
            c3 = Ops::madd(a, Ops::load(b + 3 * KB + v), c3);
        }
        // b is the last block here (k = kLast whenever a k is left for storeDot).
        const float* row = b - kLast;
        const int32_t n = g * R;
        const int32_t rows = s.N - n < R ? s.N - n : R;
        Ops::storeDot(s, s.C + n, c0, s.A, row, kFull);
        if (rows > 1) Ops::storeDot(s, s.C + n + 1, c1, s.A, row + KB, kFull);
        if (rows > 2) Ops::storeDot(s, s.C + n + 2, c2, s.A, row + 2 * KB, kFull);
        if (rows > 3) Ops::storeDot(s, s.C + n + 3, c3, s.A, row + 3 * KB, kFull);
    }
}

}  // namespace
}  // namespace nodra::blas
