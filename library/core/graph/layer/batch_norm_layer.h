// BatchNormLayer: per-channel normalisation Y = s*(X - mu) + b (ONNX
// BatchNormalization, Caffe BatchNorm). The per-channel factors are derived from the
// parameter inputs once when those are constant (on every run otherwise) and kept in
// internal blobs, so the per-element work is one multiply and one add. The model
// format selects the input layout:
//   ONNX  (1): X, scale, bias, mean, var           (exactly 5 inputs)
//   Caffe (0): X, mean, variance, moving-average factor (1 element)
// Input 0 and output 0 form an in-place pair. An element-wise activation that reads
// the output can be moved into the layer (BnActFuser): the CPU loop then applies it
// to each channel row right after computing it, while the row is in cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class ActivationLayer;
class Blob;

class BatchNormLayer : public DNNLayerBase {
public:
    BatchNormLayer(bool useGlobalStats, float epsilon);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    InplaceBlobMap getInplaceBlobMap() override;
    void clearCache() override;
    bool isDnnSupported() override;
    bool getInputAllocFlag(size_t inputIndex) override { return inputIndex != 0; }
    std::string getTypeName() override;
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    // Switches to the ONNX input layout (X, scale, bias, mean, var); the fusion pass
    // that moves a Caffe Scale into the layer rewires the inputs to match.
    void useOnnxLayout();

    // The activation applied to the result on the CPU (set by BnActFuser; an
    // element-wise one without inputs of its own). A layer with one stays off the
    // accelerator.
    void setFusedActivation(std::shared_ptr<ActivationLayer> activation);
    const std::shared_ptr<ActivationLayer>& getFusedActivation() const { return fusedActivation_; }

    // The per-channel factors of a layer whose fused activation is a clamp (Relu,
    // Clip) and whose parameters are constant, for a reader that applies the layer
    // as it reads X (BnConvFuser): y = min(max(scale[c] x x + offset[c], lo), hi), the
    // bits of computeCpu. False, the vectors untouched, for any other layer.
    bool clampFactors(const Shape& inputShape, std::vector<float>& scale,
                      std::vector<float>& offset, float& lo, float& hi);
    // computeCpu's loop of a clamp: `rows` rows of `inner` elements, row r of channel
    // r % channels, y = min(max(scale[c] x x + offset[c], lo), hi), in one share of rows
    // per thread of the context's pool (y may be x).
    static void normalizeClamped(const KernelContext& context, const float* x, float* y,
                                 uint64_t rows, uint64_t channels, uint64_t inner,
                                 const float* scale, const float* offset, float lo, float hi);

    // Read by the fusion passes.
    float epsilon;
    bool useGlobalStats;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        bool useGlobalStats = true;
        float epsilon = 1e-5f;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        bool useGlobalStats = true;
        float epsilon = 1e-5f;
    };

private:
    // Derives s (and mu for the Caffe form) from the parameter inputs unless the
    // present factors still hold.
    void prepareFactors();
    // Measures mean and variance of X per channel into the internal blobs.
    void computeBatchStatistics(const float* x, uint64_t n, uint64_t c, uint64_t s);
    // prepareFactors for the accelerator: drops the handle while a parameter is
    // computed by the graph and refuses factors a half-precision device cannot hold.
    void prepareDnnFactors();
    // Rebinds the handle to the memories when `shape` is the one it was made for and
    // the module accepts them; otherwise creates a new handle for `shape`. An empty
    // input memory means in place on the output memory.
    void prepareDnnHandle(const Shape& shape, const dnn::DnnMemoryRef& output,
                          const dnn::DnnMemoryRef& input);

    // ONNX: every output after output 0 receives an empty shape.
    void clearExtraOutputs();

    std::shared_ptr<ActivationLayer> fusedActivation_;
    std::shared_ptr<Blob> internalScaleVar_;
    std::shared_ptr<Blob> internalMean_;
    // The input shape the present accelerator handle was created for.
    Shape dnnShape_;
};

}  // namespace nodra::core
