// SplitToSequence (ONNX): cuts a tensor along one axis into pieces and returns them
// as a sequence of new element blobs named after the output (seq0, seq1, ...). The
// pieces are given by the optional split input (one value: a chunk size, the last
// piece taking the rest; several: one size per piece, adding up to the axis extent)
// or, without it, are single slices, kept as extent 1 or removed with keepdims 0.
// Pieces along axis 0 are read-only views of the input's buffer; pieces along any
// other axis are copied (through float32).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class SplitToSequenceLayer : public LayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 0;
        bool keepdims = true;
    };

    SplitToSequenceLayer(int32_t axis, bool keepdims) : axis_(axis), keepdims_(keepdims) {}
    ~SplitToSequenceLayer() override;

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SplitToSequence"; }
    void clearCache() override { elements_.clear(); }

    const BlobList& getElements() const { return elements_; }

private:
    // The piece sizes along the axis of extent `extent` of an input of `elements`
    // elements, from the split input or one per slice; refuses negative sizes, a
    // chunk size of 0 and a list that does not add up to the extent (entries of 0
    // give empty pieces).
    std::vector<uint64_t> pieceSizes(uint64_t extent, uint64_t elements);
    // Refuses more than 2^20 pieces when there are more pieces than input elements.
    void checkPieceCount(uint64_t pieces, uint64_t elements);
    [[noreturn]] void fail(const std::string& message);

    int32_t axis_;
    bool keepdims_;
    BlobList elements_;
};

}  // namespace nodra::core
