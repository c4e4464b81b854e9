// LrnLayer: local response normalization across channels (ONNX LRN, Caffe LRN in its
// across-channel form). For an input [N, C, ...] every element is divided by
// (bias + alpha / size * sum of squares over a window of `size` neighbouring
// channels at the same position) ^ beta. The window of channel c runs from
// c - floor((size - 1) / 2) to c + ceil((size - 1) / 2), clipped at the edges.
// CPU only; the (sample, channel) planes are spread over the thread pool.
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

class LrnLayer : public LayerBase {
public:
    // bias 1.0, as the Caffe layer always has.
    LrnLayer(int32_t size, float alpha, float beta);
    LrnLayer(int32_t size, float alpha, float beta, float bias);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "LRN"; }

    int32_t size;
    float alpha;
    float beta;
    float bias;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t size = 5;
        float alpha = 0.0001f;
        float beta = 0.75f;
        float bias = 1.0f;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t size = 5;
        float alpha = 1.0f;
        float beta = 0.75f;
    };
};

// Local response normalization of `planes` consecutive [channels, spatial] images
// (x and y of planes * channels * spatial floats). Sums of squares are accumulated
// in float32 in channel order; spreads the (image, channel) planes over the pool of
// the instance (inline without one).
void localResponseNormalize(const std::weak_ptr<NodraInstance>& instance, float* y, const float* x,
                            uint64_t images, uint64_t channels, uint64_t spatial, int32_t size,
                            float alpha, float beta, float bias);

}  // namespace nodra::core
