#include "core/simd/sgemm_drivers.h"

#include <algorithm>
#include <limits>

#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/simd_blas_module.h"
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

using core::simd::IsaLevel;

constexpr int64_t kMaxUnits = std::numeric_limits<int32_t>::max();
// Multiply-adds an operand element read counts as when a product's work is weighed
// (see runUnits): about the ratio of a square product's rate to a skinny one's.
constexpr double kSgemmReadWork = 8.0;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The fewest columns for which sgemmRunPackedB packs A: the packing, once per
// product, pays off over the columns that read it (vit_block's products of 768
// and more columns gain; minilm's 128 x 384 x 384 projections do not).
constexpr int32_t kPackAMinCols = 768;

int64_t roundUp(int64_t v, int64_t multiple) { return ceilDiv(v, multiple) * multiple; }

// sgemmPackedBOnHugePages: a pack goes to the kept weights' huge pages when at most
// 1/kPackedBMostUnusedShare of it is unused panel depth. The pool trades the
// streamed weights' TLB misses and the prefetchers' stops at 4 KiB pages against
// the unused depth, which huge pages make resident (minilm's K = 384 on AVX-512's K
// blocks of 768 left half of every panel unused: hence its shallow weights' blocks). Case:
// vit_block, encoder_layer and minilm at 4 threads, paired profiles (bench/notes/models.md).
constexpr size_t kPackedBMostUnusedShare = 8;

}  // namespace

struct SgemmSpread {
    const SgemmPoolRef& pool;
    const SgemmTaskSetRef& taskSet;
    int64_t taskCount;  // at least 1

    int64_t threads() const { return pool ? std::max<int64_t>(1, pool->getThreadNum()) : 1; }
    // The number of workers the product is cut for: the attached task count, else
    // the tasks its multiply-adds are worth on the pool (runUnits splits it into no
    // more), so a small product on many threads keeps the tiles one thread uses.
    int64_t parallelism(const SgemmArgs& a) const {
        if (taskSet) return taskCount;
        // M * N is below 2^62; the product with K saturates.
        const uint64_t area = static_cast<uint64_t>(a.M) * static_cast<uint64_t>(a.N);
        const auto depth = static_cast<uint64_t>(a.K);
        const uint64_t work = area > ~uint64_t{0} / depth ? ~uint64_t{0} : area * depth;
        return util::tasksForWork(threads(), work, util::kMinTaskMultiplyAdds);
    }
};

namespace {

using Spread = SgemmSpread;

// The work of one of a product's `units` equal units when a pool weighs whether
// splitting pays: a product of fewer than two tasks' worth runs on the caller. Its
// work is its multiply-adds, but at least kSgemmReadWork per operand element: a
// skinny product streams an operand at one or a few multiply-adds per element
// loaded, so its multiply-adds alone kept it on one thread (sgemm_bench
// vector_N1; bench/notes/sgemm.md).
uint64_t unitWork(const SgemmArgs& args, int64_t units) {
    const double multiplyAdds = static_cast<double>(args.M) * args.N * args.K;
    const double reads = (static_cast<double>(args.M) + args.N) * args.K;
    const double work = std::max(multiplyAdds, kSgemmReadWork * reads);
    return static_cast<uint64_t>(std::min(work / static_cast<double>(units) + 1.0, 9.0e18));
}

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
        util::parallelForWork(
            *spread.pool, 0, units, std::clamp<int64_t>(grain, 1, units), unitWork(args, units),
            util::kMinTaskMultiplyAdds, [&args, kernel](int64_t from, int64_t to) {
                kernel(args, static_cast<int32_t>(from), static_cast<int32_t>(to));
            });
        return;
    }
    kernel(args, 0, total);
}

// The tiles of the tiled path as a pool splits them (see runTiledWith).
struct TileGrid {
    SgemmUnitKernel kernel;
    int32_t tileRows;  // rows of C per tile
    int32_t tileCols;  // columns of C per tile
    bool transA;
    bool transB;
    bool packedB;  // B pre-packed (SgemmArgs::packedCol0)
};

// One call of the tile kernel on the sub-product of rows [m0, m0 + rows) and
// columns [j0, j0 + cols) of C (inside the product), with its operands, C and
// epilogue moved to the corner; with a pre-packed B the columns lie in one tile
// column of the pack. The kernels' sums of an element do not depend on where its
// tile starts, so C gets the bits of the whole product's walk.
void runRectangle(const SgemmArgs& a, const TileGrid& g, int32_t m0, int32_t rows, int32_t j0,
                  int32_t cols) {
    SgemmArgs sub = a;
    sub.M = rows;
    sub.N = cols;
    sub.A = a.A + (g.transA ? static_cast<ptrdiff_t>(m0) : static_cast<ptrdiff_t>(m0) * a.lda);
    if (g.packedB) {
        sub.packedN = a.packedN > 0 ? a.packedN : a.N;
        sub.packedCol0 = a.packedCol0 + j0;
    } else {
        sub.B = a.B + (g.transB ? static_cast<ptrdiff_t>(j0) * a.ldb : j0);
    }
    sub.C = a.C + static_cast<ptrdiff_t>(m0) * a.ldc + j0;
    SgemmEpilogue epilogue;
    if (a.epilogue != nullptr) {
        epilogue = *a.epilogue;
        if (epilogue.rowBias != nullptr) epilogue.rowBias += m0;
        if (epilogue.colBias != nullptr) epilogue.colBias += j0;
        if (epilogue.addend != nullptr) {
            epilogue.addend += static_cast<int64_t>(m0) * epilogue.ldAddend + j0;
        }
        sub.epilogue = &epilogue;
    }
    const auto tiles = static_cast<int32_t>(ceilDiv(rows, g.tileRows) * ceilDiv(cols, g.tileCols));
    g.kernel(sub, 0, tiles);
}

