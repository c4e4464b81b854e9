// One layer class for the 28 ONNX operators that map one tensor to one tensor of
// the same shape: Identity, the element-wise math functions, Not, IsInf, IsNaN,
// Cast, CastLike and BitwiseNot. The mode, fixed at build, selects the operator.
//
// On the CPU, Identity and the casts to floating-point types let the output show
// the input's data (no copy; a cast to float16 from another type converts), Exp,
// Sqrt, Cos and Sin run through the tensor operations, and every other mode
// through dispatchElementwiseUnary with its element operation (unary_ops.h). An
// accelerator module may run Exp, Log, Sqrt, Abs, Neg, Cos and Sin (element-wise
// group) and the casts to the integer and bool types (cast group).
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

class ConvertValueLayer : public DNNLayerBase {
public:
    enum Mode : int32_t {
        kIdentity = 0,
        kRound = 1,
        kFloor = 2,
        kCeil = 3,
        // 4 is not assigned.
        kExp = 5,
        kLog = 6,
        kSqrt = 7,
        kReciprocal = 8,
        kAbs = 9,
        kNeg = 10,
        kSign = 11,
        kCos = 12,
        kSin = 13,
        kTan = 14,
        kCosh = 15,
        kSinh = 16,
        kAcos = 17,
        kAsin = 18,
        kAtan = 19,
        kAcosh = 20,
        kAsinh = 21,
        kAtanh = 22,
        kNot = 23,
        kIsInf = 24,
        kIsNaN = 25,
        kCast = 26,
        kCastLike = 27,
        kBitwiseNot = 28,
    };

    // IsInf: which infinities give 1 (ONNX detect_positive and detect_negative).
    static constexpr uint32_t kDetectPositive = 1;
    static constexpr uint32_t kDetectNegative = 2;

    // targetDatatype: Cast's "to"; 0 for every other mode (CastLike takes input 1's
    // type when it is prepared). infinities: IsInf only.
    ConvertValueLayer(int32_t mode, int32_t targetDatatype,
                      uint32_t infinities = kDetectPositive | kDetectNegative);
    ~ConvertValueLayer() override;

    // True exactly for the 28 op types (whole, case-sensitive).
    static bool handlesOnnxOp(const std::string& opType);
    // The accelerator's element-wise code of Exp, Log, Sqrt, Cos, Sin, Abs and Neg;
    // NodraInternalLogicError "Unexpected operation." for any other mode.
    static int32_t toDnnEltwiseOp(int32_t mode);

    class OnnxBuilder : public LayerBuilder {
    public:
        // NodraInvalidLayer "Unexpected op_name" for an op type outside the 28,
        // NodraLayerInitializeFailed "Supported opset is <min>-24" outside the op's
        // window. Cast reads "to" (0 without it) and ignores its other attributes;
        // IsInf reads detect_positive and detect_negative (1 without them).
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);

        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t getMode() const { return mode_; }
        int32_t getTargetDatatype() const { return targetDatatype_; }
        uint32_t getInfinities() const { return infinities_; }

    private:
        int32_t mode_ = 0;
        int32_t targetDatatype_ = 0;
        uint32_t infinities_ = kDetectPositive | kDetectNegative;
    };

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // The checks and the output's shape and type follow the inputs' shapes and types
    // alone (CastLike's target is read again by each prepare).
    bool reshapeFollowsInputShapes() override { return true; }

    bool isDnnSupported() override;
    std::string getTypeName() override;
    bool prepareCpu() override;
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;
    // Updates the held operator handle to these memories, or creates a new one.
    virtual void prepareDnnHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input);

    int32_t getMode() const { return mode_; }
    int32_t getTargetDatatype() const { return targetDatatype_; }
    uint32_t getInfinities() const { return infinities_; }

private:
    bool isCastMode() const { return mode_ == kCast || mode_ == kCastLike; }
    // The element operation of the mode (or of the cast target / input type) over
    // float32 data.
    void dispatchCpu(Blob& input, Blob& output, const Shape& outputShape);

    int32_t mode_;
    int32_t targetDatatype_;
    uint32_t infinities_;
};

// A Cast or CastLike between two different types that the CPU computes in
// (float32, and float16 where the processor has half-precision arithmetic).
bool isGenericCast(ConvertValueLayer& layer, const Blob& input);

}  // namespace nodra::core
