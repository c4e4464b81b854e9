// The Eltwise and Where groups of the CUDA module (ops/eltwise.h).
#include "dnn/cuda/ops/eltwise.h"

#include <map>
#include <utility>

#include "dnn/cuda/kernels/activation.h"
#include "dnn/cuda/kernels/eltwise.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Computes elementwise functions of one input, left-to-right chains of a binary operation over two
// or more broadcast inputs, and a three-input selection. A support query checks operation, input
// count and shapes; creation fixes a layout and binds the output in slot 0 with the inputs after
// it; the run brings each input to that layout and launches the kernels. Eltwise takes the layout
// holding most input elements, while Where uses NCHW throughout. The operation tests and the
// launcher tables must cover the same codes, because a code without a launcher yields null.
bool isBinaryEltwise(int32_t operation) {
    return (operation >= kDnnEltwiseProd && operation <= kDnnEltwiseMin) ||
           operation == kDnnEltwisePow ||
           (operation >= kDnnEltwiseLess && operation <= kDnnEltwiseLessEqual);
}

// Counts elements and not tensors, so the layout that needs the least data converted wins. One
// input of 100 elements in another layout loses to two NCHW inputs of 60, since 120 > 100.
uint32_t majorityLayout(const std::vector<std::pair<uint32_t, uint64_t>>& layoutCounts) {
    std::map<uint32_t, uint64_t> totals;
    for (const auto& [layout, count] : layoutCounts) totals[layout] += count;
    uint32_t chosen = kLayoutNchw;
    // Indexing inserts NCHW with a total of 0 if no input uses it, so it is the starting choice
    // and the answer for an empty list.
    uint64_t most = totals[kLayoutNchw];
    // The strict comparison leaves a tie with NCHW. Between two other layouts with equal totals
    // the smaller code wins, because the map is walked in ascending order.
    for (const auto& [layout, total] : totals)
        if (total > most) chosen = layout, most = total;
    return chosen;
}

// The range test relies on the codes from Exp to Abs being consecutive. A code placed between them
// is accepted here and then needs its own case in unaryLauncher.
bool isUnaryEltwise(int32_t operation) {
    return (operation >= kDnnEltwiseExp && operation <= kDnnEltwiseAbs) ||
           operation == kDnnEltwiseNeg || operation == kDnnEltwiseReciprocal;
}

namespace {

// Arguments are the element count, the output and the input, in that order.
template <typename E>
using UnaryLauncher = cudaError_t (*)(uint64_t, E*, E*);

// The return type picks the kernel's version for E. Null for codes that are not unary is a normal
// answer: the run asks both tables and uses the one that knows the operation.
template <typename E>
UnaryLauncher<E> unaryLauncher(int32_t operation) {
    namespace k = kernels;
    switch (operation) {
        case kDnnEltwiseExp:
            return k::launchEltwiseExpForward;
        case kDnnEltwiseLog:
            return k::launchEltwiseLogForward;
        case kDnnEltwiseSqrt:
            return k::launchEltwiseSqrtForward;
        case kDnnEltwiseCos:
            return k::launchEltwiseCosForward;
        case kDnnEltwiseSin:
            return k::launchEltwiseSinForward;
        case kDnnEltwiseAbs:
            return k::launchEltwiseAbsForward;
        case kDnnEltwiseNeg:
            return k::launchEltwiseNegForward;
        case kDnnEltwiseReciprocal:
            return k::launchEltwiseReciprocalForward;
        default:
            return nullptr;
    }
}

// Arguments are the element count, output, left operand, right operand, output extents, left
// strides and right strides. The order of the operands matters for Div, Sub, Pow and the ordered
// comparisons.
template <typename E>
using Launcher = cudaError_t (*)(uint64_t, E*, const E*, const E*, const uint3*, const uint4*,
                                 const uint4*);

template <typename E>
Launcher<E> binaryLauncher(int32_t operation) {
    namespace k = kernels;
    switch (operation) {
        case kDnnEltwiseProd:
            return k::launchEltwiseProdForward;
        case kDnnEltwiseSum:
            return k::launchEltwiseSumForward;
        case kDnnEltwiseMax:
            return k::launchEltwiseMaxForward;
        case kDnnEltwiseDiv:
            return k::launchEltwiseDivForward;
        case kDnnEltwiseSub:
            return k::launchEltwiseSubForward;
        case kDnnEltwiseMin:
            return k::launchEltwiseMinForward;
        case kDnnEltwisePow:
            return k::launchEltwisePowForward;
        case kDnnEltwiseLess:
            return k::launchEltwiseLessForward;
        case kDnnEltwiseGreater:
            return k::launchEltwiseGreaterForward;
        case kDnnEltwiseEqual:
            return k::launchEltwiseEqualForward;
        case kDnnEltwiseGreaterEqual:
            return k::launchEltwiseGreaterOrEqualForward;
        case kDnnEltwiseLessEqual:
            return k::launchEltwiseLessOrEqualForward;
        default:
            return nullptr;
    }
}

// Creation and update both build their list here, which keeps the output at index 0 and input i at
// index i + 1 in both.
std::vector<DnnMemoryRef> outputAndInputs(const DnnMemoryRef& output, uint32_t count,
                                          const DnnMemoryRef* inputs) {
    std::vector<DnnMemoryRef> all{output};
    all.insert(all.end(), inputs, inputs + count);
    return all;
}

}  // namespace

