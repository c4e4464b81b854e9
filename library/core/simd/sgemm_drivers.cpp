#include "core/simd/sgemm_drivers.h"

#include <algorithm>
#include <limits>

#include "core/simd/aligned_alloc.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace nodra::blas {

float* sgemmThreadScratch() {
    thread_local std::shared_ptr<float> block;
    if (!block) core::simd::allocateAlignedFloats(block, kSgemmScratchFloats);
    return block.get();
}

float* sgemmWideThreadScratch() {
    thread_local std::shared_ptr<float> block;
    if (!block) core::simd::allocateAlignedFloats(block, kSgemmWideScratchFloats);
    return block.get();
}

namespace {

constexpr int64_t kMaxUnits = std::numeric_limits<int32_t>::max();

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t roundUp(int64_t v, int64_t multiple) { return ceilDiv(v, multiple) * multiple; }

struct Spread {
    const SgemmPoolRef& pool;
    const SgemmTaskSetRef& taskSet;
    int64_t taskCount;  // at least 1

    int64_t threads() const { return pool ? std::max<int64_t>(1, pool->getThreadNum()) : 1; }
    // The number of workers the work is cut for: the attached task count, else the
    // pool's threads.
    int64_t parallelism() const { return taskSet ? taskCount : threads(); }
};

// Runs kernel over the units [0, units): chunks of `chunk` units posted to the
// task set, or parallelFor on the pool with `grain`, or inline.
void runUnits(const SgemmArgs& args, SgemmUnitKernel kernel, int64_t units, int64_t chunk,
              int64_t grain, const Spread& spread) {
    if (units <= 0) return;
    if (units > kMaxUnits) {
        throw util::exceptions::NodraInvalidArgument("sgemm: the product is too large.");
    }
    const auto total = static_cast<int32_t>(units);
    if (spread.taskSet) {
        chunk = std::clamp<int64_t>(chunk, 1, units);
        for (int64_t first = 0; first < units; first += chunk) {
            const auto from = static_cast<int32_t>(first);
            const auto to = static_cast<int32_t>(std::min(first + chunk, units));
            spread.taskSet->add([args, kernel, from, to] { kernel(args, from, to); });
        }
        return;
    }
    if (spread.pool && spread.pool->getThreadNum() > 1) {
        const auto g = static_cast<int32_t>(std::clamp<int64_t>(grain, 1, units));
        util::parallelFor(*spread.pool, 0, total, g,
                          [&args, kernel](int32_t from, int32_t to) { kernel(args, from, to); });
        return;
    }
    kernel(args, 0, total);
}

void runTiled(const SgemmArgs& a, SgemmUnitKernel kernel, int32_t tileRows, int32_t tileCols,
              const Spread& spread) {
    const int64_t tiles = ceilDiv(a.M, tileRows) * ceilDiv(a.N, tileCols);
    runUnits(a, kernel, tiles, ceilDiv(tiles, spread.taskCount), 1, spread);
}

// Narrow C (N <= 3) with dense operands: lda = K and ldb = N.
bool isDenseNarrow(const SgemmArgs& a) { return a.lda == a.K && a.ldb == a.N; }

// ---------------------------------------------------------------------------
// AVX-512 family: square tiles of 32, 64 or 128.

// Kernels by transpose case (transA * 2 + transB) and tile side (32, 64, 128).
const SgemmUnitKernel kAvx512TileKernels[4][3] = {
    {avx512::avx512TileKernelNN32, avx512::avx512TileKernelNN64, avx512::avx512TileKernelNN128},
    {avx512::avx512TileKernelNT32, avx512::avx512TileKernelNT64, avx512::avx512TileKernelNT128},
    {avx512::avx512TileKernelTN32, avx512::avx512TileKernelTN64, avx512::avx512TileKernelTN128},
    {avx512::avx512TileKernelTT32, avx512::avx512TileKernelTT64, avx512::avx512TileKernelTT128}};

// One task per worker: each a run of consecutive tiles.
void sgemmAvx512Tiled(const SgemmArgs& a, int caseIndex, const Spread& s) {
    const int32_t side = sgemmAvx512TileSize(a.M, a.N, a.K, s.parallelism());
    const SgemmUnitKernel kernel = kAvx512TileKernels[caseIndex][side == 32   ? 0
                                                                 : side == 64 ? 1
                                                                              : 2];
    const int64_t tiles = ceilDiv(a.M, side) * ceilDiv(a.N, side);
    runUnits(a, kernel, tiles, ceilDiv(tiles, s.taskCount), ceilDiv(tiles, s.threads()), s);
}

// Columns; chunks start at multiples of 64.
void avx512RowVectorNNPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, avx512::avx512RowVectorNN, a.N, roundUp(ceilDiv(a.N, s.taskCount), 64), 64, s);
}

