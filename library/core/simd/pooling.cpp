/*
 * Turns a pooling geometry into a kernel object. Each entry point asks the selection function for
 * its number of axes which family suits the kernel sizes and strides, then passes its arguments on
 * unchanged to that family's factory. No tensor is seen here, so whether a window fits the input
 * can only be checked later, when the kernel runs.
 */
#include "core/simd/pooling.h"

#include <utility>

#include "core/simd/pooling_1d_large.h"
#include "core/simd/pooling_1d_pack8.h"
#include "core/simd/pooling_2d_large.h"
#include "core/simd/pooling_2d_pack8.h"
#include "core/simd/pooling_nd.h"
#include "core/simd/pooling_selection.h"

namespace nodra::core::simd {

// Defined out of line: as the first virtual function that is neither pure nor inline, it makes
// compilers that follow the Itanium ABI emit the vtable in this unit alone.
Pooling::~Pooling() = default;

std::shared_ptr<Pooling> Pooling::create1D(KernelContext instance, int32_t kind,
                                           bool countIncludePad, int32_t kernel, int32_t stride,
                                           const int32_t* pads) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a family is added. At most one branch runs, so instance is moved at most once.
    switch (choosePoolingFamily1D(kernel, stride)) {
        case PoolingFamily::Large:
            return pooling_1d::createLarge(std::move(instance), kind, countIncludePad,
                                                  kernel, stride, pads);
        case PoolingFamily::Pack8:
            return pooling_1d::createPack8(std::move(instance), kind, countIncludePad, kernel,
                                           stride, pads);
        case PoolingFamily::None:
            break;
    }
    return nullptr;
}

std::shared_ptr<Pooling> Pooling::create2D(KernelContext instance, int32_t kind,
                                           bool countIncludePad, int32_t kernelH,
                                           int32_t kernelW, int32_t strideH, int32_t strideW,
                                           const int32_t* padsH, const int32_t* padsW) {
    // Height and width are decided together, because one kernel object of a single family has to
    // serve both axes.
    switch (choosePoolingFamily2D(kernelH, kernelW, strideH, strideW)) {
        case PoolingFamily::Pack8:
            return pooling_2d::createPack8(std::move(instance), kind, countIncludePad,
                                                  kernelH, kernelW, strideH, strideW, padsH,
                                                  padsW);
        case PoolingFamily::Large:
            return pooling_2d::createLarge(std::move(instance), kind, countIncludePad,
                                                  kernelH, kernelW, strideH, strideW, padsH,
                                                  padsW);
        case PoolingFamily::None:
            break;
    }
    return nullptr;
}

std::shared_ptr<Pooling> Pooling::createND(KernelContext instance, int32_t kind,
                                           bool countIncludePad, int32_t count,
                                           const int32_t* kernels, const int32_t* strides,
                                           const int32_t* padsBegin, const int32_t* padsEnd) {
    switch (choosePoolingFamilyND(count, kernels, strides)) {
        case PoolingFamily::Large:
            return pooling_nd::createLarge(std::move(instance), kind, countIncludePad, count,
                                           kernels, strides, padsBegin, padsEnd);
        case PoolingFamily::Pack8:
            return pooling_nd::createPack8(std::move(instance), kind, countIncludePad, count,
                                           kernels, strides, padsBegin, padsEnd);
        case PoolingFamily::None:
            break;
    }
    // Reached with instance not moved from; the parameter is simply destroyed on return.
    return nullptr;
}

}  // namespace nodra::core::simd
