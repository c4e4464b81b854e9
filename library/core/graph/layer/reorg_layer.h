// ReorgLayer: the Caffe "Reorg" layer. Each s x s block of spatial positions of a 4-D
// tensor [N, C, H, W] moves into the channel axis: [N, s * s * C, H / s, W / s], input
// element (n, c, y, x) landing at output channel c + s * s * ((x mod s) + s * (y mod s)),
// row y / s, column x / s. That mapping covers the output one to one only for
// C = s * s and H, W multiples of s, so every other input is refused. CPU only; the
// data passes through float32.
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

class ReorgLayer : public LayerBase {
public:
    explicit ReorgLayer(uint32_t stride);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "Reorg"; }

    uint32_t getStride() const { return stride_; }

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        uint32_t stride = 0;
    };

private:
    uint32_t stride_ = 0;
};

}  // namespace nodra::core
