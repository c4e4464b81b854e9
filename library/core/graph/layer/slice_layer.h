// Strided sub-blocks of the data input: ONNX Slice in its attribute form (opsets 1
// to 9: starts, ends, axes attributes, every step 1) and its input form (opsets 10
// to 24: starts, ends, axes and steps inputs), and Caffe Crop (input 0 cropped to
// the shape of input 1 from an axis on, at given offsets).
//
// Starts, ends and steps are resolved per axis of the data input and clamped in
// 64-bit arithmetic (input values pass through float32 and saturate), so the INT64
// sentinels select up to the end of an axis. On the CPU a slice that keeps the whole
// input, or one contiguous run along the first axis, becomes a read-only view of the
// input; anything else is a strided copy over the thread pool.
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

class OnnxSliceLayer : public DNNLayerBase {
public:
    static constexpr int32_t kFormCrop = 0;
    static constexpr int32_t kFormAttributes = 1;
    static constexpr int32_t kFormInputs = 10;

    // "Crop".
    static bool handlesCaffeType(const std::string& type);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::vector<int32_t> axes, ends, starts;
        int32_t form = kFormInputs;
    };

    // "crop_param" { axis (default 2), offset }.
    class CaffeBuilder : public LayerBuilder {
    public:
        CaffeBuilder(util::ptree::IPTree& layer, const std::string& type);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::vector<int32_t> axes, ends, starts;
    };

    OnnxSliceLayer(std::vector<int32_t> axes, std::vector<int32_t> ends,
                   std::vector<int32_t> starts, int32_t form, bool crop);
    ~OnnxSliceLayer() override;

    // Resolves starts, ends and steps for the current inputs; false while a
    // parameter input has no value yet.
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { paramsValid_ = false; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Slice"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    // The resolved parameters, one per axis of the data (of the reference for Crop).
    const std::vector<int64_t>& getStarts() const { return starts_; }
    const std::vector<int64_t>& getEnds() const { return ends_; }
    const std::vector<int64_t>& getSteps() const { return steps_; }

private:
    [[noreturn]] void fail(const std::string& message);
    bool resolveAttributes(const Shape& data);
    bool resolveInputs(const Shape& data);
    bool resolveCrop();
    void resetAxes(const Shape& data);
    // Output extents of the resolved parameters.
    std::vector<uint64_t> outputDims() const;
    // The whole input or one contiguous run of it (unit steps, a single index on
    // every axis before the last one cut, whole axes after it): the output becomes
    // a view of the input at that element offset. False when neither applies.
    bool shareContiguous();
    // Starts and steps of the last min(rank, 4) axes as int32; false when one does
    // not fit.
    bool dnnParameters(std::vector<int32_t>& starts, std::vector<int32_t>& steps) const;

    std::vector<int32_t> axesAttr_;
    std::vector<int32_t> endsAttr_;
    std::vector<int32_t> startsAttr_;
    uint32_t rank_ = 4;
    int32_t form_;
    bool paramsValid_ = false;
    Shape cachedShape_;
    bool crop_;
    std::vector<int64_t> starts_;
    std::vector<int64_t> ends_;
    std::vector<int64_t> steps_;
    // Accelerator parameters kept for the handle made from them.
    std::vector<int32_t> dnnStarts_;
    std::vector<int32_t> dnnSteps_;
};

}  // namespace nodra::core
