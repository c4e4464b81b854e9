// The InnerProduct, Scale, Concat and Split groups of the CUDA module (ops/channel.h).
#include "dnn/cuda/ops/channel.h"

#include "dnn/cuda/kernels/channel.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

uint64_t storedAxisStride(const std::array<uint32_t, 4>& stored, uint32_t layout, int axis) {
    // The stored position of logical x, y, z, w: NCHW as is, NHWC (C, W, H, N).
    static constexpr int kNhwcPosition[4] = {1, 2, 0, 3};
    const int position = layout == kLayoutNhwc ? kNhwcPosition[axis] : axis;
    uint64_t stride = 1;
    for (int i = 0; i < position; ++i) stride *= stored[size_t(i)];
    return stride;
}

bool innerProductRows(const std::array<uint32_t, 4>& dims, int32_t rankBit, uint64_t* k,
                      uint64_t* m) {
    const int rows = axisPositionOfBit(rankBit);
    if (rows < 1) return false;
    *k = 1;
    for (int i = 0; i < rows; ++i) *k *= dims[size_t(i)];
    *m = dims[size_t(rows)];
    return true;
}

namespace {

constexpr int64_t kIndexLimit = int64_t{1} << 31;

std::array<uint32_t, 4> dimsOf(const DnnShapeDescriptor& shape) {
    const DimXYZW& d = shape.dims;
    return {uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(d.w)};
}

int64_t countOf(const DnnShapeDescriptor& shape) {
    const DimXYZW& d = shape.dims;
    return int64_t(d.x) * d.y * d.z * d.w;
}

[[noreturn]] void expiredHandle() { throw NodraInternalLogicError("Handle is already destroyed."); }

}  // namespace

// ---- InnerProduct

template <typename T>
bool CudaModule<T>::isInnerProductSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor* x,
                                            const DnnShapeDescriptor* w, const DnnShapeDescriptor*,
                                            int32_t rankCode) {
    uint64_t k = 0, m = 0;
    if (!innerProductRows(dimsOf(*x), rankCode, &k, &m)) return false;
    return k == uint64_t(w->dims.x) && m == uint64_t(output->dims.y) &&
           output->dims.x == w->dims.y && countOf(*x) < kIndexLimit && countOf(*w) < kIndexLimit &&
           countOf(*output) < kIndexLimit;
}

