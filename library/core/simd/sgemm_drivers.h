// The driver of the built-in sgemm families: for one family's kernels and a
// transpose case (NN: neither operand transposed; NT: B transposed; TN: A
// transposed; TT: both) it picks the path for the shape and spreads its units of
// work:
//   - a task set given: the units are cut into taskCount chunks, one task each is
//     added to the set, and the driver returns at once (the set's owner waits);
//   - else a pool given: parallelFor over the pool, returning when C is complete;
//   - else: everything on the calling thread.
// Pool and task set come by value and are released when the driver returns.
// Nothing is written for M = 0 or N = 0; K = 0 gives alpha * 0 (+ beta * C) on the
// calling thread, without reading A or B. A product with an epilogue (args.epilogue)
// takes the tiled path, whatever its shape; the portable level and K = 0 apply it
// after the product, element by element, with the same bits.
//
// The families form one table, best level first: AVX-512 (F, VL, DQ and BW),
// AVX2 (with FMA), SSE2, and the portable level, whose products take the scalar
// reference (sgemmReference) on the calling thread or as one task of the set.
// Beside it, the forms table (sgemmFormTable) holds the schedules a product can
// take, in order of preference: the first row that applies to the product at the
// family's level runs it, unless a test or benchmark forces one by name
// (core::simd::ScopedKernelForm(kSgemmFormFamily, name)).
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/kernel_forms.h"
#include "core/simd/sgemm_kernels.h"
#include "util/thread_pool.h"

namespace nodra::util {
class CPUInfo;
}