// The unary functions of one input and the binary operations of two or more inputs
// whose shapes broadcast to the output's, below 2^31 elements each (the kernels index
// in 32 bits).
template <typename T>
bool CudaModule<T>::isEltwiseSupported(const DnnShapeDescriptor* output, uint32_t inputCount,
                                       const DnnShapeDescriptor* inputs, int32_t operation) {
    // Binary operations accept two or more inputs because the run folds them; unary ones need
    // exactly one. An unknown operation fails both tests and is refused.
    if (!(isBinaryEltwise(operation) ? inputCount >= 2
                                     : isUnaryEltwise(operation) && inputCount == 1))
        return false;
    const auto fits = [](const DimXYZW& d) {
        // Widening the first factor makes the whole product 64-bit. In 32 bits, 65536 * 65536
        // would not fit and could pass as a small number.
        return int64_t(d.x) * d.y * d.z * d.w < (int64_t{1} << 31);
    };
    const DimXYZW& o = output->dims;
    if (!fits(o)) return false;
    for (uint32_t i = 0; i < inputCount; ++i) {
        const DimXYZW& d = inputs[i].dims;
        const auto broadcasts = [](int32_t e, int32_t to) { return e == 1 || e == to; };
        // Axes are compared one by one: 1x8x1x1 broadcasts to 4x8x16x16, but 4x4x16x16 does not,
        // since 4 is neither 1 nor 8. The extents must already be aligned, as no axis is shifted
        // here.
        if (inputs[i].absent || !broadcasts(d.x, o.x) || !broadcasts(d.y, o.y) ||
            !broadcasts(d.z, o.z) || !broadcasts(d.w, o.w))
            return false;
    }
    return true;
}

template <typename T>
DnnHandleRef CudaModule<T>::createEltwiseHandle(DnnMemoryRef output, uint32_t inputCount,
                                                const DnnMemoryRef* inputs, int32_t operation) {
    std::vector<std::pair<uint32_t, uint64_t>> counts;
    for (uint32_t i = 0; i < inputCount; ++i) {
        const auto input = lockMemory(inputs[i]);
        counts.emplace_back(input->layout(), input->elementCount());
    }
    // The layout is decided once, from the inputs as they are now, and kept in the handle. If the
    // inputs change layout later, the run converts them and does not choose again.
    auto handle = std::make_shared<EltwiseHandle>(operation, majorityLayout(counts));
    lockMemory(output)->setLayout(handle->layout);
    const std::vector<DnnMemoryRef> bound = outputAndInputs(output, inputCount, inputs);
    handle->bindAll<T>(bound.data(), bound.size());
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateEltwiseHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        uint32_t inputCount, const DnnMemoryRef* inputs) {
    const auto held = lockHandle<EltwiseHandle>(handle);
    const std::vector<DnnMemoryRef> bound = outputAndInputs(output, inputCount, inputs);
    // Only the memories are compared; neither the operation nor the layout is looked at. An
    // expired handle gives false before anything is dereferenced.
    return held && held->isBoundToAll<T>(bound.data(), bound.size());
}

