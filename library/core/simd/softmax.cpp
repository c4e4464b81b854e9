/*
 * Computes softmax, or its log form, along one axis of a float32 tensor with an AVX2, SSE2 or
 * scalar core. create takes a kernel from the table and calls configure, which reduces the shape
 * to outer, extent and inner counts around the axis; run relies on those counts and must come
 * after it. The work is cut into jobs, each a contiguous row or a group of lanes, which run on the
 * calling thread or on the context's pool.
 */
#include "core/simd/softmax.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/kernel_context.h"
#include "core/simd/softmax_cores.h"
#include "core/base/tensor.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

namespace {

constexpr int64_t kInlineElements = 16384;
constexpr int64_t kElementsPerTask = 8192;
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// a * b for non-negative a and b, saturating at the int64 maximum.
int64_t saturatingProduct(int64_t a, int64_t b) {
    // run multiplies counts near 2^31 with each other and the lane count, which can pass int64. A
    // clamped value still compares as large, where a wrapped one could look small.
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<int64_t>::max();
    return product;
}

// The core structs expose a lane count and two entry points under the same names, so SoftmaxLogic
// binds its kernel by template argument.
struct SoftmaxAVX2FloatCore {
    static constexpr int64_t lanes = softmax_avx2::kLanes;
    static constexpr auto rows = &softmax_avx2::rows;
    static constexpr auto groups = &softmax_avx2::groups;
};
struct SoftmaxSSE2FloatCore {
    static constexpr int64_t lanes = softmax_sse2::kLanes;
    static constexpr auto rows = &softmax_sse2::rows;
    static constexpr auto groups = &softmax_sse2::groups;
};
struct SoftmaxNOSIMDFloatCore {
    static constexpr int64_t lanes = softmax_nosimd::kLanes;
    static constexpr auto rows = &softmax_nosimd::rows;
    static constexpr auto groups = &softmax_nosimd::groups;
};

template <typename Core, typename T, int Variant>
class SoftmaxLogic final : public Softmax {
public:
    void configure(KernelContext context, const Shape& shape, int32_t axis,
                   bool logForm) override;
    void run(core::Tensor& dst, const core::ConstTensor& src) override;
    bool isAvailable() const override { return true; }

private:
    KernelContext context_;
    SoftmaxLayout layout_;
};

template <typename Core, typename T, int Variant>
void SoftmaxLogic<Core, T, Variant>::configure(KernelContext context, const Shape& shape,
                                               int32_t axis, bool logForm) {
    // Cleared first, so that a throw below does not leave the layout of an earlier call in place.
    layout_ = SoftmaxLayout{};
    context_ = std::move(context);
    const auto rank = static_cast<int64_t>(shape.rank());
    // For rank 4, axis -1 becomes 3, while -5 becomes -1 and throws. Rank 0 rejects every axis.
    int64_t wrapped = axis;
    if (wrapped < 0) wrapped += rank;
    if (wrapped < 0 || wrapped >= rank) {
        throw NodraInternalLogicError("Axis is out of range.");
    }
    const auto a = static_cast<int32_t>(wrapped);
    const uint64_t extent = shape.dim(a);
    const uint64_t outer = shape.countTo(a);
    const uint64_t inner = shape.countFrom(a + 1);
    const uint64_t maxCount = static_cast<uint64_t>(kMaxCount);
    // The single counts are tested first, so the product that follows cannot wrap uint64_t. run
    // depends on this limit when it casts the job count to int32_t.
    if (extent > maxCount || outer > maxCount || inner > maxCount ||
        outer * ((inner + Core::lanes - 1) / Core::lanes) > maxCount) {
        throw NodraInternalLogicError(
            "Softmax: a count of the layout reaches 2^31, which the kernel does not support.");
    }
    (void)shape.elementCount();  // raises when the tensor could not exist
    layout_.outer = static_cast<int64_t>(outer);
    layout_.extent = static_cast<int64_t>(extent);
    layout_.inner = static_cast<int64_t>(inner);
    layout_.logForm = logForm;
}

template <typename Core, typename T, int Variant>
void SoftmaxLogic<Core, T, Variant>::run(core::Tensor& dst,
                                         const core::ConstTensor& src) {
    const SoftmaxLayout layout = layout_;
    if (layout.outer == 0 || layout.extent == 0 || layout.inner == 0) return;
    const auto elements =
        static_cast<uint64_t>(layout.outer) * static_cast<uint64_t>(layout.extent) *
        static_cast<uint64_t>(layout.inner);
    if (dst.getDatatype() != util::kDatatypeFloat32 ||
        src.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Softmax: the kernel computes float32 tensors only.");
    }
    if (dst.getShape().elementCount() < elements || src.getShape().elementCount() < elements) {
        throw NodraInternalLogicError(
            "Softmax: a tensor holds fewer elements than the kernel was configured for.");
    }
    float* out = dst.getMutableDataAs<float>();
    const float* in = src.getDataAs<float>();

    // With inner = 1 the elements along the axis are adjacent and a job is one row. Otherwise a
    // job covers up to Core::lanes inner positions of one outer slice: with 8 lanes, outer = 3 and
    // inner = 10 give 3 * 2 = 6 jobs.
    const bool rowPath = layout.inner == 1;
    const int64_t jobs =
        rowPath ? layout.outer
                : layout.outer * ((layout.inner + Core::lanes - 1) / Core::lanes);
    // Elements (row path) or lane positions times the extent (strided path) of one job.
    const int64_t perJob = rowPath ? layout.extent : layout.extent * Core::lanes;
    const int64_t total = saturatingProduct(perJob, jobs);
    auto body = [&layout, out, in, rowPath](int32_t first, int32_t last) {
        if (rowPath) {
            Core::rows(layout, out, in, first, last);
        } else {
            Core::groups(layout, out, in, first, last);
        }
    };

    std::shared_ptr<util::ThreadPool> pool =
        total > kInlineElements ? lockThreadPool(context_) : nullptr;
    if (!pool) {
        body(0, static_cast<int32_t>(jobs));
        return;
    }
    const int64_t threads = pool->getThreadNum();
    // Smaller totals get a grain covering at least 8192 elements: 30 rows of 1000 on 8 threads
    // total 30000, below 65536, so the grain is 9191 / 1000 = 9 rows.
    const int64_t grain =
        total < saturatingProduct(threads, kElementsPerTask) ? (kElementsPerTask + perJob - 1) / perJob : 1;
    util::parallelFor(*pool, 0, static_cast<int32_t>(jobs), static_cast<int32_t>(grain), body);
}

}  // namespace

