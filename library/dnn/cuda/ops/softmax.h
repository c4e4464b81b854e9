// The Softmax handle: softmax or log-softmax along one axis of the output's NCHW
// view on the softmax kernels (kernels/softmax.h), from the input or in place on the
// output. The row geometry is fixed at creation: the axis's extent and the count of
// elements inside it (with the flattened rows of ONNX before opset 13, the axis and
// every axis inside it form one row), with the kernels' statistics workspace of two
// elements per row. The output is NCHW after a run.
#pragma once

#include <cstdint>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// The row geometry of a softmax over the axis `axisBit` (1 W, 2 H, 4 C, 8 N) of the
// logical dims (W, H, C, N).
struct SoftmaxRows {
    uint64_t extent = 0;  // D: the elements of one row
    uint64_t inner = 0;   // the distance between neighbours of a row
};
// Whether axisBit names one axis; false for anything else.
bool isSoftmaxAxis(int32_t axisBit);
SoftmaxRows softmaxRows(const std::array<uint32_t, 4>& dims, int32_t axisBit, bool legacy);

class SoftmaxHandle final : public Handle {
public:
    SoftmaxHandle(DeviceApi& api, int32_t mode, SoftmaxRows rows)
        : mode(mode), rows(rows), api_(api) {}
    // Frees the statistics workspace, without looking at the status.
    ~SoftmaxHandle() override;
    SoftmaxHandle(const SoftmaxHandle&) = delete;
    SoftmaxHandle& operator=(const SoftmaxHandle&) = delete;

    const int32_t mode;  // 0 softmax, 1 log-softmax
    const SoftmaxRows rows;
    bool inPlace = false;
    void* stats = nullptr;
    uint64_t statsBytes = 0;

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
