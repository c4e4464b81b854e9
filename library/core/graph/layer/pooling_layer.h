// Max, average and Lp pooling over the spatial axes of an (N, C, spatial...) input:
// the ONNX operators MaxPool, AveragePool, LpPool and their Global forms, and the
// Caffe layer "Pooling". On the CPU the layer runs a SIMD pooling kernel when one
// fits its geometry and otherwise its own N-dimensional loops, which also write the
// indices output of max pooling. One- and two-dimensional max and average pooling
// may run on an accelerator module.
//
// Pooling mode (the kernels' kind codes): 0 maximum, 1 average, 2 Lp with p = 1 (sum
// of absolute values), 3 Lp with p = 2 (square root of the sum of squares).
// Auto-pad codes: 0 NOTSET, 1 VALID, 2 SAME_UPPER, 3 SAME_LOWER.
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

namespace simd {
class Pooling;
}
class ConstTensor;
class Tensor;

class PoolingLayer : public DNNLayerBase {
public:
    static constexpr int32_t kModeMax = 0;
    static constexpr int32_t kModeAverage = 1;
    static constexpr int32_t kModeL1 = 2;
    static constexpr int32_t kModeL2 = 3;

    static constexpr int32_t kAutoPadNotSet = 0;
    static constexpr int32_t kAutoPadValid = 1;
    static constexpr int32_t kAutoPadSameUpper = 2;
    static constexpr int32_t kAutoPadSameLower = 3;

    // "MaxPool", "GlobalMaxPool", "AveragePool", "GlobalAveragePool", "LpPool" and
    // "GlobalLpPool" (exact, case-sensitive).
    static bool handlesOnnxOp(const std::string& opType);

    // What both builders parse; build() makes the layer from it.
    class PoolingBuilderBase : public LayerBuilder {
    public:
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        uint32_t spatialRank = 0;
        std::vector<int32_t> padsBegin;
        std::vector<int32_t> padsEnd;
        int32_t autoPad = kAutoPadNotSet;
        int32_t countIncludePad = 1;  // the Caffe default
        int32_t mode = kModeMax;
        std::vector<int32_t> kernelShape;
        std::vector<int32_t> strides;
        bool global = false;
        bool ceilMode = true;  // the Caffe default
        bool storageOrder = false;
    };

    // Validates everything while the model is opened (NodraLayerInitializeFailed).
    class OnnxBuilder : public PoolingBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
    };

    // Reads "pooling_param" (unknown keys: NodraBroken).
    class CaffeBuilder : public PoolingBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
    };

    // Each vector gets spatialRank values from its pointer, or the default for a
    // null pointer: kernel 0, stride 1, pads 0.
    PoolingLayer(uint32_t spatialRank, const int32_t* kernel, const int32_t* strides,
                 const int32_t* padsBegin, const int32_t* padsEnd, int32_t mode, bool global,
                 int32_t autoPad, bool ceilMode, bool countIncludePad, bool storageOrder);
    ~PoolingLayer() override;

    // Derives the attributes that depend on the input shape: the window of a global
    // pooling, the pads of VALID and SAME, and whether any padding remains.
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override;
    bool isDnnSupported() override;
    std::string getTypeName() override;
    void computeCpu() override;
    void computeDnn() override;

    // The layer's own N-dimensional loops (what computeCpu runs when no SIMD kernel
    // fits, and the only path that writes indices): float32 tensors laid out (N, C,
    // spatial...), output dims as inferred; indices may be null. The (n, c) planes
    // are split over the instance's thread pool.
    void poolWithOwnLoops(core::Tensor& out, core::Tensor* indices,
                          const core::ConstTensor& in);

    // Attributes as the last reshape left them.
    const std::vector<int32_t>& getKernelShape() const { return kernelShape_; }
    const std::vector<int32_t>& getStrides() const { return strides_; }
    const std::vector<int32_t>& getPadsBegin() const { return padsBegin_; }
    const std::vector<int32_t>& getPadsEnd() const { return padsEnd_; }
    int32_t getMode() const { return mode_; }
    bool isGlobal() const { return global_; }
    int32_t getAutoPad() const { return autoPad_; }
    bool getCeilMode() const { return ceilMode_; }
    bool getCountIncludePad() const { return countIncludePad_; }
    bool hasPadding() const { return hasPadding_; }
    bool getStorageOrder() const { return storageOrder_; }
    // The SIMD kernel in use; empty when none was chosen (yet).
    const std::shared_ptr<simd::Pooling>& getKernelCache() const { return kernelCache_; }
    // Fixed pads (auto_pad becomes NOTSET; a VALID pooling keeps its floor rounding)
    // and whether averages count the padded positions: a zero Pad folded into the
    // pooling. Drops the cached kernel and the accelerator handle.
    void setPadding(std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd,
                    bool countIncludePad);

private:
    // Max pooling with a present second output (the indices).
    bool writesIndices() const;
    // 1, or 2 with the indices output present.
    int32_t computedOutputCount() const;
    // How many leading spatial axes pool nothing (window 1, stride 1, no pads),
    // leaving at least one axis.
    size_t poolingFreeLeadingAxes() const;
    [[noreturn]] void fail(const std::string& message);
    // Kernel, pads and strides as the module takes them; a one-dimensional pooling is
    // a 1 x k window over the two innermost axes.
    struct DnnWindow {
        int32_t kernelH, kernelW, strideH, strideW;
        int32_t padsH[2];
        int32_t padsW[2];
    };
    DnnWindow dnnWindow() const;

    std::vector<int32_t> kernelShape_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> padsBegin_;
    std::vector<int32_t> padsEnd_;
    int32_t autoPad_;
    bool countIncludePad_;
    int32_t mode_;
    bool global_;
    bool ceilMode_;
    bool hasPadding_ = false;
    bool storageOrder_;
    std::shared_ptr<simd::Pooling> kernelCache_;
};

// The pooling mode as a kernel kind: 0 to 3 unchanged; NodraInvalidLayer
// "Unexpected mode=" + mode for anything else.
int32_t toPoolingKind(int32_t mode);

}  // namespace nodra::core
