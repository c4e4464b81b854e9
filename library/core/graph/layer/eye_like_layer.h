// EyeLikeLayer: the ONNX EyeLike operator. The output has the shape and element type
// of its two-dimensional input and holds ones on the diagonal k (0 the main one,
// positive above it, negative below it) and zeros elsewhere; a diagonal outside the
// matrix gives all zeros. Only the input's shape is read. The output keeps the
// input's element type; of the "dtype" attribute only float32 is accepted.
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

class EyeLikeLayer : public LayerBase {
public:
    // datatype: the output's element type, 0 for the input's.
    explicit EyeLikeLayer(int32_t k, int32_t datatype = 0);

    void compute() override;
    // One input and one output; the input must have rank 2.
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "EyeLike"; }

    int32_t getK() const { return k_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 9-24; the attributes "k" and "dtype" (float32 only: any other type
        // fails as an unknown attribute).
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t k = 0;
        int32_t datatype = 0;
    };

private:
    int32_t k_;
    int32_t datatype_;
};

}  // namespace nodra::core