template <typename T>
DnnHandleRef CudaModule<T>::createInnerProductHandle(DnnMemoryRef output, DnnMemoryRef x,
                                                     DnnMemoryRef w, DnnMemoryRef bias,
                                                     int32_t rankCode) {
    lockMemory(output)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<InnerProductHandle>(rankCode);
    handle->bind<T>({output, x, w, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateInnerProductHandle(DnnHandleRef handle, DnnMemoryRef output,
                                             DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef bias) {
    const auto held = lockHandle<InnerProductHandle>(handle);
    return held && held->isBoundTo<T>({output, x, w, bias});
}

template <typename T>
void CudaModule<T>::runInnerProduct(DnnHandleRef handle) {
    const auto held = lockHandle<InnerProductHandle>(handle);
    if (!held) expiredHandle();
    const auto output = held->lockBound<T>(0);
    const auto bias = held->lockBound<T>(3);
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>& input = held->lockBound<T>(1)->getInLayout(kLayoutNchw);
    const CudaMemory<T>& weight = held->lockBound<T>(2)->getInLayout(kLayoutNchw);
    const std::array<uint32_t, 4> o = output->logicalDims(), w = weight.logicalDims();
    uint64_t k = 0, m = 0;
    if (!innerProductRows(input.logicalDims(), held->rankBit, &k, &m))
        throw NodraDnnError("Cuda error. Invalid input dim was passed.");
    if (k != w[0]) throw NodraDnnError("Cuda error. Weight has unexpected shape(K).");
    if (m != o[1]) throw NodraDnnError("Cuda error. Dst has unexpected shape(M).");
    if (w[1] != o[0]) throw NodraDnnError("Cuda error. Weight has unexpected shape(N).");
    const KernelElement<T>* biasData = nullptr;
    if (bias) {
        const CudaMemory<T>& b = bias->getInLayout(kLayoutNchw);
        if (b.logicalDims()[0] != o[0])
            throw NodraDnnError("Cuda error. Bias has unexpected shape(N).");
        biasData = b.kernelData();
    }
    output->setLayout(kLayoutNchw);
    checkCudaError(api_, kernels::launchInnerProductForward(o[0], uint32_t(m), uint32_t(k),
                                                            input.kernelData(), weight.kernelData(),
                                                            biasData, output->kernelData()));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- Scale

template <typename T>
bool CudaModule<T>::isScaleSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor*,
                                     const DnnShapeDescriptor*, int32_t axisMask,
                                     const DnnShapeDescriptor*) {
    return axisPositionOfBit(axisMask) >= 0 && countOf(*output) < kIndexLimit;
}

template <typename T>
DnnHandleRef CudaModule<T>::createScaleHandle(DnnMemoryRef output, DnnMemoryRef input,
                                              DnnMemoryRef scale, int32_t axisMask,
                                              DnnMemoryRef bias) {
    const int axis = axisPositionOfBit(axisMask);
    if (axis < 0) throw NodraDnnError("Cuda error. Scale axis is invalid.");
    auto handle = std::make_shared<ScaleHandle>(axis);
    handle->bind<T>({output, input, scale, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateScaleHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                      DnnMemoryRef scale, DnnMemoryRef bias) {
    const auto held = lockHandle<ScaleHandle>(handle);
    return held && held->isBoundTo<T>({output, input, scale, bias});
}

// The channel's stride and the element count are read at every run, in the source's
// stored layout, which the output takes.
template <typename T>
void CudaModule<T>::runScale(DnnHandleRef handle) {
    const auto held = lockHandle<ScaleHandle>(handle);
    if (!held) expiredHandle();
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const auto bias = held->lockBound<T>(3);
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>& scale = held->lockBound<T>(2)->getInLayout(kLayoutNchw);
    CudaMemory<T>& source = input ? *input : *output;
    if (scale.elementCount() == 0) throw NodraDnnError("Cuda error. Scale has no values.");
    if (source.elementCount() != output->elementCount())
        throw NodraDnnError("Cuda error. Scale output has unexpected shape.");
    const KernelElement<T>* biasData = nullptr;
    if (bias) {
        const CudaMemory<T>& b = bias->getInLayout(kLayoutNchw);
        if (b.elementCount() < scale.elementCount())
            throw NodraDnnError("Cuda error. Bias has unexpected shape.");
        biasData = b.kernelData();
    }
    const uint64_t stride = storedAxisStride(source.storedDims(), source.layout(), held->axis);
    if (input) output->setLayout(source.layout());
    checkCudaError(api_, kernels::launchScaleForward(source.elementCount(), source.kernelData(),
                                                     scale.kernelData(), biasData,
                                                     uint32_t(scale.elementCount()),
                                                     uint32_t(stride), output->kernelData()));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- Concat

template <typename T>
bool CudaModule<T>::isConcatSupported(const DnnShapeDescriptor* output, uint32_t count,
                                      const DnnShapeDescriptor*, uint8_t axisCode) {
    return count > 0 && axisPositionOfBit(axisCode) >= 0 && countOf(*output) < kIndexLimit;
}

template <typename T>
DnnHandleRef CudaModule<T>::createConcatHandle(DnnMemoryRef output, uint32_t count,
                                               const DnnMemoryRef* inputs, uint8_t axisCode) {
    const int axis = axisPositionOfBit(axisCode);
    if (axis < 0 || count == 0) throw NodraDnnError("Cuda error. Concat axis is invalid.");
    bool allNhwc = true;
    for (uint32_t i = 0; i < count; ++i)
        allNhwc = allNhwc && lockMemory(inputs[i])->layout() == kLayoutNhwc;
    const uint32_t layout = allNhwc ? kLayoutNhwc : kLayoutNchw;
    lockMemory(output)->setLayout(layout);
    auto handle = std::make_shared<ConcatHandle>(axis, layout);
    std::vector<DnnMemoryRef> bound{output};
    bound.insert(bound.end(), inputs, inputs + count);
    handle->bindAll<T>(bound.data(), bound.size());
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateConcatHandle(DnnHandleRef handle, DnnMemoryRef output, uint32_t count,
                                       const DnnMemoryRef* inputs) {
    const auto held = lockHandle<ConcatHandle>(handle);
    if (!held) return false;
    std::vector<DnnMemoryRef> bound{output};
    bound.insert(bound.end(), inputs, inputs + count);
    return held->isBoundToAll<T>(bound.data(), bound.size());
}

// Each input is checked before its launch: a failing input leaves the slabs of the
// earlier ones written and the output not marked written.
template <typename T>
void CudaModule<T>::runConcat(DnnHandleRef handle) {
    const auto held = lockHandle<ConcatHandle>(handle);
    if (!held) expiredHandle();
    const auto output = held->lockBound<T>(0);
    const DeviceScope scope(api_, device_);
    output->setLayout(held->layout);
    const int axis = held->axis;
    const std::array<uint32_t, 4> o = output->logicalDims();
    const uint64_t stride = storedAxisStride(output->storedDims(), held->layout, axis);
    const uint64_t outputBlock = o[size_t(axis)] * stride;
    uint64_t offset = 0;
    for (size_t i = 1; i < held->boundCount(); ++i) {
        const CudaMemory<T>& input = held->lockBound<T>(i)->getInLayout(held->layout);
        const std::array<uint32_t, 4> d = input.logicalDims();
        if (o[size_t(axis)] < offset + d[size_t(axis)])
            throw NodraDnnError("Cuda error. Concat out of range.");
        for (size_t other = 0; other < 4; ++other)
            if (int(other) != axis && o[other] != d[other])
                throw NodraDnnError("Cuda error. Concat invalid input shape.");
        checkCudaError(api_, kernels::launchConcatForward(
                                 input.elementCount(), input.kernelData(), uint32_t(stride),
                                 uint32_t(d[size_t(axis)] * stride), uint32_t(outputBlock),
                                 uint32_t(offset), output->kernelData()));
        offset += d[size_t(axis)];
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- Split

template <typename T>
bool CudaModule<T>::isSplitSupported(uint32_t count, const DnnShapeDescriptor*,
                                     const DnnShapeDescriptor* input, int32_t axis) {
    return count > 0 && axisPositionOfBit(axis) >= 0 && countOf(*input) < kIndexLimit;
}

template <typename T>
DnnHandleRef CudaModule<T>::createSplitHandle(uint32_t count, const DnnMemoryRef* outputs,
                                              DnnMemoryRef input, int32_t axisBit) {
    const int axis = axisPositionOfBit(axisBit);
    if (axis < 0 || count == 0) throw NodraDnnError("Cuda error. Split axis is invalid.");
    const std::array<uint32_t, 4> in = lockMemory(input)->logicalDims();
    auto handle = std::make_shared<SplitHandle>();
    const uint64_t innerSize = storedAxisStride(in, kLayoutNchw, axis);
    handle->sourceBlock = innerSize * in[size_t(axis)];
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto out = lockMemory(outputs[i]);
        out->setLayout(kLayoutNchw);
        const uint64_t extent = out->logicalDims()[size_t(axis)];
        handle->segments.push_back({offset, extent * innerSize, extent, innerSize});
        offset += extent * innerSize;
    }
    if (offset > handle->sourceBlock) throw NodraDnnError("Cuda error. Split out of range.");
    std::vector<DnnMemoryRef> bound{input};
    bound.insert(bound.end(), outputs, outputs + count);
    handle->bindAll<T>(bound.data(), bound.size());
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateSplitHandle(DnnHandleRef handle, uint32_t count,
                                      const DnnMemoryRef* outputs, DnnMemoryRef input) {
    const auto held = lockHandle<SplitHandle>(handle);
    if (!held) return false;
    std::vector<DnnMemoryRef> bound{input};
    bound.insert(bound.end(), outputs, outputs + count);
    return held->isBoundToAll<T>(bound.data(), bound.size());
}

template <typename T>
void CudaModule<T>::runSplit(DnnHandleRef handle) {
    const auto held = lockHandle<SplitHandle>(handle);
    if (!held) expiredHandle();
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>& input = held->lockBound<T>(0)->getInLayout(kLayoutNchw);
    const std::vector<SplitSegment>& segments = held->segments;
    std::vector<std::shared_ptr<CudaMemory<T>>> outputs;
    for (size_t i = 0; i < segments.size(); ++i) {
        outputs.push_back(held->lockBound<T>(i + 1));
        outputs.back()->setLayout(kLayoutNchw);
    }
    const uint32_t block = uint32_t(held->sourceBlock);
    if (held->threeWay()) {
        checkCudaError(api_,
                       kernels::launchOnnxSplitN3Forward(
                           input.elementCount(), input.kernelData(), outputs[0]->kernelData(),
                           outputs[1]->kernelData(), outputs[2]->kernelData(), block,
                           uint32_t(segments[0].axisExtent), uint32_t(segments[0].innerSize)));
    } else {
        for (size_t i = 0; i < segments.size(); ++i)
            checkCudaError(
                api_, kernels::launchOnnxSplitForward(
                          outputs[i]->elementCount(), input.kernelData(), outputs[i]->kernelData(),
                          uint32_t(segments[i].offset), block, uint32_t(segments[i].size)));
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    for (const auto& output : outputs) output->markWritten(false);
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_CHANNEL_GROUPS(T)                                                              \
    template bool CudaModule<T>::isInnerProductSupported(                                         \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, int32_t);                                                      \
    template DnnHandleRef CudaModule<T>::createInnerProductHandle(                                \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);                         \
    template bool CudaModule<T>::updateInnerProductHandle(                                        \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                    \
    template void CudaModule<T>::runInnerProduct(DnnHandleRef);                                   \
    template bool CudaModule<T>::isScaleSupported(                                                \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, \
        const DnnShapeDescriptor*);                                                               \
    template DnnHandleRef CudaModule<T>::createScaleHandle(DnnMemoryRef, DnnMemoryRef,            \
                                                           DnnMemoryRef, int32_t, DnnMemoryRef);  \
    template bool CudaModule<T>::updateScaleHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,      \
                                                   DnnMemoryRef, DnnMemoryRef);                   \
    template void CudaModule<T>::runScale(DnnHandleRef);                                          \
    template bool CudaModule<T>::isConcatSupported(const DnnShapeDescriptor*, uint32_t,           \
                                                   const DnnShapeDescriptor*, uint8_t);           \
    template DnnHandleRef CudaModule<T>::createConcatHandle(DnnMemoryRef, uint32_t,               \
                                                            const DnnMemoryRef*, uint8_t);        \
    template bool CudaModule<T>::updateConcatHandle(DnnHandleRef, DnnMemoryRef, uint32_t,         \
                                                    const DnnMemoryRef*);                         \
    template void CudaModule<T>::runConcat(DnnHandleRef);                                         \
    template bool CudaModule<T>::isSplitSupported(uint32_t, const DnnShapeDescriptor*,            \
                                                  const DnnShapeDescriptor*, int32_t);            \
    template DnnHandleRef CudaModule<T>::createSplitHandle(uint32_t, const DnnMemoryRef*,         \
                                                           DnnMemoryRef, int32_t);                \
    template bool CudaModule<T>::updateSplitHandle(DnnHandleRef, uint32_t, const DnnMemoryRef*,   \
                                                   DnnMemoryRef);                                 \
    template void CudaModule<T>::runSplit(DnnHandleRef);
NODRA_CUDA_CHANNEL_GROUPS(float)
NODRA_CUDA_CHANNEL_GROUPS(CudaHalf)
#undef NODRA_CUDA_CHANNEL_GROUPS

}  // namespace nodra::dnn::cuda
