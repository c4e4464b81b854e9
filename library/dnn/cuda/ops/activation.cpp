// The activation group of the CUDA module (ops/activation.h).
#include "dnn/cuda/ops/activation.h"

#include <cmath>
#include <limits>

#include "dnn/cuda/kernels/activation.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Creates, reuses and runs activation handles. Creation locks the argument object, builds cuDNN
// descriptors for codes 1, 3, 4 and 6, allocates default bounds for a Clip that lacks a min or
// max, and binds the memories in a fixed order. The run reads them back by the same positions: 0
// output, 1 input, 2 and 3 the slope or the bounds. It then dispatches on the activation code,
// with cuDNN for those four codes and a kernel launch for the others. An update changes nothing
// and only tells whether the held handle fits the given type and memories.
int cudnnActivationMode(int code) {
    switch (code) {
        case 1:
            return kCudnnActivationRelu;
        case 3:
            return kCudnnActivationTanh;
        case 4:
            return kCudnnActivationSigmoid;
        case 6:
            return kCudnnActivationElu;
        default:
            throw util::exceptions::NodraDnnError("Cuda error. Unknown activation type.");
    }
}

// Zero and null stand for parts that were never created, so a handle whose creation threw halfway
// releases just what it had acquired. The device API is held by reference and has to outlive the
// handle.
ActivationHandle::~ActivationHandle() {
    if (activationDescriptor != 0) api_.cudnnDestroyActivationDescriptor(activationDescriptor);
    if (sourceDescriptor != 0) api_.cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (destinationDescriptor != 0) api_.cudnnDestroyTensorDescriptor(destinationDescriptor);
    if (defaultBounds != nullptr) api_.free(defaultBounds);
}

namespace {

using activation_args_detail::OneFloat;
using activation_args_detail::TwoFloats;

// A float coefficient in the module's kernel element type (the half module narrows
// it to nearest even, NaN to 0x7FFF).
template <typename T>
KernelElement<T> coefficient(float value) {
    // A compile-time branch: each module compiles only its own return, so the float build does no
    // conversion.
    if constexpr (std::is_same_v<T, float>) {
        return value;
    } else {
        return __float2half(value);
    }
}

// The downcast is unchecked: Code must equal args.getActivationType(). Callers ensure this by
// switching or testing on the code first.
template <int Code>
float alphaOf(const ActivationArgs& args) {
    return static_cast<const OneFloat<Code>&>(args).alpha;
}
// Same precondition as alphaOf, for the kinds that carry two coefficients.
template <int Code>
const TwoFloats<Code>& twoOf(const ActivationArgs& args) {
    return static_cast<const TwoFloats<Code>&>(args);
}

// The memories a handle of these arguments is bound to: output, input, then the
// slope (PRelu) or the min and max memories (Clip).
struct BoundMemories {
    // Sized for Clip, the largest case. Only the first count entries are meaningful; the others
    // stay default references.
    DnnMemoryRef memories[4];
    size_t count;
};
BoundMemories boundMemories(const DnnMemoryRef& destination, const DnnMemoryRef& source,
                            const ActivationArgs& args) {
    // The order here is a contract with runActivation, which fetches the slope and the min as
    // memory 2 and the max as memory 3. Changing it means changing the lockBound indices there
    // too.
    switch (args.getActivationType()) {
        case 5:
            return {{destination, source, static_cast<const ParameterizedReluArgs&>(args).slope},
                    3};
        case 7: {
            const auto& clip = static_cast<const ClipArgs&>(args);
            return {{destination, source, clip.min, clip.max}, 4};
        }
        // Every other code binds just output and input. An unknown code also lands here and is not
        // rejected until the run.
        default:
            return {{destination, source}, 2};
    }
}

// Gives null when the argument object no longer exists; both callers test for that before using
// it.
std::shared_ptr<ActivationArgs> lockArgs(const DnnActivationArgsRef& args) {
    return std::static_pointer_cast<ActivationArgs>(args.lock());
}

}  // namespace

template <typename T>
bool CudaModule<T>::isActivationSupported(const DnnShapeDescriptor* destination,
                                          const DnnShapeDescriptor*, DnnActivationArgsRef) {
    // The kernels index in 32 bits.
    const auto& d = destination->dims;
    // The first factor is widened so that the product is formed in 64 bits. An output of 65536 x
    // 32768 x 1 x 1 has exactly 2^31 elements and is refused; one element fewer would pass.
    const int64_t count = int64_t(d.x) * d.y * d.z * d.w;
    return count < (int64_t{1} << 31);
}

template <typename T>
void CudaModule<T>::setTensorDescriptor(LibraryObject descriptor, const CudaMemory<T>& memory) {
    // cuDNN takes the extents as N, C, H, W, the reverse of this array: {224, 224, 3, 8} is passed
    // as 8, 3, 224, 224. The extents stay logical whatever the layout, which is passed separately
    // as the format, so the layout values must be cuDNN's own format codes.
    const std::array<uint32_t, 4> dims = memory.logicalDims();  // W, H, C, N
    checkCudnnError(api_, api_.cudnnSetTensor4dDescriptor(descriptor, int(memory.layout()),
                                                          kDataType, int(dims[3]), int(dims[2]),
                                                          int(dims[1]), int(dims[0])));
}