// The split of a product of few tiles: `bands` row bands x `strips` column strips,
// the pieces numbered strip by strip. Band b holds the row units [M units * b /
// bands, M units * (b + 1) / bands) of splitRows rows, strip s likewise the column
// units of splitCols columns, so pieces differ by at most one unit per side.
struct Split {
    int64_t rowUnits, colUnits;
    int64_t bands, strips;
    int32_t unitRows, unitCols;
};

// The pieces one per task, each strip cut where the pack's tile columns end when B
// is pre-packed (a rectangle of the pre-packed kernels lies in one of them).
void runPieces(const SgemmArgs& a, const TileGrid& g, const Split& p, int64_t from, int64_t to) {
    for (int64_t piece = from; piece < to; ++piece) {
        const int64_t s = piece / p.bands;
        const int64_t b = piece % p.bands;
        const auto m0 = static_cast<int32_t>(p.rowUnits * b / p.bands * p.unitRows);
        const auto m1 = static_cast<int32_t>(
            std::min<int64_t>(a.M, p.rowUnits * (b + 1) / p.bands * p.unitRows));
        auto j = static_cast<int32_t>(p.colUnits * s / p.strips * p.unitCols);
        const auto j1 = static_cast<int32_t>(
            std::min<int64_t>(a.N, p.colUnits * (s + 1) / p.strips * p.unitCols));
        while (j < j1) {
            int32_t end = j1;
            if (g.packedB) {
                const int32_t packed = a.packedCol0 + j;
                end = std::min(j1, j + (g.tileCols - packed % g.tileCols));
            }
            runRectangle(a, g, m0, m1 - m0, j, end - j);
            j = end;
        }
    }
}

// Fewer tiles than kSplitTilesPerThread per thread: the tiles are too few, or of
// too unequal sizes at the product's edges, to share out evenly (128 x 768 on
// AVX-512 is 2 x 3 tiles of 96 and 32 rows, for 8 threads).
constexpr int64_t kSplitTilesPerThread = 4;

// Pieces per task the split aims for, handed out one at a time to the threads
// that come free: with one piece per thread a thread whose vCPU is taken by
// other load (or woken late) holds up the product by its whole share.
constexpr int64_t kSplitPiecesPerTask = 3;

// The most tasks one fast-path loop of the pool takes (util::ThreadPool::runIndexed).
constexpr int64_t kMaxIndexedPieces = 65535;

// The least multiply-adds (as unitWork weighs them) a task of such a product
// carries: a quarter of a compute task's. These are the fully connected layers of
// small models, a few rows of activations by a layer's weights, whose pieces
// stream their part of B (bench/models small_gemm; bench/notes/sgemm.md).
constexpr uint64_t kSplitMinTaskWork = util::kMinTaskMultiplyAdds / 4;

// A row of A that a piece packs weighs as this many columns of the pre-packed B
// it streams when a split on a family whose rectangles pack A (splitPacksA)
// chooses its bands and strips: it trades every strip's packing of all the rows
// against every band's stream of all of B. Case: sgemm_bench encoder_NT and
// transformer_NT AVX512-packedB on 4 threads, 197 x 768 x 3072 and 128 x 384 x
// 1536 (bench/notes/models.md).
constexpr int64_t kSplitPackedARowWeight = 4;

// The widest column strip of a product on a pre-packed B that runTiledWith cuts for
// a pool when N > M: a strip's part of B and all of A then stay in a core's L2
// while its tile rows pass over them. Case: vit_block's 197 x 3072 x 768 and 197 x
// 2304 x 768 and encoder_layer's 128 x 3072 x 768 on 4 threads (bench/notes/models.md).
constexpr int32_t kPackedStripMostCols = 64;

// The widest strip of the split of a product of few tiles on a pre-packed B
// (runTiledWith): a rectangle's block of B (a K block of the pack by the strip's
// columns) then stays in a core's L2 beside its band of packed A. Case: vit_block's
// 197 x 768 x 3072 on 4 threads (bench/notes/models.md).
constexpr int64_t kFewTilesPackedStripMostCols = 128;