// Several inputs are folded from the left into the output: Sub over A, B, C first writes A - B,
// then replaces it with (A - B) - C. For n inputs there are n - 1 launches.
template <typename T>
void CudaModule<T>::runEltwise(DnnHandleRef handle) {
    using E = KernelElement<T>;
    const auto held = lockHandle<EltwiseHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const DeviceScope scope(api_, device_);
    // Has to come before storedDims, whose order follows the layout. Creation set the same layout,
    // but the output may have been given another since.
    output->setLayout(held->layout);
    const std::array<uint32_t, 4> stored = output->storedDims();
    // Three extents are enough to turn a flat index into a position, as the element count passed
    // to the launch bounds the outermost axis.
    const uint3 extents = {stored[0], stored[1], stored[2]};
    const uint4 own = kernels::eltwiseStrides(stored);
    const Launcher<E> launch = binaryLauncher<E>(held->operation);
    const size_t count = held->boundCount();
    const UnaryLauncher<E> unary = unaryLauncher<E>(held->operation);
    // The bound count includes the output, so 2 means one input, and the binary branch below
    // starts at 3 for two inputs.
    if (unary != nullptr && count == 2) {
        const auto input = held->lockBound<T>(1);
        checkCudaError(api_, unary(output->elementCount(), output->kernelData(),
                                   input->getInLayout(held->layout).kernelData()));
    }
    if (launch != nullptr && count >= 3) {
        const auto first = held->lockBound<T>(1);
        const CudaMemory<T>* a = &first->getInLayout(held->layout);
        // Strides come from the operand's own stored extents, taken after the conversion, so each
        // operand can broadcast along different axes.
        uint4 aStrides = kernels::eltwiseStrides(a->storedDims());
        for (size_t i = 2; i < count; ++i) {
            const auto input = held->lockBound<T>(i);
            const CudaMemory<T>& b = input->getInLayout(held->layout);
            const uint4 bStrides = kernels::eltwiseStrides(b.storedDims());
            checkCudaError(api_,
                           launch(output->elementCount(), output->kernelData(), a->kernelData(),
                                  b.kernelData(), &extents, &aStrides, &bStrides));
            // From the second launch on, the left operand is the partial result. It has the full
            // output extents, so it takes the output's strides and no longer those of the first
            // input.
            a = output.get();
            aStrides = own;
        }
    }
    // Kernel launches return before the device has finished, so the wait is made only when the run
    // is being timed.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// Inputs that broadcast to the output, below 2^31 elements.
template <typename T>
bool CudaModule<T>::isWhereSupported(const DnnShapeDescriptor* output,
                                     const DnnShapeDescriptor* condition,
                                     const DnnShapeDescriptor* x, const DnnShapeDescriptor* y) {
    const DnnShapeDescriptor inputs[] = {*condition, *x, *y};
    // Sum stands in for any binary operation: it only gets the three inputs past the count test,
    // so that Where shares the broadcast and size rules. Nothing is added.
    return isEltwiseSupported(output, 3, inputs, kDnnEltwiseSum);
}

template <typename T>
DnnHandleRef CudaModule<T>::createWhereHandle(DnnMemoryRef output, DnnMemoryRef condition,
                                              DnnMemoryRef x, DnnMemoryRef y) {
    // No majority is taken here: the layout is fixed, so the handle has no need to store one.
    lockMemory(output)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<WhereHandle>();
    // The run reads these slots by number: condition in 1, x in 2, y in 3. Swapping x and y would
    // invert the selection.
    handle->bind<T>({output, condition, x, y});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateWhereHandle(DnnHandleRef handle, DnnMemoryRef output,
                                      DnnMemoryRef condition, DnnMemoryRef x, DnnMemoryRef y) {
    const auto held = lockHandle<WhereHandle>(handle);
    return held && held->isBoundTo<T>({output, condition, x, y});
}

template <typename T>
void CudaModule<T>::runWhere(DnnHandleRef handle) {
    const auto held = lockHandle<WhereHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    // These owning pointers must stay in scope until the launch, because the references c, a and b
    // below do not keep their memories alive.
    const auto condition = held->lockBound<T>(1), x = held->lockBound<T>(2),
               y = held->lockBound<T>(3);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    const CudaMemory<T>& c = condition->getInLayout(kLayoutNchw);
    const CudaMemory<T>& a = x->getInLayout(kLayoutNchw);
    const CudaMemory<T>& b = y->getInLayout(kLayoutNchw);
    const std::array<uint32_t, 4> stored = output->storedDims();
    // This kernel takes all four extents, unlike the binary ones above, which get three.
    const uint4 extents = {stored[0], stored[1], stored[2], stored[3]};
    // Each input has its own strides, so a condition of 1x1x16x16 can be combined with an x of
    // 4x8x16x16 and a y of a single element.
    const uint4 cs = kernels::eltwiseStrides(c.storedDims());
    const uint4 xs = kernels::eltwiseStrides(a.storedDims());
    const uint4 ys = kernels::eltwiseStrides(b.storedDims());
    checkCudaError(api_, kernels::launchWhereForward(output->elementCount(), output->kernelData(),
                                                     c.kernelData(), a.kernelData(), b.kernelData(),
                                                     &extents, &cs, &xs, &ys));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_ELTWISE_GROUP(T)                                                          \
    template bool CudaModule<T>::isEltwiseSupported(const DnnShapeDescriptor*, uint32_t,     \
                                                    const DnnShapeDescriptor*, int32_t);     \
    template DnnHandleRef CudaModule<T>::createEltwiseHandle(DnnMemoryRef, uint32_t,         \
                                                             const DnnMemoryRef*, int32_t);  \
    template bool CudaModule<T>::updateEltwiseHandle(DnnHandleRef, DnnMemoryRef, uint32_t,   \
                                                     const DnnMemoryRef*);                   \
    template void CudaModule<T>::runEltwise(DnnHandleRef);                                   \
    template bool CudaModule<T>::isWhereSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,     \
        const DnnShapeDescriptor*);                                                          \
    template DnnHandleRef CudaModule<T>::createWhereHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                           DnnMemoryRef, DnnMemoryRef);      \
    template bool CudaModule<T>::updateWhereHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                   DnnMemoryRef, DnnMemoryRef);              \
    template void CudaModule<T>::runWhere(DnnHandleRef);
// Defines the group for both element types. Without these lines the calls from other source files
// would compile but not link.
NODRA_CUDA_ELTWISE_GROUP(float)
NODRA_CUDA_ELTWISE_GROUP(CudaHalf)
#undef NODRA_CUDA_ELTWISE_GROUP

}  // namespace nodra::dnn::cuda
