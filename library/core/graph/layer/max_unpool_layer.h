// ONNX MaxUnpool: the inverse of a max pooling that also gave its indices. The output
// is zero everywhere except at the positions of input 1, which receive the values of
// input 0. Positions are flat element numbers of the tensor the pooling geometry
// gives; the optional input 2 sets an output shape of its own, in which each
// position keeps its coordinates.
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

class MaxUnpoolLayer : public LayerBase {
public:
    // "kernel_shape" (required), "strides", "pads"; opsets 9 to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::vector<uint32_t> kernelShape;
        std::vector<uint32_t> strides;
        std::vector<uint32_t> pads;
    };

    MaxUnpoolLayer(std::vector<int32_t> kernelShape, std::vector<int32_t> strides,
                   std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd);
    ~MaxUnpoolLayer() override;

    const std::vector<int32_t>& getKernelShape() const { return kernelShape_; }
    const std::vector<int32_t>& getStrides() const { return strides_; }
    const std::vector<int32_t>& getPadsBegin() const { return padsBegin_; }
    const std::vector<int32_t>& getPadsEnd() const { return padsEnd_; }

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "MaxUnpool"; }

private:
    [[noreturn]] void fail(const std::string& message);
    // N and C of input 0, then (in - 1) * stride + kernel - pads per spatial axis;
    // refused when an extent is negative or too large.
    std::vector<int64_t> poolingGeometryDims();
    void checkOutputDims(const std::vector<int64_t>& dims);

    std::vector<int32_t> kernelShape_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> padsBegin_;
    std::vector<int32_t> padsEnd_;
};

}  // namespace nodra::core