// The split of such a product (or of a wider one into column strips, see
// runTiledWith) into at most `pieces` pieces of about equal area:
// column strips first (each piece then reads only its part of B, the larger
// operand of a layer's weights on a few rows of activations, the pieces sharing
// A), row bands when the columns give fewer units than pieces. On a pre-packed B
// (packedB) whose rectangles pack their rows of A (splitPacksA), the bands and
// strips of the least weighed traffic instead: strips x M rows of A packed at
// kSplitPackedARowWeight against bands x N columns of B streamed, the fewer bands
// of equal weights (vit_block's 197 x 768 x 3072 on 12 pieces: 4 bands of 3
// strips, A packed three times rather than twelve).
Split splitFor(const SgemmKernels& k, const SgemmArgs& a, bool transA, bool packedB,
               int64_t pieces) {
    Split p{};
    p.unitRows = std::max(1, k.splitRows);
    p.unitCols = std::max(1, k.splitCols);
    p.rowUnits = ceilDiv(a.M, p.unitRows);
    p.colUnits = ceilDiv(a.N, p.unitCols);
    p.strips = std::min(p.colUnits, pieces);
    p.bands = std::min(p.rowUnits, std::max<int64_t>(1, pieces / p.strips));
    if (!packedB || k.splitPacksA == nullptr || !k.splitPacksA(transA, a.lda)) return p;
    const auto weight = [&a](int64_t bands, int64_t strips) {
        return strips * a.M * kSplitPackedARowWeight + bands * static_cast<int64_t>(a.N);
    };
    int64_t best = weight(p.bands, p.strips);
    for (int64_t bands = 2; bands <= std::min(p.rowUnits, pieces); ++bands) {
        const int64_t strips = std::min(p.colUnits, pieces / bands);
        if (weight(bands, strips) < best) {
            best = weight(bands, strips);
            p.bands = bands;
            p.strips = strips;
        }
    }
    return p;
}

// The tiled path: one task per chunk of consecutive tiles; on a pool a grain of
// one tile, or one run per thread. kernel(k, transA, transB, choice) is the tile
// kernel of each choice (the case's unpacked kernels, or those reading a
// pre-packed B: packedB).
// On a pool, a product of few tiles (kSplitTilesPerThread) is cut into pieces of
// about equal area (splitFor), kSplitPiecesPerTask per task, on a pre-packed B in
// strips of at most kFewTilesPackedStripMostCols columns. Otherwise a product wider than tall
// (N > M: B, a layer's weights on a few rows of activations, is the larger
// operand) with several tile rows is cut into piecesForWork column strips of
// whole register panels that differ by at most one panel: each strip reads only
// its own part of B, the threads sharing the smaller A (row-major, two threads
// read each column of B; sgemm_bench transformer_NN/AVX2 128 x 768 x 3072 on 3
// threads, bench/notes/sgemm.md), on a pre-packed B at most kPackedStripMostCols
// columns wide. Runs of whole tiles would not share out
// evenly: 197 x 768 has six tile columns of 96 + 96 + 5 rows for four threads,
// two of which ran two (sgemm_bench encoder_NT; bench/notes/sgemm.md).
void runTiledWith(const SgemmKernels& k, SgemmFormKernel kernel, const SgemmArgs& a,
                  const Spread& s, bool transA, bool transB, bool packedB) {
    const int32_t choice = sgemmTileChoice(k, a.M, a.N, a.K, s.parallelism(a));
    const SgemmUnitKernel tile = kernel(k, transA, transB, choice);
    const int64_t rows = ceilDiv(a.M, k.tileRows[choice]);
    const int64_t count = rows * ceilDiv(a.N, k.tileCols[choice]);
    const int64_t grain = k.tileRunPerThread ? ceilDiv(count, s.threads()) : 1;
    const bool onPool = !s.taskSet && s.pool && s.pool->getThreadNum() > 1;
    const TileGrid grid{tile, k.tileRows[choice], k.tileCols[choice], transA, transB, packedB};
    // One task per piece, taken by thread (util::ThreadPool::runIndexed): thread t
    // starts on the t-th run of the pieces, so that every prediction gives each
    // thread the same pieces of a product instead of whichever piece is next when
    // it comes free; threads that come free early still take the others' last
    // pieces. Case: minilm's and encoder_layer's products at 4 threads, paired
    // profiles (bench/notes/models.md). A pool already looping (a product inside a
    // task) takes them as a task set.
    const auto runSplit = [&a, &grid, &s](const Split& split) {
        const int64_t pieces = split.bands * split.strips;
        struct Loop {
            const SgemmArgs* a;
            const TileGrid* grid;
            const Split* split;
            static void run(const void* self, uint32_t piece) {
                const auto& loop = *static_cast<const Loop*>(self);
                runPieces(*loop.a, *loop.grid, *loop.split, piece, int64_t{piece} + 1);
            }
        };
        const Loop loop{&a, &grid, &split};
        if (pieces <= kMaxIndexedPieces &&
            s.pool->runIndexed(static_cast<uint32_t>(pieces), &Loop::run, &loop, true)) {
            return;
        }
        util::detail::parallelForRange<int64_t>(
            *s.pool, 0, pieces, 1,
            [&a, &grid, &split](int64_t from, int64_t to) { runPieces(a, grid, split, from, to); },
            static_cast<uint64_t>(pieces));
    };
    if (onPool && count < kSplitTilesPerThread * s.threads()) {
        const int64_t tasks = util::tasksForWork(s.threads(), unitWork(a, 1), kSplitMinTaskWork);
        if (tasks <= 1) {
            tile(a, 0, static_cast<int32_t>(count));
            return;
        }
        Split split = splitFor(k, a, transA, packedB, tasks * kSplitPiecesPerTask);
        if (packedB) {
            split.strips = std::max(
                split.strips, std::min(split.colUnits, ceilDiv(a.N, kFewTilesPackedStripMostCols)));
        }
        runSplit(split);
        return;
    }
    if (onPool && rows > 1 && a.N > a.M) {
        int64_t jobs = util::piecesForWork(s.threads(), unitWork(a, 1), util::kMinTaskMultiplyAdds);
        if (jobs > 1) {
            if (packedB) jobs = std::max<int64_t>(jobs, ceilDiv(a.N, kPackedStripMostCols));
            runSplit(splitFor(k, a, transA, packedB, jobs));
            return;
        }
    }
    runUnits(a, tile, count, ceilDiv(count, s.taskCount), grain, s);
}

