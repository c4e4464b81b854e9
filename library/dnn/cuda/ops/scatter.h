// The ScatterElements and ScatterND handles: the kernels' records worked out from the
// output's and the updates' shapes at creation (axisElementPlan of ops/gather.h and
// scatterNDPlan, shared with the tests). A run copies the data into the output (unless the output
// already holds it), then combines the updates into it; updates and indices are read in NCHW order
// and the output is NCHW. The records travel by value: creation allocates and copies
// nothing on the device.
//
// Repeated targets combine atomically on the device (adds and multiplies, in an
// unspecified order). The half module refuses an indexed axis longer than 2048, as
// the gather family does; a ScatterND tuple outside the output is skipped.
#pragma once

#include <cstdint>

#include "dnn/cuda/kernels/scatter_items.h"
#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// An output of `rank` axes, tuples of k coordinates naming slices of sliceSize.
kernels::ScatterNDRecords scatterNDPlan(const Dims4& output, uint32_t rank, uint32_t k,
                                        uint32_t sliceSize);

class ScatterElementsHandle final : public Handle {
public:
    ScatterElementsHandle(const kernels::AxisElementRecords& records, int32_t reduction)
        : records(records), reduction(reduction) {}
    const kernels::AxisElementRecords records;
    const int32_t reduction;
};

class ScatterNDHandle final : public Handle {
public:
    ScatterNDHandle(const kernels::ScatterNDRecords& records, int32_t reduction)
        : records(records), reduction(reduction) {}
    const kernels::ScatterNDRecords records;
    const int32_t reduction;
};

}  // namespace nodra::dnn::cuda
