// Kernels of the built-in sgemm families, as the drivers see them. Each
// instruction-set file (sgemm_avx512.cpp, sgemm_avx2.cpp, sgemm_sse2.cpp) holds its
// vector operations and hands out one SgemmKernels record: the loops of
// sgemm_body.h instantiated with those operations, and their blocking. Kernels
// take only plain values, so that no shared inline template is ever compiled with
// wider instruction-set flags; the drivers (sgemm_drivers.cpp) plan and thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/simd/activation_kernels.h"

namespace nodra::blas {

// What follows the product for an element (i, j) of C, in this order (the order of
// the separate passes it replaces, so the bits are theirs): rowBias[i], then
// colBias[j], then the addend's element (laid out like C, row stride ldAddend,
// which may be 0 to repeat one row) are added, each as one rounded addition; then
// the activation. Null pointers add nothing.
enum class SgemmActivation : int32_t {
    None,
    // min(max(v, lo), hi) with the packed maximum and minimum, each giving its
    // second operand when either is NaN: Relu is lo = 0, hi = +inf.
    Clamp,
    // v < 0 ? slope * v : v (NaN and zeros kept).
    LeakyRelu,
    // v * max(min(fma(v, 0.16666667, 0.5), 1), 0), the bits of the activation's own
    // HardSwish pass (NaN stays NaN).
    HardSwish,
    // x / 2 (1 + erf(x / sqrt 2)) with the error function of the AVX2 and AVX-512
    // Gelu passes (core::simd::geluRationalScalar, their bits at every family).
    Gelu,
};

struct SgemmEpilogue {
    const float* rowBias = nullptr;
    const float* colBias = nullptr;
    const float* addend = nullptr;
    int64_t ldAddend = 0;
    SgemmActivation activation = SgemmActivation::None;
    float lo = 0.0f;
    float hi = 0.0f;
    float slope = 0.0f;
};

// SgemmActivation::HardSwish of one value, with the bits of the vector kernels'
// fused multiply-add and packed minimum and maximum.
inline float sgemmHardSwishScalar(float v) {
    const float gate = std::fma(v, 0.16666667f, 0.5f);
    const float upper = gate < 1.0f ? gate : 1.0f;
    return (upper > 0.0f ? upper : 0.0f) * v;
}

// The epilogue's activation of one value in scalar form, with the bits of the
// kernels' vector steps (the packed maximum and minimum give their second operand
// for NaN).
inline float sgemmActivateScalar(const SgemmEpilogue& e, float v) {
    switch (e.activation) {
        case SgemmActivation::Clamp: {
            const float r = v > e.lo ? v : e.lo;
            return r < e.hi ? r : e.hi;
        }
        case SgemmActivation::LeakyRelu:
            return v < 0.0f ? e.slope * v : v;
        case SgemmActivation::HardSwish:
            return sgemmHardSwishScalar(v);
        case SgemmActivation::Gelu:
            return core::simd::geluRationalScalar(v);
        case SgemmActivation::None:
        default:
            return v;
    }
}

// A per-row normalization of a plain B as the tiled path packs it: row k of op(B)
// becomes min(max(scale[k] x b + shift[k], lo), hi), rounded as those operations in
// that order (a batch normalization with its clamp, applied by the product that
// reads its input instead of by a pass of its own). Padding columns stay zeros.
struct SgemmBPrologue {
    const float* scale;
    const float* shift;
    float lo, hi;
};

// One row-major product C = alpha * op(A) * op(B) + beta * C as the kernels see
// it: op(A) is M x K, op(B) is K x N, C has row stride ldc. Which operands are
// transposed is fixed by the kernel that receives the record. With beta == 0 the
// kernels never read C.
struct SgemmArgs {
    const float* A;
    const float* B;
    float* C;
    int32_t M;
    int32_t N;
    int32_t K;
    float alpha;
    int32_t lda;
    int32_t ldb;
    float beta;
    int32_t ldc;
    // Null: C is the product as above. Otherwise the tile kernels (tile and
    // tilePackedB) finish each element of C after its last K block as the record
    // says; the drivers send a product with an epilogue to the tiled path.
    const SgemmEpilogue* epilogue = nullptr;
    // Pre-packed B only (tilePackedB): B holds the packed columns of a wider
    // product, packedN columns (0: N), and column j of C reads its column
    // packedCol0 + j. packedCol0 is a multiple of the kernels' packedBPanelCols,
    // and columns [packedCol0, packedCol0 + N) either start at a multiple of
    // tileCols or lie in one tile column of the pack.
    int32_t packedN = 0;
    int32_t packedCol0 = 0;
    // Pre-packed B only: the caller has just written the pack (it is in cache), so
    // the walks that read A in place read B as they read a block they packed
    // themselves, requesting A's rows ahead rather than B's panels. The same sums.
    bool packedBInCache = false;
    // Pre-packed A only (tilePackedA): A holds the packed rows of a taller
    // product, packedM rows (0: M), and row i of C reads its row packedRow0 + i.
    // packedRow0 is a multiple of the kernels' packedARowMultiple.
    int32_t packedM = 0;
    int32_t packedRow0 = 0;
    // Rows of B only (tilePackedARowsB): row k of op(B) (B plain) is the K row
    // pointers' bRows[k], its N columns consecutive from there; args.B and args.ldb
    // unused. Lets a caller hand B over as views into other buffers (the shifted
    // planes of a convolution) instead of copying them into one matrix first.
    const float* const* bRows = nullptr;
    // The caller takes sums that start at the epilogue's row bias (rather than
    // the bias added after them, a different rounding): lets the driver choose
    // the small-K tiles (tileSmallK) where they apply.
    bool rowBiasStartsSums = false;
    // B plain on the tiled path (tile, tilePackedA) and the small-K tiles only
    // (SgemmKernels::tileBPrologue true): non-null, each packed block of B takes the
    // prologue (row k at bPrologue's scale[k] and shift[k]). Null: B as it is.
    const SgemmBPrologue* bPrologue = nullptr;
    // A transposed on the tiled path only (SgemmKernels::tileTransposedAPrologue
    // true): non-null, each packed block of A takes the prologue on its stored rows
    // (stored row k, column k of op(A), at aPrologue's scale[k] and shift[k]).
    const SgemmBPrologue* aPrologue = nullptr;
};

// The one-stream layout of a B stored transposed (N rows of K) for the dot form
// (SgemmKernels::dotStream): groups of kSgemmDotStreamRows rows, group g at g x
// kSgemmDotStreamRows x Kp floats (Kp: K rounded up to kSgemmDotStreamBlock); in
// a group, the k block from kb holds its rows' floats [kb, kb + block) one row
// after the other, so that element (n, k) is at group g = n / rows, + kb x rows +
// (n - g x rows) x block + k - kb. Rows past N and floats past K are zeros. The
// dot product of a classifier reads such a B as one stream instead of four.
constexpr int32_t kSgemmDotStreamRows = 4;
constexpr int32_t kSgemmDotStreamBlock = 16;

// A kernel computes the units [first, end) of its path: tiles, columns or column
// blocks.
using SgemmUnitKernel = void (*)(const SgemmArgs& args, int32_t first, int32_t end);

// Packed panels and tiles of the kernels: the calling thread's own block of
// kSgemmScratchFloats floats, 64-byte aligned, allocated on the thread's first
// use and kept until the thread ends. Kernels never wait while they hold it, so
// one block per thread serves every kernel call made on that thread.
constexpr size_t kSgemmScratchFloats = 65536;  // 256 KiB
float* sgemmThreadScratch();
// The same for the AVX-512 kernels, whose packed A rows of a group and packed B
// block take up to 1 MiB (2 MiB on the layers' weights' deeper K blocks); allocated
// only on threads that run them.
constexpr size_t kSgemmWideScratchFloats = 512 * 1024;
float* sgemmWideThreadScratch();

// What a family's driver works with: the kernels of one instruction-set level and
// the blocking that decides how their units are cut.
struct SgemmKernels {
    // Tiled path: tiles of tileRows[i] x tileCols[i] for the tile choice i
    // (tileChoices of them, smallest first), numbered row-major; tile[c][i] is the
    // kernel of transpose case c = transA * 2 + transB.
    int32_t tileChoices;
    int32_t tileRows[3];
    int32_t tileCols[3];
    SgemmUnitKernel tile[4][3];
    // true: a pool takes one run of consecutive tiles per thread; false: parallelFor
    // with a grain of one tile.
    bool tileRunPerThread;
    // M = 1: units are columns of C; the chunks of the plain-B kernel (NN) start at
    // multiples of rowVectorMultiple, which is also its pool grain.
    SgemmUnitKernel rowVectorNN;
    int32_t rowVectorMultiple;
    SgemmUnitKernel rowVectorNT;
    // Few rows (M < 4 or K < 8) with N >= 4 and B plain: units are columns of C,
    // chunks at multiples of thinMultiple, a pool chunk holding at least thinWork
    // multiply-adds. Null: such products take the tiled path.
    SgemmUnitKernel thinNN;
    int32_t thinMultiple;
    int64_t thinWork;
    // 2 <= M <= thinNTRows with B transposed: units are blocks of thinNTBlockCols
    // columns. Null: such products take the tiled path.
    SgemmUnitKernel thinNT;
    int32_t thinNTRows;
    int32_t thinNTBlockCols;
    // N in 1..3 with lda = K and ldb = N (otherwise as thinNN would take it): units
    // are rows of C, the whole product on the calling thread. Null: such products
    // take the tiled path.
    SgemmUnitKernel narrowNN;
    // Pre-packed B (null where a family has none): for a B used by many products,
    // such as a layer's weights, packed once in the tiled path's own block layout.
    // packedBFloats(N, K) floats (64-byte aligned) hold op(B); packBTransposedAll
    // fills them from B stored transposed (N rows of K, row stride ldb), and
    // tilePackedB[c][i] is the tile kernel of choice i that reads args.B as those
    // packed floats (args.ldb unused), A transposed when c is 1 and plain when 0.
    // Every element of C gets the same sums as from the unpacked B.
    size_t (*packedBFloats)(int32_t N, int32_t K);
    void (*packBTransposedAll)(float* dst, const float* b, int32_t N, int32_t K, int32_t ldb);
    SgemmUnitKernel tilePackedB[2][3];
    // The columns of one packed panel: SgemmArgs::packedCol0 is a multiple of it.
    int32_t packedBPanelCols;
    // A product of few tiles on a pool is cut into rectangles of whole multiples of
    // splitRows rows and splitCols columns (the register tile's, whose sums do not
    // depend on where a rectangle starts), cut at the product's edges.
    int32_t splitRows;
    int32_t splitCols;
    // Whether such a rectangle packs its rows of op(A) for every K block, for A
    // transposed or plain with row stride lda (null: the split does not weigh it,
    // its column strips sharing A). A pool's split of a product on a pre-packed B
    // then weighs the rows of A its pieces pack against the columns of B they
    // stream.
    bool (*splitPacksA)(bool transA, int32_t lda);
    // Pre-packed A (null where a family has none): for an A used by many products,
    // such as a convolution's weights against chunk after chunk of pixels, packed
    // once in the tiled path's own group layout. packedAFloats(M, K) floats (64-byte
    // aligned) hold op(A); packAAll fills them from a plain A (M rows of K, row
    // stride lda), and tilePackedA[i] is the tile kernel of choice i (A and B plain)
    // that reads args.A as those packed floats (args.lda unused). Every element of C
    // gets the same sums as from the unpacked A.
    size_t (*packedAFloats)(int32_t M, int32_t K);
    void (*packAAll)(float* dst, const float* a, int32_t M, int32_t K, int32_t lda);
    SgemmUnitKernel tilePackedA[3];
    // The rows of one packed group: SgemmArgs::packedRow0 is a multiple of it.
    int32_t packedARowMultiple;
    // The tiled path's K block: a product with K up to it stores each element of C
    // once, through the epilogue, which reads the element's addend first; a longer K
    // merges a partial sum into C per block before the last one.
    int32_t blockK;
    // tilePackedA with op(B) read through SgemmArgs::bRows (null where a family has
    // none): the same walk and the same sums as tilePackedA on the matrix whose
    // rows those are.
    SgemmUnitKernel tilePackedARowsB[3];
    // Small-K tiles (null where a family has none): A and B plain, K of at most
    // smallKMaxK (one K block: every element stored once, through the epilogue,
    // which reads its addend first), alpha 1 and beta 0. Units are the columns'
    // panels of packedBPanelCols (the last one partial); each covers all M rows.
    // The row bias starts each element's sum (the tiled path adds it after the
    // products); every element's sums are the same whatever the units' split.
    SgemmUnitKernel tileSmallK;
    int32_t smallKMaxK;
    // tileSmallK requesting C's lines for write, for a pool's jobs (null where
    // tileSmallK is, and at AVX-512, whose write requests are read requests).
    SgemmUnitKernel tileSmallKForWrite;
    // Pre-packed A and B (null where a family has none): tilePackedA's walk and
    // sums with op(B) read from args.B as a pre-packed B (args.ldb unused;
    // packedN and packedCol0 as for tilePackedB), for a B that its caller writes
    // straight into the packed layout (a convolution's gathered columns) instead
    // of into a matrix the kernel would pack again. packedBPanelOffset(n, k, j0,
    // kb) is the float offset, in an n x k pack, of the panel of columns [j0, j0 +
    // packedBPanelCols) (j0 a multiple of packedBPanelCols, below n) in the K block
    // from kb (a multiple of blockK, below k): element (kk, j) of op(B) at + (kk -
    // kb) x packedBPanelCols + j - j0 for kk in the block. Columns past n in the
    // last panel are read and their sums dropped. A caller may also run the
    // product K block by K block, each block's columns packed as a product of its
    // own depth (kc of at most blockK) against the block of a pre-packed A of m
    // rows (sgemmPackedABlockFloats(m) floats from the previous one): with
    // alpha 1, beta 0 for the first block and 1 for the others (C = block + C,
    // rounded once, as the tile walk merges a later block) and the epilogue on the
    // last, every element gets the sums of one product over all of K.
    SgemmUnitKernel tilePackedAB[3];
    size_t (*packedBPanelOffset)(int32_t n, int32_t k, int32_t j0, int32_t kb);
    // tilePackedAB for a B from packBTransposedAll that streams from memory (a
    // layer's weights) against an A packed by packAAll for the product, every
    // register tile requesting its share of the next B panel (null where a family
    // has none): the same sums. sgemmRunPackedB takes it on one thread.
    SgemmUnitKernel tileStreamedBPackedA[3];
    // tileSmallK with op(B) read through SgemmArgs::bRows (args.B and args.ldb
    // unused; null where a family has none): the same walk and the same sums as
    // tileSmallK on the matrix whose rows those are, each row read in place where
    // tileSmallK reads B in place and packed where it packs. Lets a convolution
    // hand over its input rows, shifted by each tap, instead of gathering them.
    SgemmUnitKernel tileSmallKRowsB;
    // The dot form (M = 1, B transposed, no epilogue) over args.B in the one-stream
    // layout (args.ldb unused); units are its groups of kSgemmDotStreamRows
    // columns. Every column gets rowVectorNT's sums. Null where a family has none.
    SgemmUnitKernel dotStream;
    // True where tile[0], tilePackedA, tileSmallK and tileSmallKForWrite apply
    // SgemmArgs::bPrologue as they pack B (the small-K tiles then pack every strip).
    bool tileBPrologue = false;
    // True where tilePackedB[1] (A transposed) applies SgemmArgs::aPrologue as it
    // packs A.
    bool tileTransposedAPrologue = false;
};

// Each family's record, defined in its instruction-set file. The AVX-512 one needs
// AVX-512 F, VL, DQ and BW; the AVX2 one AVX2 with FMA.
namespace sgemm_avx512 {
extern const SgemmKernels kKernels;
// kKernels on deeper K blocks, for the layers' pre-packed weights.
extern const SgemmKernels kWeightKernels;
// The same on K blocks of half that depth, for pre-packed weights of K up to it.
extern const SgemmKernels kShallowWeightKernels;
}
namespace sgemm_avx2 {
extern const SgemmKernels kKernels;
}
namespace sgemm_sse2 {
extern const SgemmKernels kKernels;
}

}  // namespace nodra::blas
