// PRelu: y = x for x >= 0, slope * x below, the slope (input 1) broadcast onto x
// numpy-style. On the CPU a constant scalar slope runs as a leaky ReLU, a slope the
// positional PRelu kernel can address runs through that kernel in 32-byte blocks,
// and any other slope through a general broadcasting loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/activation_layer.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core::activation {

class PReluLayer : public ActivationLayer {
public:
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    bool isDnnSupported() override;
    std::string getTypeName() override;
    void prepareActivationHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input) override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    bool isSimdTypeSupported(int32_t datatype, const Shape& shape) override;
    void computeActivationCpu(core::Tensor& output,
                              const core::ConstTensor& input) override;
    // Y never takes over X's buffer.
    bool canRunInPlace() override { return false; }

    // The slope S reaches the accelerator's four-axis view of the target T: both of
    // rank 4 or less, or the leading dims (before the last three) of S multiply to 1
    // or to those of T.
    static bool fitsBlockedKernel(const Shape& slope, const Shape& target);
    // The positional CPU kernel addresses the slope: rank 4 or less, or a slope whose
    // leading dims multiply to 1.
    static bool fitsPositionalKernel(const Shape& slope, const Shape& target);

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
    };

private:
    // A constant slope of one element, and its value.
    bool constantScalarSlope(float& value) const;
    void checkShapes(const Shape& x, const Shape& slope);

    // The slope's values as float32 for the general loop.
    std::vector<float> slopeValues_;
};

}  // namespace nodra::core::activation
