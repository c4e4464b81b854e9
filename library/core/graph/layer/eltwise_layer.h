// EltwiseLayer: every element-wise operation of two or more tensors with
// multidirectional (numpy-style) broadcasting: arithmetic (Mul, Add and Sum, Sub,
// Div, Pow, Max, Min, Mean), comparisons, logical operations, Mod, BitShift and
// the bitwise operations. One integer, the mode, selects the operation.
//
// On the CPU every tensor is read and written as float32 whatever its element type
// (integers held as float values, booleans as 1.0 and 0.0); the arithmetic modes
// run through the tensor operations and fold a third and further input into the
// result (Mul, Add, Max, Min, Mean), the other modes through the element loops of
// tensor_op::eltwise_broadcast. The accelerator runs the arithmetic and comparison
// modes it accepts; the logical, Mod, BitShift, Mean and bitwise modes never reach
// it.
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

// The operation of an Eltwise layer.
enum EltwiseMode : int32_t {
    kEltwiseMul = 0,
    kEltwiseAdd = 1,
    kEltwiseMax = 2,
    kEltwiseDiv = 3,
    kEltwiseSub = 4,
    kEltwiseMin = 5,
    kEltwiseEqual = 6,
    kEltwiseLess = 7,
    kEltwiseGreater = 8,
    kEltwiseAnd = 9,
    kEltwiseOr = 10,
    kEltwiseXor = 11,
    kEltwisePow = 12,
    kEltwiseMod = 13,
    kEltwiseFmod = 14,
    kEltwiseBitShiftLeft = 15,
    kEltwiseBitShiftRight = 16,
    kEltwiseGreaterOrEqual = 17,
    kEltwiseLessOrEqual = 18,
    kEltwiseMean = 19,
    kEltwiseBitwiseAnd = 20,
    kEltwiseBitwiseOr = 21,
    kEltwiseBitwiseXor = 22,
};

// The modes the accelerator never runs (bits 9-11, 13-16, 19-22).
constexpr uint32_t kEltwiseCpuOnlyModes = 0x79EE00u;

// True for the 22 ONNX op types an Eltwise layer serves (exact, case-sensitive).
bool isEltwiseOpName(const std::string& opType);

// The operation code the accelerator module receives for a mode: Mul, Add, Max,
// Div, Sub, Min and Pow keep their mode, Equal 16, Less 14, Greater 15,
// GreaterOrEqual 17, LessOrEqual 18; any other mode raises NodraInternalLogicError
// "Unexpected operation.".
int32_t toAcceleratorEltwiseOp(int32_t mode);

class EltwiseLayer : public DNNLayerBase {
public:
    // Reads the mode and, for a Caffe SUM, the per-input coefficients.
    class EltwiseBuilderBase : public LayerBuilder {
    public:
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t mode = kEltwiseAdd;
        // Caffe SUM weights, one per input; empty: every input counts once.
        std::vector<float> coefficients;
    };

    class OnnxBuilder : public EltwiseBuilderBase {
    public:
        // Maps the op type to its mode under the op's opset window ("Supported opset
        // is <low>-24"), "Unexpected operation." for another op type. Mod takes
        // "fmod" (non-zero: Fmod); BitShift needs "direction" ("LEFT" or "RIGHT",
        // else "Unknown direction"). Other attributes are ignored.
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
    };

    class CaffeBuilder : public EltwiseBuilderBase {
    public:
        // eltwise_param: "operation" PROD, SUM (the default) or MAX, and "coeff", one
        // weight per input, for SUM only.
        explicit CaffeBuilder(util::ptree::IPTree& layer);
    };

    explicit EltwiseLayer(int32_t mode);
    ~EltwiseLayer() override;

    int32_t getMode() const { return mode_; }
    void setCoefficients(std::vector<float> coefficients) { coefficients_ = std::move(coefficients); }
    const std::vector<float>& getCoefficients() const { return coefficients_; }

    // The output shape: the broadcast of the input shapes, recomputed only when an
    // input shape changes.
    bool canInferOutputShape() override;
    // One output; ONNX Sum, Mean, Max, Min and Mul take one or more inputs (one input
    // is copied), every other ONNX op exactly two, a Caffe layer two or more with one
    // coefficient per input when it has any. ONNX inputs share input 0's type; And,
    // Or and Xor want bool, BitShift and the bitwise ops an integer type.
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    // Bool for the comparisons, input 0's type otherwise.
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // Checks and output shapes follow the input shapes and types alone.
    bool reshapeFollowsInputShapes() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override;
    // Mod on a floating-point input 0 becomes Fmod.
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    void releaseDnn() override;
    // An empty input gives an empty output and nothing is computed.
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    // Mul, Add, Max, Div, Sub, Min, Pow and Mean through the tensor operations.
    void computeNary();
    // Caffe SUM with coefficients: result = sum of coefficient_k * input_k.
    void computeWeightedSum();
    void prepareEltwiseHandle(const dnn::DnnMemoryRef& output,
                              const std::vector<dnn::DnnMemoryRef>& inputs);

    int32_t mode_;
    std::vector<dnn::DnnMemoryRef> handleInputs_;
    OutputShapeInfoList cachedOutputShapes_;
    std::vector<Shape> cachedInputShapes_;
    std::vector<float> coefficients_;
};

}  // namespace nodra::core
