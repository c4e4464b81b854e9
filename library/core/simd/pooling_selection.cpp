/*
 * Sorts pooling geometries into kernel families and obtains a kernel for a layer's geometry. The
 * applicability tests of each rank feed the matching choosePoolingFamily function, which asks for
 * Large first, so a geometry that fits both families goes to Large. choosePoolingKernel does not
 * call those functions itself: it validates the attribute vectors, counts the trivial trailing
 * axes and tries the factories of Pooling from the lowest rank up. Nothing is kept between calls.
 */
#include "core/simd/pooling_selection.h"

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

// A negative value wraps to a huge one: -1 becomes 4294967295, so it passes a ">= 4" test and
// fails every test for an exact small size.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

namespace pooling_1d {

bool isLargeApplicable(int32_t kernel) { return u(kernel) >= 4; }

bool isPack8Applicable(int32_t kernel, int32_t stride) {
    return u(stride) == 1 || (u(stride) == 2 && (u(kernel) == 2 || u(kernel) == 3));
}

}  // namespace pooling_1d

namespace pooling_2d {

bool isLargeApplicable(int32_t /*kernelH*/, int32_t kernelW) { return u(kernelW) >= 4; }

bool isPack8Applicable(int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW) {
    // The row stride is compared signed, so 0 or a negative one fails here and also fails the test
    // for exactly 2 below. Strides 3 x 1 pass.
    if (strideH >= 1 && u(strideW) == 1) {
        return true;
    }
    return u(strideH) == 2 && u(strideW) == 2 && u(kernelW) == u(kernelH) &&
           (u(kernelH) == 2 || u(kernelH) == 3);
}

}  // namespace pooling_2d

namespace pooling_nd {

bool isLargeApplicable(int32_t count, const int32_t* kernels) {
    // The order of the tests matters: count and the pointer are checked before the last entry is
    // read.
    return count >= 3 && kernels != nullptr && u(kernels[count - 1]) >= 4;
}

bool isPack8Applicable(int32_t count, const int32_t* kernels, const int32_t* strides) {
    if (count < 3 || kernels == nullptr || strides == nullptr) {
        return false;
    }
    // Each flag survives only if every axis agrees, so mixed geometries fail. Strides 1, 2, 2 with
    // kernels of 2 clear twos at axis 0 and unitStrides at axis 1.
    bool unitStrides = true;
    bool twos = true;
    bool threes = true;
    for (int32_t i = 0; i < count; ++i) {
        unitStrides = unitStrides && u(strides[i]) == 1;
        twos = twos && u(strides[i]) == 2 && u(kernels[i]) == 2;
        threes = threes && u(strides[i]) == 2 && u(kernels[i]) == 3;
    }
    return unitStrides || twos || threes;
}

}  // namespace pooling_nd

PoolingFamily choosePoolingFamily1D(int32_t kernel, int32_t stride) {
    if (pooling_1d::isLargeApplicable(kernel)) return PoolingFamily::Large;
    if (pooling_1d::isPack8Applicable(kernel, stride)) return PoolingFamily::Pack8;
    // Windows of 2 and 3 at strides Pack8 does not take: the Large kernel computes
    // them exactly, and faster than the layer's loops.
    if (u(kernel) >= 2) return PoolingFamily::Large;
    return PoolingFamily::None;
}

PoolingFamily choosePoolingFamily2D(int32_t kernelH, int32_t kernelW, int32_t strideH,
                                    int32_t strideW) {
    // The row kernel has no say here: a 7 x 3 window at strides 2 x 2 is not Large, and not being
    // square it is not Pack8 either.
    if (pooling_2d::isLargeApplicable(kernelH, kernelW)) return PoolingFamily::Large;
    if (pooling_2d::isPack8Applicable(kernelH, kernelW, strideH, strideW)) {
        return PoolingFamily::Pack8;
    }
    return PoolingFamily::None;
}

