// SpaceToDepthLayer: moves each b x b block of pixels of a 4-D tensor [N, C, H, W] into
// the channel axis, [N, C * b^2, H / b, W / b] (ONNX SpaceToDepth), the inverse of the
// DCR order of DepthToSpace:
//   output[n][(bh * b + bw) * C + c][h'][w'] = input[n][c][h' * b + bh][w' * b + bw].
// On the CPU it is one 5-D transpose; on an accelerator the module's SpaceToDepth
// operator.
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

class SpaceToDepthLayer : public DNNLayerBase {
public:
    explicit SpaceToDepthLayer(int32_t blocksize);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "SpaceToDepth"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getBlocksize() const { return blocksize_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t blocksize = 0;
    };

private:
    void checkBlocksize();

    int32_t blocksize_ = 0;
};

}  // namespace nodra::core
