#include "core/tensor_op/eltwise_simd_ops.h"

#include <algorithm>
#include <climits>

#include "core/tensor_op/parallel_elements.h"
#include "core/tensor_op/strided_loop_plan.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op::eltwise {

namespace {

// A map times a factor per plane (scalesPlanes) within the by-thread bounds
// (kByThreadShareElements, kByThreadShareMostElements; core/base/parallel_for.h)
// goes to every thread by share (parallelForElementsByThread): the squeeze-excite
// scale of a map that the depthwise layer before wrote by the same shares of its
// planes, which a run on the caller alone read from the other threads' caches; the
// 1x1 layer after it then finds each thread's share of the scaled map in that
// thread's cache. Larger maps keep the grains' split.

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

// Whether `factor` holds exactly one value per plane of `out`, in the planes' order:
// 1 along the last two axes and the output's size along every other one (aligned
// from the right, the axes it lacks of size 1 in the output), so plane p takes
// factor[p].
bool onePerPlane(const Shape& out, const Shape& factor) {
    const uint32_t rank = out.rank();
    const uint32_t own = factor.rank();
    if (rank < 3 || own < 2 || own > rank) return false;
    const auto& o = out.dims();
    const auto& f = factor.dims();
    if (f[own - 1] != 1 || f[own - 2] != 1) return false;
    for (uint32_t i = 0; i + 2 < rank; ++i) {
        const uint32_t size = i + own >= rank ? f[i + own - rank] : 1;
        if (size != o[i]) return false;
    }
    return true;
}

// Output elements [first, last) of planes of `plane` elements, each map element
// combined with its plane's factor: the pieces of planes at either end one
// scalar call each, the whole planes between one planes call.
void runPlanes(const simd::Eltwise& kernel, bool factorFirst, unsigned char* out,
               const unsigned char* map, const unsigned char* factors, uint64_t es, uint64_t plane,
               uint64_t first, uint64_t last, bool requestWrites) {
    auto piece = [&](uint64_t at, uint64_t n) {
        const unsigned char* f = factors + es * (at / plane);
        if (factorFirst) {
            kernel.applyScalarFirst(out + es * at, f, map + es * at, static_cast<int32_t>(n));
        } else {
            kernel.applyScalarSecond(out + es * at, map + es * at, f, static_cast<int32_t>(n));
        }
    };
    const uint64_t head = std::min(last, (first + plane - 1) / plane * plane);
    if (first < head) piece(first, head - first);
    const uint64_t tail = std::max(head, last / plane * plane);
    // The kernel counts planes in int32_t: more go as several calls.
    constexpr uint64_t kMostPlanes = INT32_MAX;
    for (uint64_t at = head; at < tail;) {
        const uint64_t planes = std::min((tail - at) / plane, kMostPlanes);
        const unsigned char* f = factors + es * (at / plane);
        if (factorFirst) {
            kernel.applyPlanesScalarFirst(out + es * at, f, map + es * at,
                                          static_cast<int32_t>(planes), static_cast<int32_t>(plane),
                                          requestWrites);
        } else {
            kernel.applyPlanesScalarSecond(out + es * at, map + es * at, f,
                                           static_cast<int32_t>(planes),
                                           static_cast<int32_t>(plane), requestWrites);
        }
        at += planes * plane;
    }
    if (tail < last) piece(tail, last - tail);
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
        const uint64_t total = so.countFrom(0);
        const bool aScaled = scalesPlanes(so, sa, sb);
        const bool bScaled = !aScaled && scalesPlanes(so, sb, sa);
        // A map times one factor per plane in the planes' order (the squeeze-excite
        // scale) goes by whole planes: no broadcast plan, no call per plane.
        // Planes of more than INT32_MAX elements keep the plan's rows.
        const bool onePerPlaneFactor = aScaled   ? onePerPlane(so, sb)
                                       : bScaled ? onePerPlane(so, sa)
                                                 : false;
        const uint64_t plane =
            onePerPlaneFactor ? so.countFrom(static_cast<int32_t>(so.rank()) - 2) : 0;
        const bool perPlane = onePerPlaneFactor && plane <= INT32_MAX;
        StridedLoopPlan plan;
        if (!perPlane) plan = buildStridedLoopPlan(true, true, so, sa, sb);
        const unsigned char* map = aScaled ? pa : pb;
        const unsigned char* factors = aScaled ? pb : pa;
        // A walk over part of the map runs on a split loop: its output lines were
        // last written on other cores, and its stores request them ahead.
        auto walk = [&plan, &k, po, pa, pb, es, perPlane, bScaled, map, factors, plane, total](
                        uint64_t first, uint64_t last) {
            if (perPlane) {
                runPlanes(k, bScaled, po, map, factors, es, plane, first, last,
                          last - first < total);
                return;
            }
            walkStridedPlan(plan, first, last,
                            [&](uint64_t pos, uint64_t offA, uint64_t offB, uint64_t n,
                                uint64_t strideA, uint64_t strideB) {
                                runRow(k, po + es * pos, pa + es * offA, pb + es * offB, es, n,
                                       strideA, strideB);
                            });
        };
        const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(owner);
        const uint64_t threads = pool ? static_cast<uint64_t>(pool->getThreadNum()) : 1;
        if ((aScaled || bScaled) && total <= threads * kByThreadShareMostElements) {
            parallelForElementsByThread(owner, total, kByThreadShareElements, walk);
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
