// The ONNX reductions ReduceMin, ReduceMax, ReduceMean, ReduceProd, ReduceSum,
// ReduceSumSquare, ReduceL1, ReduceL2, ReduceLogSum, ReduceLogSumExp, ArgMin and
// ArgMax in one layer class; the op is a mode code, the same number the CPU reduce
// kernels and the accelerator modules take.
//
// The reduced axes come from the "axes" attribute or, for ReduceSum from opset 13
// and the other reductions from opset 18, from input 1; ArgMin and ArgMax reduce
// their one "axis". They are kept as an axis mask with bit (rank - 1 - axis) per
// reduced axis, recomputed at every reshape. On the CPU the reductions run the SIMD
// reduce kernels and ArgMin / ArgMax an index search of their own; on an accelerator
// inputs above rank four are merged into at most four dimensions first (runs of
// neighbouring reduced or kept axes become one), else the layer stays on the CPU.
//
// The graph fusion passes construct the layer directly with its public constructor.
#pragma once

#include <cstdint>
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
class Reduce;
}

namespace nodra::core {

class ReduceLayer : public DNNLayerBase {
public:
    enum Mode : int32_t {
        kReduceMin = 0,
        kReduceMax = 1,
        kReduceMean = 2,
        kReduceProd = 3,
        kReduceSum = 4,
        kReduceSumSquare = 5,
        kReduceL1 = 6,
        kReduceL2 = 7,
        kArgMin = 8,
        kArgMax = 9,
        kReduceLogSum = 10,
        kReduceLogSumExp = 11,
    };

    // True for the twelve op names above.
    static bool handlesOnnxOp(const std::string& opType);
    // The mode of an op name; -1 for any other name.
    static int32_t modeOf(const std::string& opType);

    // One empty input and one empty output slot; ONNX format.
    ReduceLayer(const std::string& name, std::weak_ptr<NodraInstance> instance, int32_t opset,
                int32_t mode, bool keepdims, const std::vector<int32_t>& axes,
                const std::string& opType, bool selectLastIndex, bool noopWithEmptyAxes);
    ~ReduceLayer() override;

    // Reads the axes input (when the op takes one) and fixes the axis mask; false while
    // the axes input has a shape but no values yet.
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // With the axes an attribute, checks and output shapes follow the input shapes
    // and types alone; axes read from input 1 may change with its values.
    bool reshapeFollowsInputShapes() override { return !takesAxesInput(); }
    bool isDnnSupported() override;
    std::string getTypeName() override { return opType_; }
    // An empty input with an empty output: the output takes its empty shape and nothing
    // is computed. (An empty input whose output is not empty, a reduction over a
    // zero-sized axis, is computed: every output is the reduction of nothing.)
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    // Whether the axes come from input 1 (ReduceSum from opset 13, the other reductions
    // but ArgMin and ArgMax from opset 18).
    bool takesAxesInput() const;
    bool isArg() const { return mode_ == kArgMin || mode_ == kArgMax; }
    // Noop with empty axes set and no axes: the output is the input.
    bool isNoop() const { return noopWithEmptyAxes_ && axes_.empty(); }

    int32_t getOpset() const { return opset_; }
    int32_t getMode() const { return mode_; }
    bool getKeepdims() const { return keepdims_; }
    uint32_t getAxisMask() const { return axisMask_; }
    const std::vector<int32_t>& getAxes() const { return axes_; }
    bool getSelectLastIndex() const { return selectLastIndex_; }
    bool getNoopWithEmptyAxes() const { return noopWithEmptyAxes_; }
    // The accelerator path's merge of the last support query (inputs above rank four).
    const std::vector<int32_t>& getMergedAxes() const { return mergedAxes_; }
    const Shape& getMergedInputShape() const { return mergedInputShape_; }
    const Shape& getMergedOutputShape() const { return mergedOutputShape_; }
    uint32_t getMergedAxisMask() const { return mergedAxisMask_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t opset = 0;
        int32_t mode = 0;
        bool keepdims = true;
        std::vector<int32_t> axes;
        std::string opType;
        bool selectLastIndex = false;
        bool noopWithEmptyAxes = false;
    };

private:
    // Merges the dimensions of input 0 (runs of reduced or kept axes) into the merged
    // fields.
    void mergeDimensions(const Shape& input);
    void computeArgCpu(core::Tensor& output, const core::ConstTensor& input);
    // Updates the handle when the mask is unchanged and the module accepts, else
    // creates a new one.
    void prepareHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                       dnn::DnnMemoryRef input, uint32_t rank, const std::vector<int32_t>& axes,
                       uint32_t mask);
    int32_t dnnOperation();
    // The CPU reducer for the current operation, mask and context: made again only
    // when one of them changes, so a run of the same reduction makes no reducer.
    simd::Reduce& cpuReducer();

    int32_t opset_;
    std::string opType_;
    int32_t mode_;
    bool keepdims_;
    uint32_t axisMask_ = 0;
    std::vector<int32_t> axes_;
    bool selectLastIndex_;
    bool noopWithEmptyAxes_;
    std::vector<int32_t> mergedAxes_;
    // cpuReducer()'s reducer and what it was made for.
    std::shared_ptr<simd::Reduce> reducer_;
    KernelContext reducerContext_;
    int32_t reducerMode_ = 0;
    uint32_t reducerMask_ = 0;
    Shape mergedInputShape_;
    Shape mergedOutputShape_;
    uint32_t mergedAxisMask_ = 0;
    uint32_t handleAxisMask_ = 0;
};

}  // namespace nodra::core