void avx512RowVectorNTPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, avx512::avx512RowVectorNT, a.N, ceilDiv(a.N, s.taskCount),
             ceilDiv(a.N, s.threads()), s);
}

// ---------------------------------------------------------------------------
// AVX2 family: tiles of 64 x 16.

void sgemmAvx2TiledNN(const SgemmArgs& a, const Spread& s) {
    runTiled(a, avx2::avx2TileKernelNN, avx2::kTileRows, avx2::kTileCols, s);
}
void sgemmAvx2TiledNT(const SgemmArgs& a, const Spread& s) {
    runTiled(a, avx2::avx2TileKernelNT, avx2::kTileRows, avx2::kTileCols, s);
}
void sgemmAvx2TiledTN(const SgemmArgs& a, const Spread& s) {
    runTiled(a, avx2::avx2TileKernelTN, avx2::kTileRows, avx2::kTileCols, s);
}
void sgemmAvx2TiledTT(const SgemmArgs& a, const Spread& s) {
    runTiled(a, avx2::avx2TileKernelTT, avx2::kTileRows, avx2::kTileCols, s);
}

// Columns; chunks start at multiples of 32.
void avx2RowVectorNNPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, avx2::avx2RowVectorNN, a.N, roundUp(ceilDiv(a.N, s.taskCount), 32), 32, s);
}

void avx2RowVectorNTPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, avx2::avx2RowVectorNT, a.N, ceilDiv(a.N, s.taskCount), ceilDiv(a.N, s.threads()),
             s);
}

// Columns; chunks start at multiples of 8, and a pool chunk holds about 131072
// multiply-adds.
void sgemmAvx2ThinNN(const SgemmArgs& a, const Spread& s) {
    const int64_t work = static_cast<int64_t>(a.M) * a.K;
    const int64_t grain = work > 0 ? roundUp(ceilDiv(131072, work), 8) : a.N;
    runUnits(a, avx2::avx2ThinNN, a.N, roundUp(ceilDiv(a.N, s.taskCount), 8), grain, s);
}

// Blocks of 16 columns.
void sgemmAvx2ThinNT(const SgemmArgs& a, const Spread& s) {
    const int64_t blocks = ceilDiv(a.N, avx2::kThinBlockCols);
    runUnits(a, avx2::avx2ThinNT, blocks, ceilDiv(blocks, s.taskCount),
             ceilDiv(blocks, s.threads()), s);
}

// ---------------------------------------------------------------------------
// SSE family: tiles of 32 x 32.

void sgemmSseTiledNN(const SgemmArgs& a, const Spread& s) {
    runTiled(a, sse::sseTileKernelNN, sse::kTileRows, sse::kTileCols, s);
}
void sgemmSseTiledNT(const SgemmArgs& a, const Spread& s) {
    runTiled(a, sse::sseTileKernelNT, sse::kTileRows, sse::kTileCols, s);
}
void sgemmSseTiledTN(const SgemmArgs& a, const Spread& s) {
    runTiled(a, sse::sseTileKernelTN, sse::kTileRows, sse::kTileCols, s);
}
void sgemmSseTiledTT(const SgemmArgs& a, const Spread& s) {
    runTiled(a, sse::sseTileKernelTT, sse::kTileRows, sse::kTileCols, s);
}

void sseRowVectorNNPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, sse::sseRowVectorNN, a.N, roundUp(ceilDiv(a.N, s.taskCount), 16), 16, s);
}

void sseRowVectorNTPath(const SgemmArgs& a, const Spread& s) {
    runUnits(a, sse::sseRowVectorNT, a.N, ceilDiv(a.N, s.taskCount), ceilDiv(a.N, s.threads()), s);
}

// Columns; chunks start at multiples of 4, and a pool chunk holds at least 65536
// multiply-adds.
void sgemmSseThinNN(const SgemmArgs& a, const Spread& s) {
    const int64_t work = static_cast<int64_t>(a.M) * a.K;
    const int64_t grain = work > 0 ? roundUp((work + 65535) / work, 4) : a.N;
    runUnits(a, sse::sseThinNN, a.N, roundUp(ceilDiv(a.N, s.taskCount), 4), grain, s);
}

// K = 0: C = alpha * 0 (+ beta * C), without touching A or B (which may then be
// null). On the calling thread: there is nothing to multiply.
void sgemmZeroDepth(const SgemmArgs& a) {
    const float value = 0.0f * a.alpha;
    for (int32_t m = 0; m < a.M; ++m) {
        float* c = a.C + static_cast<ptrdiff_t>(m) * a.ldc;
        for (int32_t n = 0; n < a.N; ++n) c[n] = a.beta == 0.0f ? value : value + a.beta * c[n];
    }
}

