// Two-operand element-wise kernels on contiguous float32 arrays: addition,
// subtraction, multiplication, division, minimum and maximum, each with an
// AVX-512, an AVX2, an SSE2 and a portable variant chosen once at creation.
//
// A kernel object is stateless and immutable: any number of threads may call one
// object at once on disjoint outputs. Each call is one loop over n consecutive
// elements (the planes forms: over planes of n, each with its own repeated value);
// the caller resolves shapes and splits the work.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

class Eltwise {
public:
    virtual ~Eltwise();

    // out[i] = a[i] op b[i] for i in [0, n). out may be a or b; no other overlap.
    virtual void apply(void* out, const void* a, const void* b, int32_t n) const = 0;
    // Reads the value at s once; out[i] = value op b[i].
    virtual void applyScalarFirst(void* out, const void* s, const void* b, int32_t n) const = 0;
    // Reads the value at s once; out[i] = a[i] op value.
    virtual void applyScalarSecond(void* out, const void* a, const void* s, int32_t n) const = 0;
    // `planes` planes of n elements one after another, plane p (p < planes) combined
    // with the value at s[p]: the scalar forms above once per plane, in one call (the
    // squeeze-excite scale of [N,C,H,W] by [N,C,1,1] without a call per channel).
    // With requestWrites the stores request their lines for write ahead of them: for a
    // share of a loop split over the threads, whose output lines other cores hold
    // last; the values are the same either way.
    virtual void applyPlanesScalarFirst(void* out, const void* s, const void* b, int32_t planes,
                                        int32_t n, bool requestWrites) const = 0;
    virtual void applyPlanesScalarSecond(void* out, const void* a, const void* s, int32_t planes,
                                         int32_t n, bool requestWrites) const = 0;
    // The element type code the kernel computes in (1, float32).
    virtual int32_t getDatatype() const = 0;
};

// Operation numbering shared with the element-wise tensor operations.
enum class EltwiseKind : int32_t { Add = 0, Sub = 1, Div = 2, Mul = 3, Min = 4, Max = 5 };

// The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory builds its
// level's kernel of the operation for element type 1 and nothing for another type.
using EltwiseFactory = std::shared_ptr<Eltwise> (*)(EltwiseKind kind, int32_t datatype);
const KernelTable<EltwiseFactory>& eltwiseKernelTable();

// The operation classes. create() gives the first admitted row's kernel of
// eltwiseKernelTable() (AVX-512, AVX2, SSE2, then the portable one) for element type 1 and
// an empty pointer for every other type, float16 included. The context is not used.
#define NODRA_DECLARE_ELTWISE_OPERATION(Name)                                                    \
    class Name : public Eltwise {                                                                \
    public:                                                                                      \
        static std::shared_ptr<Eltwise> create(KernelContext context, int32_t datatype);         \
        static std::shared_ptr<Eltwise> createBestCore(KernelContext context, int32_t datatype); \
    }

NODRA_DECLARE_ELTWISE_OPERATION(EltwiseAdd);
NODRA_DECLARE_ELTWISE_OPERATION(EltwiseSub);
NODRA_DECLARE_ELTWISE_OPERATION(EltwiseDiv);
NODRA_DECLARE_ELTWISE_OPERATION(EltwiseMul);
NODRA_DECLARE_ELTWISE_OPERATION(EltwiseMin);
NODRA_DECLARE_ELTWISE_OPERATION(EltwiseMax);

#undef NODRA_DECLARE_ELTWISE_OPERATION

}  // namespace nodra::core::simd