PoolingFamily choosePoolingFamilyND(int32_t count, const int32_t* kernels,
                                    const int32_t* strides) {
    if (pooling_nd::isLargeApplicable(count, kernels)) return PoolingFamily::Large;
    if (pooling_nd::isPack8Applicable(count, kernels, strides)) return PoolingFamily::Pack8;
    return PoolingFamily::None;
}

namespace {

void checkAxisCount(const char* name, size_t size, size_t expected) {
    if (size != expected) {
        throw util::exceptions::NodraInvalidArgument(util::concatMessage(
            "Pooling ", name, " has ", size, " entries for ", expected, " spatial axes."));
    }
}

}  // namespace

int32_t countTrailingUnitPoolingAxes(const std::vector<uint32_t>& inputSpatialDims,
                                     const std::vector<int32_t>& kernels,
                                     const std::vector<int32_t>& strides,
                                     const std::vector<int32_t>& padsBegin,
                                     const std::vector<int32_t>& padsEnd) {
    // With rank 0 or 1 the loop below never runs and the result is 0. Extents 128, 1, 1 with
    // kernels 3, 1, 1, unit strides and no pads give 2.
    const size_t rank = inputSpatialDims.size();
    checkAxisCount("kernel", kernels.size(), rank);
    checkAxisCount("strides", strides.size(), rank);
    checkAxisCount("begin pads", padsBegin.size(), rank);
    checkAxisCount("end pads", padsEnd.size(), rank);
    int32_t trivial = 0;
    // The first spatial axis is never ignored.
    for (size_t axis = rank; axis-- > 1;) {
        // An end pad would give the axis more than one output position, so an axis
        // with one counts as a real pooled axis.
        if (inputSpatialDims[axis] != 1 || kernels[axis] != 1 || strides[axis] != 1 ||
            padsBegin[axis] != 0 || padsEnd[axis] != 0) {
            break;
        }
        ++trivial;
    }
    return trivial;
}

std::shared_ptr<Pooling> choosePoolingKernel(KernelContext instance, int32_t kind,
                                             bool countIncludePad, int32_t outputCount,
                                             const std::vector<uint32_t>& inputSpatialDims,
                                             const std::vector<int32_t>& kernels,
                                             const std::vector<int32_t>& strides,
                                             const std::vector<int32_t>& padsBegin,
                                             const std::vector<int32_t>& padsEnd) {
    // Runs before the early return, so vectors of unequal length throw even when no kernel would
    // be chosen, and the indexing below stays in range.
    const int32_t trivial =
        countTrailingUnitPoolingAxes(inputSpatialDims, kernels, strides, padsBegin, padsEnd);
    if (outputCount != 1 || inputSpatialDims.empty()) {
        return nullptr;
    }
    const auto rank = static_cast<int32_t>(inputSpatialDims.size());
    std::shared_ptr<Pooling> kernel;
    // The count is at most rank - 1, so the difference is at least 1 and axis 0 is the one left.
    // Extents 128, 1 can thus be pooled as one row of 128.
    if (rank - trivial == 1) {
        const int32_t pads[2] = {padsBegin[0], padsEnd[0]};
        kernel = Pooling::create1D(instance, kind, countIncludePad, kernels[0], strides[0], pads);
    }
    // Also reached when the one-dimensional factory returned nothing, this time with both axes
    // passed.
    if (!kernel && rank == 2) {
        const int32_t padsH[2] = {padsBegin[0], padsEnd[0]};
        const int32_t padsW[2] = {padsBegin[1], padsEnd[1]};
        kernel = Pooling::create2D(instance, kind, countIncludePad, kernels[0], kernels[1],
                                   strides[0], strides[1], padsH, padsW);
    }
    if (!kernel && rank > 2) {
        kernel = Pooling::createND(instance, kind, countIncludePad, rank, kernels.data(),
                                   strides.data(), padsBegin.data(), padsEnd.data());
    }
    return kernel;
}

}  // namespace nodra::core::simd