namespace nodra::blas {

using SgemmPoolRef = std::shared_ptr<util::ThreadPool>;
using SgemmTaskSetRef = std::shared_ptr<util::TaskSet>;

// One level's family: its kernels, or none for the portable level.
struct SgemmFamily {
    const SgemmKernels* kernels;
    core::simd::IsaLevel level;
};

// What a form is chosen by: the transpose case and sizes of a product, whether
// it has an epilogue, and whether its caller takes sums that start at the row
// bias (SgemmArgs::rowBiasStartsSums).
struct SgemmProblem {
    bool transA;
    bool transB;
    int32_t M;
    int32_t N;
    int32_t K;
    int32_t lda;
    int32_t ldb;
    float alpha;
    float beta;
    bool epilogue;
    bool rowBiasStartsSums;
};
SgemmProblem sgemmProblemOf(bool transA, bool transB, const SgemmArgs& args);

// How the driver spreads a product's units (a task set, a pool or the calling
// thread); defined by the driver.
struct SgemmSpread;
// A form's unit kernel in a level's record, for a transpose case and tile choice.
using SgemmFormKernel = SgemmUnitKernel (*)(const SgemmKernels& kernels, bool transA, bool transB,
                                            int32_t tileChoice);
// A form's plan: cuts the product into the form's units and runs `kernel` over
// them as `spread` says (kernels is null on the portable level).
using SgemmFormPlan = void (*)(const SgemmKernels* kernels, SgemmFormKernel kernel, bool transA,
                               bool transB, const SgemmArgs& args, const SgemmSpread& spread);
using SgemmForm = core::simd::KernelForm<SgemmProblem, SgemmFormPlan, SgemmFormKernel>;

// The family name the forms are forced under.
constexpr const char* kSgemmFormFamily = "sgemm";
const core::simd::KernelFormTable<SgemmProblem, SgemmFormPlan, SgemmFormKernel>& sgemmFormTable();

// The name of the form sgemmRun takes for a product with something to compute on
// the family (the forced one, refused as selectKernelForm refuses it).
const char* sgemmFormOf(const SgemmFamily& family, bool transA, bool transB, const SgemmArgs& args);

// C = alpha * op(A) * op(B) + beta * C on the family (see above); taskCount is the
// number of chunks posted to the task set (values below 1 count as 1).
void sgemmRun(const SgemmFamily& family, bool transA, bool transB, const SgemmArgs& args,
              SgemmPoolRef pool, SgemmTaskSetRef taskSet, int32_t taskCount);

// B stored transposed (N rows of K, row stride ldb) packed once in one family's
// tiled-path block layout, for a B that many products read (a layer's weights).
struct SgemmPackedB {
    const SgemmKernels* kernels;
    int32_t N;
    int32_t K;
    std::shared_ptr<float> data;  // kernels->packedBFloats(N, K) floats, 64-byte aligned
};
// The family whose kernels the layers' pre-packed weights of depth K take
// (sgemmPackBTransposed, sgemmRunPackedB): at AVX-512 (any of its families) the same
// level on deeper K blocks (sgemm_avx512::kWeightKernels), or on K blocks of half
// that depth for a K up to it (kShallowWeightKernels: one block either way),
// elsewhere the family itself.
const SgemmFamily& sgemmWeightFamily(const SgemmFamily& family, int32_t K);
// Whether a pack of packedFloats floats for an N x K B lies on the kept weights'
// huge pages (util::allocateKeptWeightBuffer) rather than on pages of its own: when
// its panels are nearly full (the pack's K blocks hold little unused depth).
bool sgemmPackedBOnHugePages(size_t packedFloats, int32_t N, int32_t K);
// B packed for sgemmWeightFamily(family, K)'s kernels, on huge pages when
// sgemmPackedBOnHugePages says so. Null when the family has no packed layout (the
// portable level) or the sizes are empty or ldb < K.
std::shared_ptr<const SgemmPackedB> sgemmPackBTransposed(const SgemmFamily& family, const float* B,
                                                         int32_t N, int32_t K, int32_t ldb);
// C = alpha * op(A) * B + beta * C (args.B and args.ldb unused; M, N, K, A, lda, C,
// ldc, alpha, beta and the epilogue as in sgemmRun) on the pool or, without one, the
// calling thread, when the family is the one b was packed for, the sizes match, and
// the driver takes the tiled path for the product with B transposed (judged without
// the epilogue): then every element of C gets the sums sgemmRun on
// sgemmWeightFamily(family, K) would give it. false otherwise, with nothing written.
// Thread counts cut the tiles as sgemmRun does.
bool sgemmRunPackedB(const SgemmFamily& family, bool transA, const SgemmArgs& args,
                     const SgemmPackedB& b, SgemmPoolRef pool);

// B stored transposed (N rows of K, row stride ldb) copied once in the dot form's
// one-stream layout (kSgemmDotStreamRows, sgemm_kernels.h), for a B that one-row
// products read once each (a classifier's weights).
struct SgemmDotStreamB {
    const SgemmKernels* kernels;
    int32_t N;
    int32_t K;
    std::shared_ptr<float> data;  // sgemmDotStreamFloats(N, K) floats, 64-byte aligned
};
// The floats of an N x K B in the one-stream layout.
size_t sgemmDotStreamFloats(int32_t N, int32_t K);
// B in that layout for the family's dot form, on the weight pool's pages. Null when
// the family has none (the portable level) or the sizes are empty or ldb < K.
std::shared_ptr<const SgemmDotStreamB> sgemmPackDotStream(const SgemmFamily& family, const float* B,
                                                          int32_t N, int32_t K, int32_t ldb);
// C = alpha * A * B + beta * C for one row of A (args.M = 1; args.B, args.ldb and
// args.lda unused) on the pool or, without one, the calling thread, when the family
// is the one b was copied for, the sizes match and there is no epilogue: every
// element of C gets the sums of the dot form (sgemmRun with B transposed). Pool
// jobs as the dot form's. false otherwise, with nothing written.
bool sgemmRunDotStream(const SgemmFamily& family, const SgemmArgs& args, const SgemmDotStreamB& b,
                       SgemmPoolRef pool);

// The family table; selection and the tests walk the same rows.
using SgemmFactory = const SgemmFamily* (*)();
const core::simd::KernelTable<SgemmFactory>& sgemmKernelTable();

// The family of the first row this processor record admits (the portable one when
// no other is).
const SgemmFamily& selectSgemmFamily(const util::CPUInfo& cpu);

// The tile choice (an index into kernels.tileRows) of the tiled path for an
// M x N x K product cut for `parallelism` workers (the attached task count, else
// the pool's thread count, else 1): the largest tile of side T that still leaves
// about that many tiles and whose previous size all three sizes exceed; any size
// up to the smallest side gives the smallest. For sides 32, 64 and 128: 128
// needs all three sizes above 64, and any size of 32 or less gives 32. The
// built-in families have one tile size each.
int32_t sgemmTileChoice(const SgemmKernels& kernels, int32_t M, int32_t N, int32_t K,
                        int64_t parallelism);

// Whether products on tile choice `tile` can take a pre-packed A: the kernels have
// one (packAAll) and its row groups divide the tile's rows.
bool sgemmPacksA(const SgemmKernels& kernels, int32_t tile);

// A row-major matrix of `rows` rows of K floats as the sgemm's pre-packed A in blocks
// of blockRows rows (the last may be shorter), block b at b x *blockFloats floats (a
// multiple of 16): kernels.packAAll per block, for products of up to blockRows rows
// that start at a block. Only where sgemmPacksA holds for the products' tile.
std::shared_ptr<float> sgemmPackABlocks(const SgemmKernels& kernels, const float* a, int32_t rows,
                                        int32_t blockRows, int32_t K, int64_t* blockFloats);

// The floats from one K block to the next in a pre-packed A of `rows` rows
// (kernels.packAAll): a product over one K block alone reads its A there (see
// SgemmKernels::tilePackedAB). Only where the kernels have a pre-packed A.
int64_t sgemmPackedABlockFloats(const SgemmKernels& kernels, int32_t rows);

}  // namespace nodra::blas
