// DetLayer (ONNX Det): the determinant of every square matrix formed by the two
// innermost dimensions of input 0. The output has the leading dimensions (a scalar
// for a single matrix) and input 0's floating type; the arithmetic is float32, on
// the calling thread. Inputs of rank below 2 and non-square matrices are refused.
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

class DetLayer : public LayerBase {
public:
    DetLayer() = default;

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "Det"; }

    // The builder reads no attribute: any attribute of the node is ignored.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };
};

// The determinant of the n x n row-major matrix `matrix` (n >= 1), computed in place
// (the matrix is overwritten): Gaussian elimination in float32 with the pivot
// search of the layer (a zero pivot swaps in the first row below with a non-zero
// entry in that column, else the first column to the right with a non-zero entry in
// that row, each swap negating the sign), then the product of the diagonal in
// order. n = 2 is the closed form a00 * a11 - a01 * a10.
float determinantInPlace(float* matrix, uint64_t n);

}  // namespace nodra::core