template <typename T>
DnnHandleRef CudaModule<T>::createActivationHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                                   DnnActivationArgsRef args) {
    return registerHandle(makeActivationHandle(destination, source, args));
}

template <typename T>
std::shared_ptr<ActivationHandle> CudaModule<T>::makeActivationHandle(DnnMemoryRef destination,
                                                                      DnnMemoryRef source,
                                                                      DnnActivationArgsRef args) {
    // The handle exists before any library object does, so when a later check throws, its
    // destructor cleans up.
    auto handle = std::make_shared<ActivationHandle>(api_);
    handle->args = lockArgs(args);
    if (!handle->args)
        throw util::exceptions::NodraInternalLogicError("Activation arguments are gone.");
    const int code = handle->args->getActivationType();
    const auto output = lockMemory(destination);
    // An empty source is legal here and means the activation works in place on the output.
    const auto input = std::static_pointer_cast<CudaMemory<T>>(source.lock());
    handle->inPlace = !input;
    if (input) {
        checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
        setTensorDescriptor(handle->sourceDescriptor, *input);
        // Must precede the destination descriptor below, which records the output's layout;
        // otherwise the two descriptors could disagree on the format.
        output->setLayout(input->layout());
    }
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->destinationDescriptor));
    setTensorDescriptor(handle->destinationDescriptor, *output);
    if (runsOnCudnn(code)) {
        // Only ELU has a coefficient for cuDNN; ReLU, tanh and sigmoid pass 0. The value is fixed
        // in the descriptor here, unlike the kernel kinds, whose coefficients are read at each
        // run.
        const double alpha = code == 6 ? double(alphaOf<6>(*handle->args)) : 0.0;
        checkCudnnError(api_, api_.cudnnCreateActivationDescriptor(&handle->activationDescriptor));
        checkCudnnError(api_, api_.cudnnSetActivationDescriptor(handle->activationDescriptor,
                                                                cudnnActivationMode(code),
                                                                kCudnnNotPropagateNan, alpha));
    }
    if (code == 7) {
        const auto& clip = static_cast<const ClipArgs&>(*handle->args);
        // One missing bound is enough to allocate both defaults; the run then picks the element it
        // needs for each side. With both memories given, defaultBounds stays null.
        if (isEmptyReference(clip.min) || isEmptyReference(clip.max)) {
            const DeviceScope scope(api_, device_);
            const KernelElement<T> bounds[2] = {
                coefficient<T>(-std::numeric_limits<float>::infinity()),
                coefficient<T>(std::numeric_limits<float>::infinity())};
            checkCudaError(api_, api_.malloc(&handle->defaultBounds, sizeof bounds));
            checkCudaError(api_, api_.memcpyAsync(handle->defaultBounds, bounds, sizeof bounds,
                                                  kCudaMemcpyHostToDevice));
            // The asynchronous copy reads from a local array, so the stream is drained before that
            // array goes out of scope.
            checkCudaError(api_, api_.streamSynchronize());
        }
    }
    const BoundMemories bound = boundMemories(destination, source, *handle->args);
    handle->bindAll<T>(bound.memories, bound.count);
    return handle;
}

template <typename T>
bool CudaModule<T>::updateActivationHandle(DnnHandleRef handle, DnnMemoryRef destination,
                                           DnnMemoryRef source, DnnActivationArgsRef args) {
    const auto held = lockHandle<ActivationHandle>(handle);
    const auto given = lockArgs(args);
    // The types must match before boundMemories is called and compared, because the type decides
    // which argument class is cast to and how many memories there are.
    if (!held || !given || given->getActivationType() != held->args->getActivationType())
        return false;
    const BoundMemories bound = boundMemories(destination, source, *given);
    return held->isBoundToAll<T>(bound.memories, bound.count);
}

