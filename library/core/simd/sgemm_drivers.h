// The drivers of the built-in sgemm families: one per transpose case (NN: neither
// operand transposed; NT: B transposed; TN: A transposed; TT: both). A driver
// picks the path for the shape and spreads its units of work:
//   - a task set given: the units are cut into taskCount chunks, one task each is
//     added to the set, and the driver returns at once (the set's owner waits);
//   - else a pool given: parallelFor over the pool, returning when C is complete;
//   - else: everything on the calling thread.
// Pool and task set come by value and are released when the driver returns.
// Nothing is written for M = 0 or N = 0; K = 0 gives alpha * 0 (+ beta * C) on the
// calling thread, without reading A or B.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/sgemm_kernels.h"
#include "util/thread_pool.h"

namespace nodra::util {
class CPUInfo;
}

namespace nodra::blas {

using SgemmPoolRef = std::shared_ptr<util::ThreadPool>;
using SgemmTaskSetRef = std::shared_ptr<util::TaskSet>;

// A driver: the product, the pool (may be empty), the attached task set (may be
// empty) and the number of chunks to post to it (values below 1 count as 1).
using SgemmDriver = void (*)(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                             int32_t taskCount);

// AVX-512 family (AVX-512 F, VL, DQ and BW). M = 1 with A plain takes a one-row
// path; everything else square tiles of sgemmAvx512TileSize.
void sgemmAvx512NN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount);
void sgemmAvx512NT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount);
void sgemmAvx512TN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount);
void sgemmAvx512TT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                   int32_t taskCount);

// The tile side T (32, 64 or 128) of the AVX-512 tiled path for an M x N x K
// product cut for `parallelism` workers (the attached task count, else the pool's
// thread count, else 1): the largest tile that still leaves about that many
// tiles; 128 needs all three sizes above 64, and any size of 32 or less gives 32.
int32_t sgemmAvx512TileSize(int32_t M, int32_t N, int32_t K, int64_t parallelism);

void sgemmAvx2NN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount);
void sgemmAvx2NT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount);
void sgemmAvx2TN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount);
void sgemmAvx2TT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                 int32_t taskCount);

void sgemmSseNN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                int32_t taskCount);
void sgemmSseNT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                int32_t taskCount);
void sgemmSseTN(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                int32_t taskCount);
void sgemmSseTT(const SgemmArgs& args, SgemmPoolRef pool, SgemmTaskSetRef taskSet,
                int32_t taskCount);

// The four drivers of a family, indexed by transA * 2 + transB.
struct SgemmFamily {
    SgemmDriver drivers[4];
};
extern const SgemmFamily kSgemmAvx512Family;
extern const SgemmFamily kSgemmAvx2Family;
extern const SgemmFamily kSgemmSseFamily;

// The family a product runs on for this processor record: AVX-512 when the
// AVX-512 level is admitted (F, VL, DQ and BW), else AVX2 (with FMA), else SSE;
// nullptr when none is, and the product takes the scalar reference.
const SgemmFamily* selectSgemmFamily(const util::CPUInfo& cpu);

}  // namespace nodra::blas
