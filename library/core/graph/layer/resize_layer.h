// The ONNX Resize (opsets 10 to 24) and Upsample (opsets 7 to 9) operators in one
// layer. The output shape comes from the scales (input, or the "scales" attribute
// of Upsample at opsets 7 and 8) or from the sizes input, which is turned into
// scales (sizes[i] / inputDim[i]) since every coordinate formula takes a scale.
//
// On the CPU the SIMD resize kernel takes the cases it serves; every other case is
// computed here from per-axis tables of input positions and weights, output rows
// shared among the threads of the instance's pool (cubic runs on the calling
// thread). On an accelerator module the nearest and linear modes run when the module
// takes them with a scale tensor of the graph; cubic, crop and scales made from
// sizes or the attribute stay on the CPU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra::util::ptree {
class IPTree;
}
namespace nodra::core::simd {
class Resize;
}

namespace nodra::core {

class ResizeLayer : public DNNLayerBase {
public:
    // The codes the CPU kernels take (simd::resize_code).
    enum ResizeMode : int32_t { kNearest = 0, kLinear = 1, kCubic = 2 };
    enum NearestMode : int32_t {
        kSimple = 0,
        kRoundPreferFloor = 1,
        kRoundPreferCeil = 2,
        kFloor = 3,
        kCeil = 4,
    };
    enum CoordinateTransformMode : int32_t {
        kHalfPixel = 0,
        kPytorchHalfPixel = 1,
        kAlignCorners = 2,
        kAsymmetric = 3,
        kTfHalfPixelForNn = 4,
        kTfCropAndResize = 5,
    };
    enum OpKind : int32_t { kResize = 0, kUpsample = 1 };

    // "Resize" and "Upsample" exactly.
    static bool handlesOnnxOp(const std::string& opType);

    ResizeLayer(int32_t opset, int32_t opKind, int32_t resizeMode, int32_t nearestMode,
                int32_t coordinateMode, float cubicCoeffA, bool excludeOutside,
                float extrapolationValue, std::vector<float> scalesAttribute);
    ~ResizeLayer() override;

    // Turns sizes into scales; true once the scales (or sizes) are known.
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return opset_ > 10; }
    void clearCache() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Resize"; }
    // An empty output: its shape is set and nothing is computed.
    bool skipCompute() override;
    bool prepareCpu() override;
    bool prepareDnn() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getOpset() const { return opset_; }
    int32_t getOpKind() const { return opKind_; }
    int32_t getResizeMode() const { return resizeMode_; }
    int32_t getNearestMode() const { return nearestMode_; }
    int32_t getCoordinateMode() const { return coordinateMode_; }
    float getCubicCoeffA() const { return cubicCoeffA_; }
    bool getExcludeOutside() const { return excludeOutside_; }
    float getExtrapolationValue() const { return extrapolationValue_; }
    const std::vector<float>& getScalesAttribute() const { return scalesAttribute_; }
    const std::vector<float>& getRoiStarts() const { return roiStarts_; }
    const std::vector<float>& getRoiEnds() const { return roiEnds_; }
    // The scales the sizes input was turned into (empty while none).
    const std::vector<float>& getInternalScale() const { return internalScale_; }
    bool hasInternalScale() const { return hasInternalScale_; }
    // Whether the SIMD kernel holds the case (after a CPU run).
    bool hasCpuKernel() const { return cpuKernel_ != nullptr; }

    // The scales, one per axis, read as float32; false while they are not known.
    bool readScales(std::vector<float>& scales);
    // The sizes input (input 3) or nothing.
    std::shared_ptr<Blob> getSizesBlob() const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t opset = 0;
        int32_t opKind = kResize;
        int32_t resizeMode = kNearest;
        int32_t nearestMode = kSimple;
        int32_t coordinateMode = kAsymmetric;
        float cubicCoeffA = -0.75f;
        bool excludeOutside = false;
        float extrapolationValue = 0.0f;
        std::vector<float> scalesAttribute;
    };

private:
    // The blob that carries the scales (input 1 or 2), or nothing when the scales
    // come from the attribute or the sizes.
    std::shared_ptr<Blob> scaleInput() const;
    bool usesSizes() const;
    void buildInternalScale();
    // The module's form of the internal scales: an n x 4 tensor of each factor's float
    // bytes (lowest first), exact in every element type of a module.
    std::shared_ptr<Blob> internalScaleBlob();
    // Updates the module's handle for these memories or makes a new one.
    void prepareResizeHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input);
    void computeTables(core::Tensor& output, const core::ConstTensor& input,
                       const std::vector<float>& scales);
    // Calls rows(first, last) over [0, rows), shared among the pool's threads.
    void runRows(uint64_t rows, const std::function<void(uint64_t, uint64_t)>& body);

    int32_t opset_;
    std::vector<float> scalesAttribute_;
    int32_t opKind_;
    int32_t resizeMode_;
    int32_t nearestMode_;
    int32_t coordinateMode_;
    float cubicCoeffA_;
    bool excludeOutside_;
    float extrapolationValue_;
    std::vector<float> internalScale_;
    bool hasInternalScale_ = false;
    std::shared_ptr<Blob> internalScaleBlob_;
    std::vector<float> internalScaleBlobValues_;  // the factors the blob holds
    std::vector<float> roiStarts_;
    std::vector<float> roiEnds_;
    std::shared_ptr<simd::Resize> cpuKernel_;
    // The scales and shapes the kernel was made for.
    std::vector<float> kernelScales_;
    Shape kernelOutput_;
    Shape kernelInput_;
};

}  // namespace nodra::core
