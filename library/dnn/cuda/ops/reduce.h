// The Reduce group's two handles. ReduceHandle runs the value reductions (Min, Max,
// Mean, Prod, Sum, SumSquare, L1, L2) through cuDNN's reduce-tensor over NCHW
// descriptors, computing in float in both modules: SumSquare squares the NORM2
// result with an op-tensor MUL, and over axes that are all of extent 1 (nothing to
// reduce) the input is copied, or for L1 and L2 turned into |x| by an op-tensor MAX
// of x and -x. ReduceArgHandle runs ArgMin and ArgMax along one axis on the
// arg-reduction kernels (kernels/reduce_arg.h). Both outputs are NCHW after a run.
#pragma once

#include <cstdint>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// The reduce layer's operation codes.
constexpr int32_t kReduceArgMin = 8;
constexpr int32_t kReduceArgMax = 9;

// The cuDNN side of a value reduction: the reduce-tensor operator, the op-tensor
// operator of the second step (-1 for none) and whether it is a norm (L1, L2).
struct ReducePlan {
    int reduceOperation;
    int opTensorOperation;
    bool norm;
};
// The plan of operation codes 0 to 7; any other code raises NodraUnsupportedDnnLayer
// "Unsupported reduce mode" for the layer type "Reduce Layer".
ReducePlan reducePlan(int32_t operation);

// The logical dims (W, H, C, N) with every axis of `axisMask` (bit 0 W) set to 1.
std::array<uint32_t, 4> reducedDims(std::array<uint32_t, 4> dims, uint32_t axisMask);

class ReduceHandle final : public Handle {
public:
    ReduceHandle(DeviceApi& api, ReducePlan plan) : plan(plan), api_(api) {}
    // Destroys the descriptors and frees the workspace, without looking at the
    // statuses.
    ~ReduceHandle() override;
    ReduceHandle(const ReduceHandle&) = delete;
    ReduceHandle& operator=(const ReduceHandle&) = delete;

    const ReducePlan plan;
    LibraryObject reduceDescriptor = 0;
    LibraryObject opTensorDescriptor = 0;
    LibraryObject inputDescriptor = 0;
    LibraryObject outputDescriptor = 0;
    void* workspace = nullptr;
    size_t workspaceBytes = 0;
    // Every reduced axis has extent 1.
    bool nothingReduced = false;

private:
    DeviceApi& api_;
};

// The geometry of an arg-reduction along axis bit 1 (W), 2 (H), 4 (C) or 8 (N) of
// the logical dims (W, H, C, N): extents {inner, 1, outer}, strides {1, inner,
// inner * extent}.
struct ReduceArgGeometry {
    uint3 extents;
    uint3 strides;
    uint32_t extent;
};
ReduceArgGeometry reduceArgGeometry(const std::array<uint32_t, 4>& dims, uint32_t axisBit);

class ReduceArgHandle final : public Handle {
public:
    ReduceArgHandle(int32_t operation, bool selectLast, ReduceArgGeometry geometry)
        : operation(operation), selectLast(selectLast), geometry(geometry) {}
    const int32_t operation;  // kReduceArgMin or kReduceArgMax
    const bool selectLast;
    const ReduceArgGeometry geometry;
};

}  // namespace nodra::dnn::cuda