// The units [0, units) in one chunk per task, on a pool in one run per thread.
void runEvenly(const SgemmArgs& a, SgemmUnitKernel kernel, int64_t units, const Spread& s) {
    runUnits(a, kernel, units, ceilDiv(units, s.taskCount), ceilDiv(units, s.threads()), s);
}

void planTiles(const SgemmKernels* k, SgemmFormKernel kernel, bool transA, bool transB,
               const SgemmArgs& a, const Spread& s) {
    runTiledWith(*k, kernel, a, s, transA, transB, false);
}

// Columns; chunks start at multiples of the kernel's vector block.
void planRow(const SgemmKernels* kp, SgemmFormKernel kernel, bool transA, bool transB,
             const SgemmArgs& a, const Spread& s) {
    const SgemmKernels& k = *kp;
    runUnits(a, kernel(k, transA, transB, 0), a.N,
             roundUp(ceilDiv(a.N, s.taskCount), k.rowVectorMultiple), k.rowVectorMultiple, s);
}

// Jobs per thread of a row vector against a transposed B (the fully connected
// layer of a classifier: one row of activations against the rows of its
// weights), claimed by the threads as they come free. It streams B from memory
// or the shared cache, which some vCPUs of a loaded machine do more slowly than
// others: in runs of one per thread the product waited for the slowest. Each job
// still carries a compute task's work as unitWork weighs it (at least 65536
// elements of B, 256 KiB). Two jobs a thread keep that slack while each job's rows
// of B stay one long stream (few streams started, few claims).
// Cases: ResNet-50's 2048 -> 1000 on 8 threads against one run per thread; the
// MobileNet classifier heads (960 -> 1280 -> 1000, 1280 -> 1000) and ResNet-50's
// on 4 threads against four jobs a thread (bench/notes/sgemm.md).
constexpr int64_t kRowVectorJobsPerThread = 2;

void planDot(const SgemmKernels* k, SgemmFormKernel kernel, bool transA, bool transB,
             const SgemmArgs& a, const Spread& s) {
    const SgemmUnitKernel dot = kernel(*k, transA, transB, 0);
    if (!s.taskSet && s.pool && s.pool->getThreadNum() > 1 && a.N > 0) {
        // Jobs of whole groups of the kernel's four columns.
        util::parallelForWork(
            *s.pool, 0, a.N, 4, unitWork(a, a.N), util::kMinTaskMultiplyAdds,
            [&a, dot](int64_t from, int64_t to) {
                dot(a, static_cast<int32_t>(from), static_cast<int32_t>(to));
            },
            kRowVectorJobsPerThread);
        return;
    }
    runEvenly(a, dot, a.N, s);
}

// Columns; a pool chunk holds at least thinWork multiply-adds.
void planThin(const SgemmKernels* kp, SgemmFormKernel kernel, bool transA, bool transB,
              const SgemmArgs& a, const Spread& s) {
    const SgemmKernels& k = *kp;
    const int64_t work = static_cast<int64_t>(a.M) * a.K;
    const int64_t grain = work > 0 ? roundUp(ceilDiv(k.thinWork, work), k.thinMultiple) : a.N;
    runUnits(a, kernel(k, transA, transB, 0), a.N,
             roundUp(ceilDiv(a.N, s.taskCount), k.thinMultiple), grain, s);
}

// Blocks of columns.
void planThinNT(const SgemmKernels* kp, SgemmFormKernel kernel, bool transA, bool transB,
                const SgemmArgs& a, const Spread& s) {
    const SgemmKernels& k = *kp;
    runEvenly(a, kernel(k, transA, transB, 0), ceilDiv(a.N, k.thinNTBlockCols), s);
}

// Rows, always on the calling thread.
void planNarrow(const SgemmKernels* k, SgemmFormKernel kernel, bool transA, bool transB,
                const SgemmArgs& a, const Spread&) {
    kernel(*k, transA, transB, 0)(a, 0, a.M);
}

