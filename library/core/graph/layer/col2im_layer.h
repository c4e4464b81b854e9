// Col2ImLayer: ONNX Col2Im. Input 0 holds sliding-window columns [N, C * B, L] (B the
// product of block_shape, L the number of window positions); inputs 1 and 2 are the
// image and block sizes, read when the shape is inferred. The output [N, C, image...]
// sums every window value into its image position, overlapping windows added up and
// positions in the padding dropped. CPU only; the data passes through float32.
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

class Col2ImLayer : public LayerBase {
public:
    Col2ImLayer(std::vector<int32_t> dilations, std::vector<int32_t> pads,
                std::vector<int32_t> strides);

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "Col2Im"; }

    const std::vector<int32_t>& getImageShape() const { return image_; }
    const std::vector<int32_t>& getBlockShape() const { return block_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::vector<int32_t> dilations;
        std::vector<int32_t> pads;
        std::vector<int32_t> strides;
    };

private:
    // Window positions along each spatial axis; the attributes must have passed
    // checkBlobs.
    std::vector<int64_t> blockCounts() const;

    std::vector<int32_t> dilationsAttribute_;
    std::vector<int32_t> padsAttribute_;
    std::vector<int32_t> stridesAttribute_;
    uint32_t rank_ = 0;
    std::vector<int32_t> image_;
    std::vector<int32_t> block_;
    std::vector<int32_t> dilations_;
    std::vector<int32_t> pads_;  // n before-pads, then n after-pads
    std::vector<int32_t> strides_;
};

}  // namespace nodra::core