template <typename T>
void CudaModule<T>::runActivation(DnnHandleRef handle) {
    using E = KernelElement<T>;
    namespace k = kernels;
    const auto held = lockHandle<ActivationHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    // For an in-place handle no input is looked up; the null pointer selects the output as source
    // throughout the run.
    const auto input = held->inPlace ? nullptr : held->lockBound<T>(1);
    const ActivationArgs& args = *held->args;
    const int code = args.getActivationType();
    const DeviceScope scope(api_, device_);
    // Read before the layout is changed below, so Clip gets the output's stored extents as they
    // were on entry.
    const std::array<uint32_t, 4> outputStored = output->storedDims();
    if (input) output->setLayout(input->layout());
    // The element count and source pointer come from the input, or from the output itself when
    // working in place, in which case x and y are the same buffer.
    const CudaMemory<T>& from = input ? *input : *output;
    const uint64_t n = from.elementCount();
    E* x = from.kernelData();
    E* y = output->kernelData();
    int status = kCudaSuccess;
    switch (code) {
        case 1:
        case 3:
        case 4:
        case 6: {
            // cuDNN computes alpha * f(x) + beta * y; factors 1 and 0 make it overwrite the
            // output.
            const float one = 1.0f, zero = 0.0f;
            // In place no source descriptor was created, so the destination's describes both
            // sides.
            const LibraryObject xDescriptor =
                input ? held->sourceDescriptor : held->destinationDescriptor;
            // cuDNN has its own status codes and is checked here. The variable status keeps
            // kCudaSuccess and passes the common check after the switch.
            checkCudnnError(api_, api_.cudnnActivationForward(
                                      cudnn_.get(), held->activationDescriptor, &one, xDescriptor,
                                      x, &zero, held->destinationDescriptor, y));
            break;
        }
        case 2:
            status = k::launchLeakyReluForward(n, x, coefficient<T>(alphaOf<2>(args)), y);
            break;
        case 5: {
            const auto slope = held->lockBound<T>(2);
            // The slope is broadcast by strides derived from logical extents, so slope and source
            // must both be in NCHW order.
            CudaMemory<T>& slopeNchw = slope->getInLayout(kLayoutNchw);
            CudaMemory<T>& source = (input ? *input : *output).getInLayout(kLayoutNchw);
            const std::array<uint32_t, 4> o = output->logicalDims(), s = slope->logicalDims();
            const uint3 extents = {o[0], o[1], o[2]};
            const uint4 strides = k::preluSlopeStrides(o, s);
            status = k::launchParameterizedReluForward(
                n, source.kernelData(), slopeNchw.kernelData(), &extents, &strides, y);
            // The output had taken the input's layout above, but this kernel wrote its elements in
            // NCHW order.
            output->setLayout(kLayoutNchw);
            break;
        }
        case 7: {
            const auto lower = held->lockBound<T>(2), upper = held->lockBound<T>(3);
            const E* defaults = static_cast<const E*>(held->defaultBounds);
            const std::array<uint32_t, 4> inputStored = input ? input->storedDims() : outputStored;
            const uint4 inDims = {inputStored[0], inputStored[1], inputStored[2], inputStored[3]};
            const uint4 outDims = {outputStored[0], outputStored[1], outputStored[2],
                                   outputStored[3]};
            // Each bound is chosen on its own: a missing min reads element 0 of the defaults, a
            // missing max element 1.
            status = k::launchClipForward(n, x, y, &inDims, &outDims,
                                          lower ? lower->kernelData() : defaults,
                                          upper ? upper->kernelData() : defaults + 1);
            break;
        }
        case 8:
            status = k::launchErfForward(n, x, y);
            break;
        case 9:
            status = k::launchSoftplusForward(n, x, y);
            break;
        case 10: {
            const auto& selu = twoOf<10>(args);
            // The product is formed in float and narrowed afterwards, so the half module rounds it
            // once. With first = 1.5 and second = 2 the kernel receives 3 and 2.
            status = k::launchSeluForward(n, x, y, coefficient<T>(selu.first * selu.second),
                                          coefficient<T>(selu.second));
            break;
        }
        case 11: {
            const auto& hard = twoOf<11>(args);
            status = k::launchHardSigmoidForward(n, x, y, coefficient<T>(hard.first),
                                                 coefficient<T>(hard.second));
            break;
        }
        case 12:
            status = k::launchSoftsignForward(n, x, y);
            break;
        case 13:
            status = k::launchCeluForward(n, x, y, coefficient<T>(alphaOf<13>(args)));
            break;
        case 14:
            status = k::launchHardSwishForward(n, x, y);
            break;
        case 15:
            status = k::launchThresholdedReluForward(n, x, y, coefficient<T>(alphaOf<15>(args)));
            break;
        case 16:
            status = k::launchGeluForward(n, x, y);
            break;
        case 17:
            status = k::launchSigmoidMulForward(n, x, y);
            break;
        case 18:
            status = k::launchSoftplusTanhMulForward(n, x, y);
            break;
        // Creation accepts unknown codes, so this is where they surface.
        default:
            throw util::exceptions::NodraDnnError("Cuda error. Unknown activation type.");
    }
    checkCudaError(api_, status);
    // Launches return before the device has finished; in profile mode the wait makes the elapsed
    // time include the kernel.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_ACTIVATION_GROUP(T)                                                            \
    template bool CudaModule<T>::isActivationSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, DnnActivationArgsRef);              \
    template DnnHandleRef CudaModule<T>::createActivationHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                                DnnActivationArgsRef);            \
    template std::shared_ptr<ActivationHandle> CudaModule<T>::makeActivationHandle(               \
        DnnMemoryRef, DnnMemoryRef, DnnActivationArgsRef);                                        \
    template bool CudaModule<T>::updateActivationHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                        DnnActivationArgsRef);                    \
    template void CudaModule<T>::runActivation(DnnHandleRef);                                     \
    template void CudaModule<T>::setTensorDescriptor(LibraryObject, const CudaMemory<T>&);
// The member templates are defined in this source file, so both element types have to be
// instantiated here for other translation units to link.
NODRA_CUDA_ACTIVATION_GROUP(float)
NODRA_CUDA_ACTIVATION_GROUP(CudaHalf)
#undef NODRA_CUDA_ACTIVATION_GROUP

}  // namespace nodra::dnn::cuda