// Column panels; chunks start at panels.
void planSmallK(const SgemmKernels* kp, SgemmFormKernel kernel, bool transA, bool transB,
                const SgemmArgs& a, const Spread& s) {
    const SgemmKernels& k = *kp;
    runEvenly(a, kernel(k, transA, transB, 0), ceilDiv(a.N, k.packedBPanelCols), s);
}

// The epilogue of one element in scalar form, with the bits of the kernels' vector
// steps (the packed maximum and minimum give their second operand for NaN).
float finishScalar(const SgemmEpilogue& e, float v, int32_t i, int32_t j) {
    if (e.rowBias != nullptr) v += e.rowBias[i];
    if (e.colBias != nullptr) v += e.colBias[j];
    if (e.addend != nullptr) v += e.addend[static_cast<int64_t>(i) * e.ldAddend + j];
    return sgemmActivateScalar(e, v);
}

// The epilogue over all of C, after a product computed without it.
void finishAll(const SgemmArgs& a) {
    if (a.epilogue == nullptr) return;
    for (int32_t m = 0; m < a.M; ++m) {
        float* c = a.C + static_cast<ptrdiff_t>(m) * a.ldc;
        for (int32_t n = 0; n < a.N; ++n) c[n] = finishScalar(*a.epilogue, c[n], m, n);
    }
}

// K = 0: C = alpha * 0 (+ beta * C), without touching A or B (which may then be
// null), then the epilogue. On the calling thread: there is nothing to multiply.
void sgemmZeroDepth(const SgemmArgs& a) {
    const float value = 0.0f * a.alpha;
    for (int32_t m = 0; m < a.M; ++m) {
        float* c = a.C + static_cast<ptrdiff_t>(m) * a.ldc;
        for (int32_t n = 0; n < a.N; ++n) c[n] = a.beta == 0.0f ? value : value + a.beta * c[n];
    }
    finishAll(a);
}

void runReference(bool transA, bool transB, const SgemmArgs& a) {
    sgemmReference(a.A, a.B, a.C, static_cast<uint32_t>(a.M), static_cast<uint32_t>(a.N),
                   static_cast<uint32_t>(a.K), a.alpha, a.lda, a.ldb, transA, transB, a.beta,
                   a.ldc);
    finishAll(a);
}

// The portable level: the scalar reference on the calling thread, or as one task
// of the set.
void planReference(const SgemmKernels*, SgemmFormKernel, bool transA, bool transB,
                   const SgemmArgs& a, const Spread& s) {
    if (s.taskSet) {
        s.taskSet->add([transA, transB, a] { runReference(transA, transB, a); });
    } else {
        runReference(transA, transB, a);
    }
}

// The forms' unit kernels in a level's record.
SgemmUnitKernel tileKernel(const SgemmKernels& k, bool transA, bool transB, int32_t choice) {
    return k.tile[(transA ? 2 : 0) + (transB ? 1 : 0)][choice];
}
SgemmUnitKernel packedBTileKernel(const SgemmKernels& k, bool transA, bool, int32_t choice) {
    return k.tilePackedB[transA ? 1 : 0][choice];
}
SgemmUnitKernel streamedBPackedATileKernel(const SgemmKernels& k, bool, bool, int32_t choice) {
    return k.tileStreamedBPackedA[choice];
}
SgemmUnitKernel rowKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.rowVectorNN; }
SgemmUnitKernel dotKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.rowVectorNT; }
SgemmUnitKernel thinKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.thinNN; }
SgemmUnitKernel thinNTKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.thinNT; }
SgemmUnitKernel narrowKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.narrowNN; }
SgemmUnitKernel smallKKernel(const SgemmKernels& k, bool, bool, int32_t) { return k.tileSmallK; }
SgemmUnitKernel noKernel(const SgemmKernels&, bool, bool, int32_t) { return nullptr; }

// Where the forms apply. Only the tile kernels apply an epilogue, so a product
// with one takes a tiled form (or the small-K tiles, which apply it too).
bool isVectorLevel(IsaLevel level) { return level != IsaLevel::NOSIMD; }
bool isPlainProduct(const SgemmProblem& p) { return !p.epilogue; }
bool isNN(const SgemmProblem& p) { return !p.transA && !p.transB; }
bool isNT(const SgemmProblem& p) { return !p.transA && p.transB; }
// Few rows or a short depth, where a tile of rows would mostly be empty.
bool isThin(const SgemmProblem& p) { return p.M < 4 || p.K < 8; }
// Narrow C (N <= 3) with dense operands: lda = K and ldb = N.
bool isDenseNarrow(const SgemmProblem& p) { return p.N <= 3 && p.lda == p.K && p.ldb == p.N; }

