// ReverseSequenceLayer (ONNX ReverseSequence): for each batch entry the first
// sequence_lens[b] steps along the time axis are reversed and the others copied.
// Batch and time are the first two axes, in either order; the remaining axes move
// as one block. A length that is negative or above the number of steps reverses all
// of them. CPU only, split over the batch entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class ReverseSequenceLayer : public LayerBase {
public:
    ReverseSequenceLayer(int32_t batchAxis, int32_t timeAxis);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "ReverseSequence"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t batchAxis_ = 1;
        int32_t timeAxis_ = 0;
    };

private:
    int32_t batchAxis_;
    int32_t timeAxis_;
};

}  // namespace nodra::core
