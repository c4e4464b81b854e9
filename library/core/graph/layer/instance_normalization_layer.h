// InstanceNormalizationLayer (ONNX InstanceNormalization, opsets 6 to 24): for every
// (sample, channel) pair of an input [N, C, D1, ..., Dk] the spatial values are
// normalized to zero mean and unit variance, then multiplied by the channel's scale
// and shifted by its bias. The CPU path computes in float32 with the instances
// spread over the thread pool; the accelerator path drives the module's
// instance-normalization group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class InstanceNormalizationLayer : public DNNLayerBase {
public:
    explicit InstanceNormalizationLayer(float epsilon);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override { releaseDnnHandle(); }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "InstanceNormalization"; }
    void computeCpu() override;
    void computeDnn() override;

    float getEpsilon() const { return epsilon_; }

    // The [N, C, s1, s2] shape the accelerator sees for an input of rank 5 or more:
    // while more than two spatial dimensions remain, they are sorted ascending and
    // the two largest replaced by their product. Rank 4 or less comes back as is.
    static Shape foldedShape(const Shape& shape);

    // Normalizes `instances` consecutive (sample, channel) blocks of `spatial`
    // values each: block a uses scale[a % channels] and bias[a % channels]. The
    // statistics are one pass (sum in double, squares in float32 summed in double);
    // the variance is clamped at 0 before epsilon is added. Spreads the blocks over
    // the instance's thread pool (inline without one).
    static void normalize(const std::weak_ptr<NodraInstance>& instance, float* y, const float* x,
                          const float* scale, const float* bias, uint64_t instances,
                          uint64_t channels, uint64_t spatial, float epsilon);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        float epsilon = 1e-5f;
    };

private:
    float epsilon_;
};

}  // namespace nodra::core
