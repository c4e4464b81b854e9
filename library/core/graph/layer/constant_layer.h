// Constants of a model: ONNX initializers and Constant nodes, and the Caffe
// DummyData layer. They become constant blobs of the graph, not layers; ConstantLayer
// only scopes their builders.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

// A shape from a model's 64-bit dims: an empty list is a scalar, a 0 leaves the shape
// unsettled; dims that no shape can hold (checkModelDims: a rank above 32, a dim
// beyond 32 bits, a negative one included, or an element count beyond 64 bits) raise
// NodraBroken "Shape has ...".
Shape shapeFromModelDims(const std::vector<int64_t>& dims);

// The shape of a tensor stored in a model: its dims are real sizes, so a 0 is an
// empty axis (settled); an empty list is a scalar. Checked as shapeFromModelDims.
Shape shapeFromTensorDims(const std::vector<int64_t>& dims);

class ConstantLayer {
public:
    ConstantLayer() = delete;

    // An ONNX initializer (the tensor itself) or a Constant node. A tensor constant
    // ("value", "sparse_value", or an initializer) gets its data later, from the
    // model's weights; "value_float" and "value_int" carry their one value here.
    class OnnxBuilder : public DataBlobBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset, bool isInitializer,
                    bool isGraphInput);

        // The constant is a sparse tensor: of the node's weights, only the sparse one
        // fills it (a node may carry a dense and a sparse tensor under one name).
        bool sparse = false;
    };

    // A DummyData layer: a float32 constant of zeros of the shape in
    // "dummy_data_param", or an empty constant without it.
    class CaffeBuilder : public DataBlobBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
    };
};

}  // namespace nodra::core