Softmax::~Softmax() = default;

const KernelTable<Softmax::Factory>& Softmax::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX2, &createFloatCore<Softmax, SoftmaxLogic<SoftmaxAVX2FloatCore, float, 1>>},
        {IsaLevel::SSE2, &createFloatCore<Softmax, SoftmaxLogic<SoftmaxSSE2FloatCore, float, 1>>},
        {IsaLevel::NOSIMD,
         &createFloatCore<Softmax, SoftmaxLogic<SoftmaxNOSIMDFloatCore, float, 1>>},
    };
    return table;
}

bool Softmax::isSupported(const KernelContext& context, int32_t datatype) {
    // The kernel made here is discarded without being configured, so true says nothing about a
    // shape or axis.
    return createBestCore(context, datatype) != nullptr;
}

std::shared_ptr<Softmax> Softmax::createBestCore(const KernelContext& /*context*/,
                                                 int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Softmax> Softmax::create(KernelContext context, const Shape& shape,
                                         int32_t datatype, int32_t axis, bool logForm) {
    std::shared_ptr<Softmax> kernel = createBestCore(context, datatype);
    // Without a matching kernel the caller gets null, while a bad axis or an oversized shape
    // throws from configure.
    if (kernel) kernel->configure(std::move(context), shape, axis, logForm);
    return kernel;
}

}  // namespace nodra::core::simd
