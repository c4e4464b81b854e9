// Kernels of the built-in sgemm families, as the drivers see them. The kernels
// live in the instruction-set files (sgemm_avx512.cpp, sgemm_avx2.cpp,
// sgemm_sse2.cpp) and take only
// plain values, so that no shared inline template is ever compiled with wider
// instruction-set flags; the drivers (sgemm_drivers.cpp) do the threading.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::blas {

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
};

// A kernel computes the units [first, end) of its path: tiles, columns or column
// blocks.
using SgemmUnitKernel = void (*)(const SgemmArgs& args, int32_t first, int32_t end);

// Packed panels and tiles of the kernels: the calling thread's own block of
// kSgemmScratchFloats floats, 64-byte aligned, allocated on the thread's first
// use and kept until the thread ends. Kernels never wait while they hold it, so
// one block per thread serves every kernel call made on that thread.
constexpr size_t kSgemmScratchFloats = 12288;
float* sgemmThreadScratch();
// The same for the AVX-512 kernels, whose largest tile needs three blocks of
// 128 x 128 floats (192 KiB); allocated only on threads that run them.
constexpr size_t kSgemmWideScratchFloats = 3 * 128 * 128;
float* sgemmWideThreadScratch();

namespace avx512 {

// Tiled path: square tiles of T x T (T = 32, 64 or 128, chosen by the driver),
// numbered row-major, with K blocks of T. One kernel per transpose case and T.
void avx512TileKernelNN32(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelNN64(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelNN128(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelNT32(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelNT64(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelNT128(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTN32(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTN64(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTN128(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTT32(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTT64(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx512TileKernelTT128(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
// M = 1 with A plain; units are columns of C.
void avx512RowVectorNN(const SgemmArgs& args, int32_t first, int32_t end);
void avx512RowVectorNT(const SgemmArgs& args, int32_t first, int32_t end);

}  // namespace avx512

namespace avx2 {

// Tiled path: tiles of 64 rows x 16 columns, numbered row-major.
constexpr int32_t kTileRows = 64;
constexpr int32_t kTileCols = 16;
// Thin transposed-B path: blocks of 16 columns.
constexpr int32_t kThinBlockCols = 16;

void avx2TileKernelNN(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx2TileKernelNT(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx2TileKernelTN(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void avx2TileKernelTT(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
// M = 1; units are columns of C.
void avx2RowVectorNN(const SgemmArgs& args, int32_t first, int32_t end);
void avx2RowVectorNT(const SgemmArgs& args, int32_t first, int32_t end);
// Few rows, B plain; units are columns of C.
void avx2ThinNN(const SgemmArgs& args, int32_t first, int32_t end);
// M <= 4, B transposed; units are blocks of 16 columns.
void avx2ThinNT(const SgemmArgs& args, int32_t firstBlock, int32_t endBlock);
// N in 1..3 with lda = K and ldb = N; the whole product.
void avx2NarrowNN(const SgemmArgs& args);

}  // namespace avx2

namespace sse {

// Tiled path: tiles of 32 x 32, numbered row-major.
constexpr int32_t kTileRows = 32;
constexpr int32_t kTileCols = 32;

void sseTileKernelNN(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void sseTileKernelNT(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void sseTileKernelTN(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void sseTileKernelTT(const SgemmArgs& args, int32_t firstTile, int32_t endTile);
void sseRowVectorNN(const SgemmArgs& args, int32_t first, int32_t end);
void sseRowVectorNT(const SgemmArgs& args, int32_t first, int32_t end);
void sseThinNN(const SgemmArgs& args, int32_t first, int32_t end);
// N in 1..3 with lda = K and ldb = N; the whole product.
void sseNarrowNN(const SgemmArgs& args);

}  // namespace sse

}  // namespace nodra::blas