// Products with nothing to compute: empty C, or K = 0.
bool handledTrivially(const SgemmArgs& a) {
    if (a.M <= 0 || a.N <= 0) return true;
    if (a.K > 0) return false;
    sgemmZeroDepth(a);
    return true;
}

Spread makeSpread(const SgemmPoolRef& pool, const SgemmTaskSetRef& taskSet, int32_t taskCount) {
    return Spread{pool, taskSet, std::max<int64_t>(1, taskCount)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Drivers

int32_t sgemmAvx512TileSize(int32_t M, int32_t N, int32_t K, int64_t parallelism) {
    // Sizes as unsigned 32-bit values; the area products in 64 bits, where they
    // cannot wrap.
    const uint64_t m = static_cast<uint32_t>(M);
    const uint64_t n = static_cast<uint32_t>(N);
    const uint64_t k = static_cast<uint32_t>(K);
    const uint64_t p = static_cast<uint64_t>(std::max<int64_t>(1, parallelism));
    if (m <= 32 || n <= 32 || k <= 32) return 32;
    if (m > 64 && n > 64 && k > 64 &&
        std::max<uint64_t>(m, 128) * std::max<uint64_t>(n, 128) >= 16384 * p) {
        return 128;
    }
    if (std::max<uint64_t>(m, 64) * std::max<uint64_t>(n, 64) >= 4096 * p) return 64;
    return 32;
}

void sgemmAvx512NN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        avx512RowVectorNNPath(a, s);
    } else {
        sgemmAvx512Tiled(a, 0, s);
    }
}

void sgemmAvx512NT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        avx512RowVectorNTPath(a, s);
    } else {
        sgemmAvx512Tiled(a, 1, s);
    }
}

void sgemmAvx512TN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmAvx512Tiled(a, 2, makeSpread(pool, taskSet, taskCount));
}

void sgemmAvx512TT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmAvx512Tiled(a, 3, makeSpread(pool, taskSet, taskCount));
}

void sgemmAvx2NN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        avx2RowVectorNNPath(a, s);
    } else if (a.M >= 4 && a.K >= 8) {
        sgemmAvx2TiledNN(a, s);
    } else if (a.N >= 4) {
        sgemmAvx2ThinNN(a, s);
    } else if (isDenseNarrow(a)) {
        avx2::avx2NarrowNN(a);  // always on the calling thread
    } else {
        sgemmAvx2TiledNN(a, s);
    }
}

void sgemmAvx2NT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        avx2RowVectorNTPath(a, s);
    } else if (a.M > 4) {
        sgemmAvx2TiledNT(a, s);
    } else {
        sgemmAvx2ThinNT(a, s);
    }
}

void sgemmAvx2TN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmAvx2TiledTN(a, makeSpread(pool, taskSet, taskCount));
}

void sgemmAvx2TT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmAvx2TiledTT(a, makeSpread(pool, taskSet, taskCount));
}

void sgemmSseNN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        sseRowVectorNNPath(a, s);
    } else if (a.M >= 4 && a.K >= 8) {
        sgemmSseTiledNN(a, s);
    } else if (a.N >= 4) {
        sgemmSseThinNN(a, s);
    } else if (isDenseNarrow(a)) {
        sse::sseNarrowNN(a);  // always on the calling thread
    } else {
        sgemmSseTiledNN(a, s);
    }
}

void sgemmSseNT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount) {
    if (handledTrivially(a)) return;
    const Spread s = makeSpread(pool, taskSet, taskCount);
    if (a.M == 1) {
        sseRowVectorNTPath(a, s);
    } else {
        sgemmSseTiledNT(a, s);
    }
}

void sgemmSseTN(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmSseTiledTN(a, makeSpread(pool, taskSet, taskCount));
}

void sgemmSseTT(const SgemmArgs& a, SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount) {
    if (handledTrivially(a)) return;
    sgemmSseTiledTT(a, makeSpread(pool, taskSet, taskCount));
}

const SgemmFamily kSgemmAvx512Family = {
    {sgemmAvx512NN, sgemmAvx512NT, sgemmAvx512TN, sgemmAvx512TT}};
const SgemmFamily kSgemmAvx2Family = {{sgemmAvx2NN, sgemmAvx2NT, sgemmAvx2TN, sgemmAvx2TT}};
const SgemmFamily kSgemmSseFamily = {{sgemmSseNN, sgemmSseNT, sgemmSseTN, sgemmSseTT}};

const SgemmFamily* selectSgemmFamily(const util::CPUInfo& cpu) {
    if (cpu.hasAvx512Level()) return &kSgemmAvx512Family;
    if (cpu.hasAvx2Level()) return &kSgemmAvx2Family;
    if (cpu.hasSse2Level()) return &kSgemmSseFamily;
    return nullptr;
}

}  // namespace nodra::blas