bool smallKApplies(const SgemmProblem& p, IsaLevel level, int) {
    return level == IsaLevel::AVX2 && p.rowBiasStartsSums && isNN(p) &&
           p.K <= sgemm_avx2::kKernels.smallKMaxK && p.alpha == 1.0f && p.beta == 0.0f;
}
bool rowApplies(const SgemmProblem& p, IsaLevel level, int) {
    return isVectorLevel(level) && isPlainProduct(p) && isNN(p) && p.M == 1;
}
bool dotApplies(const SgemmProblem& p, IsaLevel level, int) {
    return isVectorLevel(level) && isPlainProduct(p) && isNT(p) && p.M == 1;
}
bool thinApplies(const SgemmProblem& p, IsaLevel level, int) {
    return isVectorLevel(level) && isPlainProduct(p) && isNN(p) && isThin(p) && p.N >= 4;
}
// AVX2 and SSE2 only: AVX-512 has no narrow kernel.
bool narrowApplies(const SgemmProblem& p, IsaLevel level, int) {
    return (level == IsaLevel::AVX2 || level == IsaLevel::SSE2) && isPlainProduct(p) && isNN(p) &&
           isThin(p) && isDenseNarrow(p);
}
// AVX2 only, up to its thin NT rows.
bool thinNTApplies(const SgemmProblem& p, IsaLevel level, int) {
    return level == IsaLevel::AVX2 && isPlainProduct(p) && isNT(p) &&
           p.M <= sgemm_avx2::kKernels.thinNTRows;
}
bool byBlockApplies(const SgemmProblem&, IsaLevel level, int) { return level == IsaLevel::AVX512; }
bool byColumnApplies(const SgemmProblem&, IsaLevel level, int) { return level == IsaLevel::AVX2; }
bool bufferedApplies(const SgemmProblem&, IsaLevel level, int) { return level == IsaLevel::SSE2; }
bool referenceApplies(const SgemmProblem&, IsaLevel level, int) {
    return level == IsaLevel::NOSIMD;
}

const SgemmFamily kAvx512Family{&sgemm_avx512::kKernels, IsaLevel::AVX512};
const SgemmFamily kAvx512WeightFamily{&sgemm_avx512::kWeightKernels, IsaLevel::AVX512};
const SgemmFamily kAvx512ShallowWeightFamily{&sgemm_avx512::kShallowWeightKernels,
                                             IsaLevel::AVX512};
const SgemmFamily kAvx2Family{&sgemm_avx2::kKernels, IsaLevel::AVX2};
const SgemmFamily kSse2Family{&sgemm_sse2::kKernels, IsaLevel::SSE2};
const SgemmFamily kReferenceFamily{nullptr, IsaLevel::NOSIMD};

template <const SgemmFamily& kFamily>
const SgemmFamily* familyOf() {
    return &kFamily;
}

// The form of a product on a family, as the table chooses it (or the forced one).
const SgemmForm& formFor(const SgemmFamily& family, bool transA, bool transB, const SgemmArgs& a,
                         const Spread& s) {
    const SgemmForm* form = core::simd::selectKernelForm(
        kSgemmFormFamily, sgemmFormTable(), sgemmProblemOf(transA, transB, a), family.level,
        static_cast<int>(s.threads()));
    if (form == nullptr) {
        throw util::exceptions::NodraInvalidArgument("sgemm: no form for the product.");
    }
    return *form;
}

// Whether the table's own choice for the product (whatever form is forced) is a
// tiled form.
bool takesTiles(const SgemmFamily& family, bool transA, bool transB, const SgemmArgs& a) {
    const SgemmProblem problem = sgemmProblemOf(transA, transB, a);
    for (const SgemmForm& row : sgemmFormTable()) {
        if (row.applies(problem, family.level, 1)) return row.plan == &planTiles;
    }
    return false;
}

}  // namespace

SgemmProblem sgemmProblemOf(bool transA, bool transB, const SgemmArgs& a) {
    return {transA,
            transB,
            a.M,
            a.N,
            a.K,
            a.lda,
            a.ldb,
            a.alpha,
            a.beta,
            a.epilogue != nullptr,
            a.rowBiasStartsSums};
}

const core::simd::KernelFormTable<SgemmProblem, SgemmFormPlan, SgemmFormKernel>& sgemmFormTable() {
    // Each level ends on a row that takes every product: its tiled walk, or the
    // reference on the portable level.
    static const core::simd::KernelFormTable<SgemmProblem, SgemmFormPlan, SgemmFormKernel> table = {
        {"small_k", &smallKApplies, &planSmallK, &smallKKernel},
        {"row", &rowApplies, &planRow, &rowKernel},
        {"dot", &dotApplies, &planDot, &dotKernel},
        {"thin", &thinApplies, &planThin, &thinKernel},
        {"narrow", &narrowApplies, &planNarrow, &narrowKernel},
        {"thin_nt", &thinNTApplies, &planThinNT, &thinNTKernel},
        {"tiles_by_block", &byBlockApplies, &planTiles, &tileKernel},
        {"tiles_by_column", &byColumnApplies, &planTiles, &tileKernel},
        {"tiles_buffered", &bufferedApplies, &planTiles, &tileKernel},
        {"reference", &referenceApplies, &planReference, &noKernel},
    };
    return table;
}

const char* sgemmFormOf(const SgemmFamily& family, bool transA, bool transB,
                        const SgemmArgs& args) {
    return formFor(family, transA, transB, args, Spread{nullptr, nullptr, 1}).name;
}

