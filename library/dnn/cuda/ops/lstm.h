// The LSTM handle: the ONNX LSTM layer through cuDNN's RNN interface, one cuDNN LSTM
// layer for the forward direction, a bidirectional one for direction 2 (its output
// rearranged into the ONNX order) and a forward one run on the time-reversed input
// for the reverse direction (its output reversed back). The ONNX weights,
// recurrences and biases are copied once, at creation, into cuDNN's weight space
// with the gate order translated (lstmWeightCopyPlan). Shapes by logical dims
// (x innermost): X [T, N, I], W [D, 4H, I], R [D, 4H, H], B [D, 8H],
// Y [T, D, N, H], the states [D, N, H].
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/kernels/transpose_items.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Whether cuDNN's LSTM cell computes the layer: Y present, no peepholes, no
// sequence lengths, no coupled input and forget gates, layout 0 and no clip (a NaN
// clip refuses). Anything else runs on the CPU.
bool isLstmSupportedBy(bool hasY, bool hasPeepholes, bool hasSequenceLens, int32_t inputForget,
                       int32_t layout, float clip);

// cuDNN's linear-layer id of ONNX gate position g (input, output, forget, cell) of W
// (entries 0 to 3) and of R (entries 4 to 7).
constexpr std::array<int32_t, 8> kLstmGateOrder = {0, 3, 1, 2, 4, 7, 5, 6};

// One copy of the weight-copy plan: `count` elements of W, R or B from `offset` into
// the matrix or the bias of linear layer `linearId` of pseudo-layer `pseudoLayer`.
struct LstmWeightCopy {
    enum Source { W, R, B };
    Source source;
    uint64_t offset;
    int32_t pseudoLayer;
    int32_t linearId;
    bool bias;
    uint64_t count;
    bool operator==(const LstmWeightCopy& o) const {
        return source == o.source && offset == o.offset && pseudoLayer == o.pseudoLayer &&
               linearId == o.linearId && bias == o.bias && count == o.count;
    }
};
// Per direction: each gate of W (with the next bias block of B after it), then each
// gate of R (likewise); the offsets run on across directions.
std::vector<LstmWeightCopy> lstmWeightCopyPlan(uint32_t directions, uint32_t hidden, uint32_t input,
                                               bool hasBias);

// The bidirectional rearrangement over the axes (hidden, batch, direction, time):
// the staged element (t, n, d * H + h) goes to Y's (t, d, n, h). Source strides
// first, then the output's.
std::array<kernels::TransposeStrides, 2> lstmBidirectionalStrides(uint32_t hidden, uint32_t batch);

// Bound memories: Y, Y_h, Y_c, X, initial_h, initial_c (the optional ones empty when
// absent); W, R and B are read once, at creation.
class LstmHandle final : public Handle {
public:
    explicit LstmHandle(DeviceApi& api) : api_(api) {}
    // Destroys the six descriptors and frees every buffer, without looking at the
    // statuses.
    ~LstmHandle() override;
    LstmHandle(const LstmHandle&) = delete;
    LstmHandle& operator=(const LstmHandle&) = delete;

    LibraryObject xDesc = 0, yDesc = 0, hDesc = 0, cDesc = 0, rnnDesc = 0, dropoutDesc = 0;
    int32_t dirMode = kCudnnUnidirectional;
    int32_t direction = 0;
    uint32_t batch = 0, inputSize = 0, hiddenSize = 0, seqLength = 0;
    void* reversedInput = nullptr;  // direction 1
    void* stagedOutput = nullptr;   // directions 1 and 2
    void* devSeqLengths = nullptr;
    void* dropoutStates = nullptr;
    void* weightSpace = nullptr;
    void* workspace = nullptr;
    void* reserveSpace = nullptr;
    size_t weightSpaceSize = 0, workspaceSize = 0, reserveSpaceSize = 0;

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
