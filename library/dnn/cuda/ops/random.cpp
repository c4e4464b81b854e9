// The Random group of the CUDA module (ops/random.h).
#include "dnn/cuda/ops/random.h"

#include <limits>

#include "dnn/cuda/kernels/random.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Fills an output with uniform or normal pseudo-random values through the random kernels. The two
// create methods share one helper that stores the parameters, the seed and the element count in a
// handle, and then bind the output as slot 0. Each run launches the kernel of the stored
// distribution and moves the handle's seed on, so a handle carries state from run to run.
bool isRandomSupportedBy(int32_t distribution) { return distribution == 0 || distribution == 1; }

// Without an output shape only the distribution is judged. The limit stays one block below the
// 32-bit maximum, so adding up to a block to an accepted count cannot wrap.
template <typename T>
bool CudaModule<T>::isRandomSupported(const DnnShapeDescriptor* output, int32_t distribution) {
    // The kernels count elements in 32 bits.
    return isRandomSupportedBy(distribution) &&
           (output == nullptr ||
            uint64_t(output->dims.count) <=
                std::numeric_limits<uint32_t>::max() - kernels::kRandomBlockElements);
}

namespace {

// A handle of `distribution` with its two parameters (low and high, or mean and
// scale), bound to the output relabelled NCHW.
template <typename T>
std::shared_ptr<RandomHandle> makeRandomHandle(CudaMemory<T>& out, uint32_t distribution, float a,
                                               float b, int32_t seed) {
    out.setLayout(kLayoutNchw);
    // The handle is returned unbound. The create methods bind it, as they hold the memory
    // reference that bind takes.
    auto handle = std::make_shared<RandomHandle>();
    // The distribution decides which pair receives a and b; the other pair keeps its defaults, and
    // runRandom does not read it.
    handle->distribution = distribution;
    (distribution == 0 ? handle->low : handle->mean) = a;
    (distribution == 0 ? handle->high : handle->scale) = b;
    handle->seed = seed;
    handle->elementCount = out.elementCount();
    return handle;
}

}  // namespace

template <typename T>
DnnHandleRef CudaModule<T>::createRandomUniformHandle(DnnMemoryRef destination, float low,
                                                      float high, int32_t seed) {
    // The locked memory is a temporary that lives until the end of this statement, so the helper
    // may use the reference but must not keep it.
    const std::shared_ptr<RandomHandle> handle =
        makeRandomHandle(*lockMemory(destination), 0, low, high, seed);
    handle->bind<T>({destination});
    return registerHandle(handle);
}

template <typename T>
DnnHandleRef CudaModule<T>::createRandomNormalHandle(DnnMemoryRef destination, float mean,
                                                     float scale, int32_t seed) {
    const std::shared_ptr<RandomHandle> handle =
        makeRandomHandle(*lockMemory(destination), 1, mean, scale, seed);
    handle->bind<T>({destination});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateRandomHandle(DnnHandleRef handle, DnnMemoryRef destination) {
    const auto held = lockHandle<RandomHandle>(handle);
    // A true answer leaves the seed where the last run put it, so the sequence continues and does
    // not restart.
    return held && held->isBoundTo<T>({destination});
}

template <typename T>
void CudaModule<T>::runRandom(DnnHandleRef handle) {
    const auto held = lockHandle<RandomHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    // The narrowing loses nothing for counts that isRandomSupported accepts.
    const unsigned n = unsigned(held->elementCount);
    // The seed is handled as unsigned so that the addition below wraps modulo 2^32 instead of
    // overflowing a signed integer; -1 becomes 4294967295.
    const unsigned seed = unsigned(held->seed);
    checkCudaError(api_, held->distribution == 0
                             ? kernels::launchRandomUniformForward(output->kernelData(), n,
                                                                   held->low, held->high, seed)
                             : kernels::launchRandomNormalForward(output->kernelData(), n,
                                                                  held->mean, held->scale, seed));
    // With seed 1 and 1000 elements the next run starts from 1001. The step comes after the status
    // check, so a launch that raises an error leaves the seed as it was.
    held->seed = int32_t(seed + n);
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_RANDOM_GROUP(T)                                                             \
    template bool CudaModule<T>::isRandomSupported(const DnnShapeDescriptor*, int32_t);        \
    template DnnHandleRef CudaModule<T>::createRandomUniformHandle(DnnMemoryRef, float, float, \
                                                                   int32_t);                   \
    template DnnHandleRef CudaModule<T>::createRandomNormalHandle(DnnMemoryRef, float, float,  \
                                                                  int32_t);                    \
    template bool CudaModule<T>::updateRandomHandle(DnnHandleRef, DnnMemoryRef);               \
    template void CudaModule<T>::runRandom(DnnHandleRef);
// Both element types need their own instantiation, because the definitions are visible in this
// source only.
NODRA_CUDA_RANDOM_GROUP(float)
NODRA_CUDA_RANDOM_GROUP(CudaHalf)
#undef NODRA_CUDA_RANDOM_GROUP

}  // namespace nodra::dnn::cuda