int32_t sgemmTileChoice(const SgemmKernels& kernels, int32_t M, int32_t N, int32_t K,
                        int64_t parallelism) {
    // Sizes as unsigned 32-bit values; the area products in 64 bits, where they
    // cannot wrap.
    const uint64_t m = static_cast<uint32_t>(M);
    const uint64_t n = static_cast<uint32_t>(N);
    const uint64_t k = static_cast<uint32_t>(K);
    const uint64_t p = static_cast<uint64_t>(std::max<int64_t>(1, parallelism));
    const uint64_t smallest = static_cast<uint64_t>(kernels.tileRows[0]);
    if (m <= smallest || n <= smallest || k <= smallest) return 0;
    for (int32_t i = kernels.tileChoices - 1; i > 0; --i) {
        const uint64_t side = static_cast<uint64_t>(kernels.tileRows[i]);
        const uint64_t previous = static_cast<uint64_t>(kernels.tileRows[i - 1]);
        if (m > previous && n > previous && k > previous &&
            std::max(m, side) * std::max(n, side) >= side * side * p) {
            return i;
        }
    }
    return 0;
}

bool sgemmPacksA(const SgemmKernels& kernels, int32_t tile) {
    return kernels.packAAll != nullptr && kernels.tileRows[tile] % kernels.packedARowMultiple == 0;
}

std::shared_ptr<float> sgemmPackABlocks(const SgemmKernels& kernels, const float* a, int32_t rows,
                                        int32_t blockRows, int32_t K, int64_t* blockFloats) {
    const int32_t blocks = (rows + blockRows - 1) / blockRows;
    const int64_t floats =
        static_cast<int64_t>((kernels.packedAFloats(blockRows, K) + 15) / 16 * 16);
    std::shared_ptr<float> packed;
    core::simd::allocateKeptWeightFloats(packed, static_cast<uint64_t>(floats) * blocks);
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t r0 = b * blockRows;
        kernels.packAAll(packed.get() + b * floats, a + static_cast<int64_t>(r0) * K,
                         std::min(blockRows, rows - r0), K, K);
    }
    *blockFloats = floats;
    return packed;
}

int64_t sgemmPackedABlockFloats(const SgemmKernels& kernels, int32_t rows) {
    // The pack of two blocks less the pack of one: the packs' fixed slack cancels.
    return static_cast<int64_t>(kernels.packedAFloats(rows, 2 * kernels.blockK)) -
           static_cast<int64_t>(kernels.packedAFloats(rows, kernels.blockK));
}

void sgemmRun(const SgemmFamily& family, bool transA, bool transB, const SgemmArgs& a,
              SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount) {
    const Spread spread{pool, taskSet, std::max<int64_t>(1, taskCount)};
    if (family.kernels != nullptr) {
        if (a.M <= 0 || a.N <= 0) return;
        if (a.K <= 0) {
            sgemmZeroDepth(a);
            return;
        }
    }
    const SgemmForm& form = formFor(family, transA, transB, a, spread);
    form.plan(family.kernels, form.run, transA, transB, a, spread);
}

bool sgemmPackedBOnHugePages(size_t packedFloats, int32_t N, int32_t K) {
    const auto dense = static_cast<size_t>(N) * static_cast<size_t>(K);
    return packedFloats >= dense &&
           (packedFloats - dense) * kPackedBMostUnusedShare <= packedFloats;
}

const SgemmFamily& sgemmWeightFamily(const SgemmFamily& family, int32_t K) {
    if (&family != &kAvx512Family && &family != &kAvx512WeightFamily &&
        &family != &kAvx512ShallowWeightFamily) {
        return family;
    }
    return K <= sgemm_avx512::kShallowWeightKernels.blockK ? kAvx512ShallowWeightFamily
                                                           : kAvx512WeightFamily;
}

std::shared_ptr<const SgemmPackedB> sgemmPackBTransposed(const SgemmFamily& family, const float* B,
                                                         int32_t N, int32_t K, int32_t ldb) {
    const SgemmKernels* k = sgemmWeightFamily(family, K).kernels;
    if (k == nullptr || k->packedBFloats == nullptr || k->packBTransposedAll == nullptr || N <= 0 ||
        K <= 0 || ldb < K) {
        return nullptr;
    }
    auto packed = std::make_shared<SgemmPackedB>();
    packed->kernels = k;
    packed->N = N;
    packed->K = K;
    const size_t floats = k->packedBFloats(N, K);
    if (sgemmPackedBOnHugePages(floats, N, K)) {
        core::simd::allocateKeptWeightFloats(packed->data, floats);
    } else {
        core::simd::allocateWeightFloats(packed->data, floats);
    }
    k->packBTransposedAll(packed->data.get(), B, N, K, ldb);
    return packed;
}

