// ChannelShuffleLayer: concatenates its inputs along axis 1 and shuffles the channels
// in groups in one copy: with C channels in all and G groups, output channel
// i * G + g is concatenated channel g * (C / G) + i (ShuffleNet's Concat, Reshape to
// [N, G, C / G, ...], Transpose of axes 1 and 2, Reshape back). No model names it:
// the fusion pass that removes such chains creates it, with one input for a shuffle
// alone. The axes other than 1 must be the same for every input.
//
// The layer runs on the CPU only; on an accelerator instance it falls back to the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"

namespace nodra::core {

class ChannelShuffleLayer : public DNNLayerBase {
public:
    // `inputs` empty input slots and one empty output slot; ONNX format.
    ChannelShuffleLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                        uint32_t inputs, uint32_t groups);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override { return false; }
    std::string getTypeName() override { return "ChannelShuffle"; }
    void computeCpu() override;
    void computeDnn() override;

    uint32_t getGroups() const { return groups_; }

private:
    uint32_t groups_;
};

}  // namespace nodra::core
