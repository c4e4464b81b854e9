#include "core/tensor_op/eltwise_simd_ops.h"

#include "core/tensor_op/parallel_elements.h"
#include "core/tensor_op/strided_loop_plan.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op::eltwise {

namespace {

// A map times a factor per plane (scalesPlanes) of at least two runs of
// kPlaneShareElements and at most kPlaneShareMostElements per thread goes to every
// thread by share (parallelForElementsByThread): the squeeze-excite scale of a map
// that the depthwise layer before wrote by the same shares of its planes, which a
// run on the caller alone read from the other threads' caches; the 1x1 layer
// after it then finds each thread's share of the scaled map in that thread's cache.
// Larger shares no longer stay in a thread's cache and keep the grains' split. The
// bound: the 672x14x14 maps of mobilenet_v3_large and efficientnet_b0 go by share,
// efficientnet_b0's 32x112x112 one by grains (bench/models on 4 threads; figures in
// bench/notes/models.md).
constexpr uint64_t kPlaneShareElements = 8192;
constexpr uint64_t kPlaneShareMostElements = 65536;

// Whether `map` has the output's shape and `factor` one value per plane: 1 along
// the output's last two axes (aligned from the right), whose planes hold more than
// one element.
bool scalesPlanes(const Shape& out, const Shape& map, const Shape& factor) {
    const uint32_t rank = out.rank();
    const uint32_t own = factor.rank();
    if (rank < 3 || !(map == out) || own < 2 || own > rank) return false;
    const auto& o = out.dims();
    const auto& f = factor.dims();
    return f[own - 1] == 1 && f[own - 2] == 1 &&
           static_cast<uint64_t>(o[rank - 1]) * o[rank - 2] > 1;
}

std::shared_ptr<simd::Eltwise> createKernel(int32_t op, int32_t datatype,
                                            const TensorOwner& owner) {
    switch (op) {
        case kOpAdd: return simd::EltwiseAdd::create(owner, datatype);
        case kOpSub: return simd::EltwiseSub::create(owner, datatype);
        case kOpDiv: return simd::EltwiseDiv::create(owner, datatype);
        case kOpMul: return simd::EltwiseMul::create(owner, datatype);
        case kOpMin: return simd::EltwiseMin::create(owner, datatype);
        case kOpMax: return simd::EltwiseMax::create(owner, datatype);
        default: return nullptr;
    }
}

// One row of the broadcast walk: n output elements from A at offA and B at offB,
// each stepping by its stride (0: the element is repeated along the row).
void runRow(const simd::Eltwise& kernel, unsigned char* out, const unsigned char* a,
            const unsigned char* b, uint64_t es, uint64_t n, uint64_t sa, uint64_t sb) {
    if (n == 1 || (sa == 1 && sb == 1)) {
        kernel.apply(out, a, b, static_cast<int32_t>(n));
    } else if (sa == 0 && sb == 1) {
        kernel.applyScalarFirst(out, a, b, static_cast<int32_t>(n));
    } else if (sa == 1 && sb == 0) {
        kernel.applyScalarSecond(out, a, b, static_cast<int32_t>(n));
    } else {
        // Not a layout the callers hand over, but still read right: one element
        // at a time.
        for (uint64_t j = 0; j < n; ++j) {
            kernel.apply(out + j * es, a + j * sa * es, b + j * sb * es, 1);
        }
    }
}

}  // namespace

SimdOps& SimdOps::getInstance() {
    static SimdOps instance;
    return instance;
}

SimdOps::SimdOps() : kernels_(&createKernel) {}

SimdOps::~SimdOps() = default;

void SimdOps::prepare(int32_t op, int32_t datatype, const TensorOwner& owner) {
    kernels_.get(op, datatype, owner);
}

bool SimdOps::isSupported(int32_t op, const Tensor& out, const ConstTensor& /*a*/,
                          const ConstTensor& /*b*/) {
    return kernels_.get(op, out.getDatatype(), out.getOwner()) != nullptr;
}

std::shared_ptr<simd::Eltwise> SimdOps::findKernel(int32_t op, int32_t datatype) const {
    return kernels_.find(op, datatype);
}

bool SimdOps::isSettled(int32_t op, int32_t datatype) const {
    return kernels_.contains(op, datatype);
}

void SimdOps::run(int32_t op, Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    const TensorOwner owner = out.getOwner();
    const std::shared_ptr<simd::Eltwise> kernel = kernels_.get(op, out.getDatatype(), owner);
    if (!kernel) {
        throw util::exceptions::NodraInternalLogicError("cannot initialize simd implenet");
    }
    const uint64_t es = util::datatypeByteSize(out.getDatatype());
    auto* po = static_cast<unsigned char*>(out.getMutableData());
    const auto* pa = static_cast<const unsigned char*>(a.getData());
    const auto* pb = static_cast<const unsigned char*>(b.getData());
    const Shape& so = out.getShape();
    const Shape& sa = a.getShape();
    const Shape& sb = b.getShape();
    const simd::Eltwise& k = *kernel;

    if (sb.isScalar() && sa == so) {
        // b repeated over a laid out like out.
        parallelForElements(owner, so.elementCount(), kParallelGrain,
                         [&k, po, pa, pb, es](uint64_t first, uint64_t last) {
                             k.applyScalarSecond(po + es * first, pa + es * first, pb,
                                                 static_cast<int32_t>(last - first));
                         });
        return;
    }
    if (so != sa || so != sb) {
        if (so.elementCount() == 0) {
            return;
        }
        const StridedLoopPlan plan = buildStridedLoopPlan(true, true, so, sa, sb);
        const uint64_t total = so.countFrom(0);
        auto walk = [&plan, &k, po, pa, pb, es](uint64_t first, uint64_t last) {
            walkStridedPlan(plan, first, last,
                            [&](uint64_t pos, uint64_t offA, uint64_t offB, uint64_t n,
                                uint64_t strideA, uint64_t strideB) {
                                runRow(k, po + es * pos, pa + es * offA, pb + es * offB, es, n,
                                       strideA, strideB);
                            });
        };
        const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
        const uint64_t threads = pool ? static_cast<uint64_t>(pool->getThreadNum()) : 1;
        if ((scalesPlanes(so, sa, sb) || scalesPlanes(so, sb, sa)) &&
            total <= threads * kPlaneShareMostElements) {
            parallelForElementsByThread(owner, total, kPlaneShareElements, walk);
        } else if (total < static_cast<uint64_t>(kParallelGrain)) {
            walk(0, total);
        } else {
            parallelForElements(owner, total, kParallelGrain, walk);
        }
        return;
    }
    parallelForElements(owner, so.elementCount(), kParallelGrain,
                     [&k, po, pa, pb, es](uint64_t first, uint64_t last) {
                         k.apply(po + es * first, pa + es * first, pb + es * first,
                                 static_cast<int32_t>(last - first));
                     });
}

}  // namespace nodra::core::tensor_op::eltwise