bool sgemmRunPackedB(const SgemmFamily& family, bool transA, const SgemmArgs& args,
                     const SgemmPackedB& b, SgemmPoolRef pool) {
    const SgemmFamily& weights = sgemmWeightFamily(family, args.K);
    const SgemmKernels* k = weights.kernels;
    // The path of the product without its epilogue: an epilogue would send a row
    // vector or a thin product to the tiles, which the unpacked kernels run faster.
    SgemmArgs plain = args;
    plain.epilogue = nullptr;
    if (k == nullptr || k != b.kernels || args.N != b.N || args.K != b.K || args.M <= 0 ||
        !takesTiles(weights, transA, true, plain)) {
        return false;
    }
    SgemmArgs packed = args;
    packed.B = b.data.get();
    const Spread spread{pool, SgemmTaskSetRef(), int64_t{1}};
    // On one thread, a plain A of at least a tile of rows against at least
    // kPackAMinCols columns is packed once for the product (packAAll), its tiles
    // then reading each group's records as one run rather than six rows a row
    // stride apart, and requesting their shares of the next weight panel
    // (tileStreamedBPackedA): the same sums. Fewer rows or columns keep A in place.
    const int32_t choice = sgemmTileChoice(*k, args.M, args.N, args.K, spread.parallelism(args));
    if (!transA && k->tileStreamedBPackedA[choice] != nullptr && spread.threads() == 1 &&
        args.M >= k->tileRows[choice] && args.N >= kPackAMinCols) {
        // The calling thread's compute block (outside the run arena, whose blob
        // places a block freed after every product would move).
        const core::simd::ComputeScratch scratch({k->packedAFloats(args.M, args.K)});
        float* packedA = scratch.area(0);
        k->packAAll(packedA, args.A, args.M, args.K, args.lda);
        packed.A = packedA;
        packed.packedM = 0;
        packed.packedRow0 = 0;
        runTiledWith(*k, &streamedBPackedATileKernel, packed, spread, false, true, true);
        return true;
    }
    runTiledWith(*k, &packedBTileKernel, packed, spread, transA, true, true);
    return true;
}

size_t sgemmDotStreamFloats(int32_t N, int32_t K) {
    const auto groups = static_cast<size_t>(ceilDiv(N, kSgemmDotStreamRows));
    return groups * kSgemmDotStreamRows * static_cast<size_t>(roundUp(K, kSgemmDotStreamBlock));
}

std::shared_ptr<const SgemmDotStreamB> sgemmPackDotStream(const SgemmFamily& family, const float* B,
                                                          int32_t N, int32_t K, int32_t ldb) {
    const SgemmKernels* k = family.kernels;
    if (k == nullptr || k->dotStream == nullptr || N <= 0 || K <= 0 || ldb < K) return nullptr;
    auto packed = std::make_shared<SgemmDotStreamB>();
    packed->kernels = k;
    packed->N = N;
    packed->K = K;
    const size_t floats = sgemmDotStreamFloats(N, K);
    core::simd::allocateKeptWeightFloats(packed->data, floats);
    float* dst = packed->data.get();
    std::fill(dst, dst + floats, 0.0f);
    constexpr int32_t R = kSgemmDotStreamRows;
    constexpr int32_t KB = kSgemmDotStreamBlock;
    const int64_t groupFloats = static_cast<int64_t>(R) * roundUp(K, KB);
    for (int32_t n = 0; n < N; ++n) {
        const float* row = B + static_cast<int64_t>(n) * ldb;
        float* group = dst + (n / R) * groupFloats + static_cast<int64_t>(n % R) * KB;
        for (int32_t kb = 0; kb < K; kb += KB) {
            std::copy(row + kb, row + std::min(kb + KB, K), group + static_cast<int64_t>(kb) * R);
        }
    }
    return packed;
}

bool sgemmRunDotStream(const SgemmFamily& family, const SgemmArgs& args, const SgemmDotStreamB& b,
                       SgemmPoolRef pool) {
    const SgemmKernels* k = family.kernels;
    if (k == nullptr || k != b.kernels || k->dotStream == nullptr || args.M != 1 || args.N != b.N ||
        args.K != b.K || args.epilogue != nullptr) {
        return false;
    }
    SgemmArgs stream = args;
    stream.B = b.data.get();
    const SgemmUnitKernel dot = k->dotStream;
    const int64_t groups = ceilDiv(args.N, kSgemmDotStreamRows);
    if (pool && pool->getThreadNum() > 1) {
        // planDot's jobs, of whole groups.
        util::parallelForWork(
            *pool, 0, groups, 1, unitWork(stream, groups), util::kMinTaskMultiplyAdds,
            [&stream, dot](int64_t from, int64_t to) {
                dot(stream, static_cast<int32_t>(from), static_cast<int32_t>(to));
            },
            kRowVectorJobsPerThread);
        return true;
    }
    dot(stream, 0, static_cast<int32_t>(groups));
    return true;
}

const core::simd::KernelTable<SgemmFactory>& sgemmKernelTable() {
    static const core::simd::KernelTable<SgemmFactory> table = {
        {IsaLevel::AVX512, &familyOf<kAvx512Family>},
        {IsaLevel::AVX2, &familyOf<kAvx2Family>},
        {IsaLevel::SSE2, &familyOf<kSse2Family>},
        {IsaLevel::NOSIMD, &familyOf<kReferenceFamily>},
    };
    return table;
}

const SgemmFamily& selectSgemmFamily(const util::CPUInfo& cpu) {
    for (const auto& row : sgemmKernelTable()) {
        if (core::simd::isLevelAdmitted(row.level, cpu)) return *row.create();
    }
    return kReferenceFamily;
}

}  // namespace nodra::blas
