#include "core/graph/layer/convert_value_layer.h"

#include <cstring>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/unary_ops.h"
#include "core/tensor_op/function.h"
#include "core/tensor_op/unary_dispatch.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace ops = simd::unary;

namespace {

enum InputCheck { kAnyType, kFloating, kBool, kInteger };

struct ModeRow {
    int32_t mode;
    const char* opType;
    const char* typeName;
    int32_t minOpset;
    InputCheck check;
};

// Indexed by nothing: searched by op type (builder) and by mode (type name).
const ModeRow kModes[] = {
    {ConvertValueLayer::kIdentity, "Identity", "Identity", 1, kAnyType},
    {ConvertValueLayer::kRound, "Round", "Round", 11, kFloating},
    {ConvertValueLayer::kFloor, "Floor", "Floor", 6, kFloating},
    {ConvertValueLayer::kCeil, "Ceil", "Ceil", 6, kFloating},
    {ConvertValueLayer::kExp, "Exp", "Exp", 6, kFloating},
    {ConvertValueLayer::kLog, "Log", "Log", 6, kFloating},
    {ConvertValueLayer::kSqrt, "Sqrt", "Sqrt", 6, kFloating},
    {ConvertValueLayer::kReciprocal, "Reciprocal", "Reciprocal", 6, kFloating},
    {ConvertValueLayer::kAbs, "Abs", "Abs", 6, kAnyType},
    {ConvertValueLayer::kNeg, "Neg", "Neg", 6, kAnyType},
    {ConvertValueLayer::kSign, "Sign", "Sign", 9, kAnyType},
    {ConvertValueLayer::kCos, "Cos", "Cos", 7, kFloating},
    {ConvertValueLayer::kSin, "Sin", "Sin", 7, kFloating},
    {ConvertValueLayer::kTan, "Tan", "Tan", 7, kFloating},
    {ConvertValueLayer::kCosh, "Cosh", "Cosh", 9, kAnyType},
    {ConvertValueLayer::kSinh, "Sinh", "Sinh", 9, kAnyType},
    {ConvertValueLayer::kAcos, "Acos", "Acos", 7, kFloating},
    {ConvertValueLayer::kAsin, "Asin", "Asin", 7, kFloating},
    {ConvertValueLayer::kAtan, "Atan", "Atan", 7, kFloating},
    {ConvertValueLayer::kAcosh, "Acosh", "Acosh", 9, kFloating},
    {ConvertValueLayer::kAsinh, "Asinh", "Asinh", 9, kFloating},
    {ConvertValueLayer::kAtanh, "Atanh", "Atanh", 9, kFloating},
    {ConvertValueLayer::kNot, "Not", "Not", 1, kBool},
    {ConvertValueLayer::kIsInf, "IsInf", "IsInf", 10, kFloating},
    {ConvertValueLayer::kIsNaN, "IsNaN", "IsNan", 10, kFloating},
    {ConvertValueLayer::kCast, "Cast", "Cast", 6, kAnyType},
    {ConvertValueLayer::kCastLike, "CastLike", "CastLike", 15, kAnyType},
    {ConvertValueLayer::kBitwiseNot, "BitwiseNot", "BitwiseNot", 18, kInteger},
};

const ModeRow* findByOpType(const std::string& opType) {
    for (const ModeRow& row : kModes) {
        if (opType == row.opType) return &row;
    }
    return nullptr;
}

const ModeRow* findByMode(int32_t mode) {
    for (const ModeRow& row : kModes) {
        if (row.mode == mode) return &row;
    }
    return nullptr;
}

bool isFloatTarget(int32_t type) {
    return type == util::kDatatypeFloat32 || type == util::kDatatypeFloat16 ||
           type == util::kDatatypeFloat64 || type == util::kDatatypeBfloat16;
}

// The nine targets that the cast element operations (and the accelerator's cast
// group) serve.
bool isIntegerOrBoolTarget(int32_t type) {
    return isIntegerType(type) || type == util::kDatatypeBool;
}

// Whether an accelerator module gives the CPU's result for a cast from `source` to
// the integer or bool `target`. A module sees every tensor as floats and converts
// them as the CPU converts a floating-point source (simd/unary_ops.h convertTo). The
// CPU reads an integer or bool source in its own type and wraps it into the target;
// the float conversion gives the same only where nothing can wrap: the same type, a
// bool source or target, or a source of at most 16 bits (its values are exact floats)
// whose every value the target holds. A 32- or 64-bit source's largest values are
// held as the float just past its range (int32 2^31 - 1 as 2^31), which the CPU
// reads wrapped in the source type first; of these, only uint32 (2^32 read as 0)
// changes a bool result.
bool isCastExactOnModule(int32_t source, int32_t target) {
    if (source == target || source == util::kDatatypeBool) return true;
    if (!isIntegerType(source)) return true;  // a floating-point source
    if (target == util::kDatatypeBool) return source != util::kDatatypeUint32;
    struct Range {
        int32_t code;
        int bits;
        bool isSigned;
    };
    static constexpr Range kRanges[] = {
        {util::kDatatypeUint8, 8, false},   {util::kDatatypeInt8, 8, true},
        {util::kDatatypeUint16, 16, false}, {util::kDatatypeInt16, 16, true},
        {util::kDatatypeInt32, 32, true},   {util::kDatatypeInt64, 64, true},
        {util::kDatatypeUint32, 32, false}, {util::kDatatypeUint64, 64, false},
    };
    const Range* from = nullptr;
    const Range* to = nullptr;
    for (const Range& range : kRanges) {
        if (range.code == source) from = &range;
        if (range.code == target) to = &range;
    }
    if (from == nullptr || to == nullptr || from->bits > 16) return false;
    if (from->isSigned) return to->isSigned && to->bits >= from->bits;
    return to->isSigned ? to->bits > from->bits : to->bits >= from->bits;
}

// One element operation applied to output[i] = op(input[i]) for i in [begin, end)
// of dense float32 arrays. Every operation of the layer is instantiated as one such
// plain loop, and the loops share one parallel split and one layout walk, so the
// elementwise dispatcher is instantiated once for the whole layer rather than once
// per operation and cast pair (the cast matrix alone has 90 pairs).
using ConvertValueRange = void (*)(float* output, const float* input, uint64_t begin, uint64_t end);

template <typename Op>
void convertValueRange(float* output, const float* input, uint64_t begin, uint64_t end) {
    tensor_op::convertValuesContiguous(output, input, nullptr, begin, end, Op());
}

// The parallel chunk of one range function; the call is indirect once per chunk.
struct ConvertValueTask {
    ConvertValueRange range;
    float* output;
    const float* input;

    void operator()(uint64_t begin, uint64_t end) const { range(output, input, begin, end); }
};

// The float copy that lays a differently laid out (broadcast) input out densely.
struct ConvertValueGather {
    float operator()(float x) const { return x; }
};

// destination = range(source) over the output shape, on the output's thread pool
// from the unary grain on. Identical layouts take the range directly; any other
// layout is first gathered densely into the destination, then converted in place
// (each element is read before it is written, so in place is exact).
void runConvertValueRange(ConvertValueRange range, float* destination, const float* source,
                          const Shape& outputShape, const Shape& inputShape,
                          const KernelContext& instance) {
    if (outputShape.rank() == 0) {
        range(destination, source, 0, 1);
        return;
    }
    uint64_t count = 0;
    if (inputShape.pitches() == outputShape.pitches()) {
        count = outputShape.elementCount();
    } else {
        tensor_op::dispatchElementwiseUnary(destination, source, nullptr, outputShape, inputShape,
                                            Shape::makeEmpty(), true, instance,
                                            ConvertValueGather());
        count = outputShape.countFrom(0);
        source = destination;
    }
    tensor_op::runUnaryRange(true, instance, count, ConvertValueTask{range, destination, source});
}

// The range of op<T> for the integer type of that code; nullptr for any other.
template <template <typename> class Op>
ConvertValueRange integerTypeRange(int32_t type) {
    switch (type) {
        case util::kDatatypeUint8:
            return convertValueRange<Op<uint8_t>>;
        case util::kDatatypeInt8:
            return convertValueRange<Op<int8_t>>;
        case util::kDatatypeUint16:
            return convertValueRange<Op<uint16_t>>;
        case util::kDatatypeInt16:
            return convertValueRange<Op<int16_t>>;
        case util::kDatatypeInt32:
            return convertValueRange<Op<int32_t>>;
        case util::kDatatypeInt64:
            return convertValueRange<Op<int64_t>>;
        case util::kDatatypeUint32:
            return convertValueRange<Op<uint32_t>>;
        case util::kDatatypeUint64:
            return convertValueRange<Op<uint64_t>>;
        default:
            return nullptr;
    }
}

template <typename Source>
ConvertValueRange castRangeFrom(int32_t target) {
    switch (target) {
        case util::kDatatypeUint8:
            return convertValueRange<ops::Cast<Source, uint8_t>>;
        case util::kDatatypeInt8:
            return convertValueRange<ops::Cast<Source, int8_t>>;
        case util::kDatatypeUint16:
            return convertValueRange<ops::Cast<Source, uint16_t>>;
        case util::kDatatypeInt16:
            return convertValueRange<ops::Cast<Source, int16_t>>;
        case util::kDatatypeInt32:
            return convertValueRange<ops::Cast<Source, int32_t>>;
        case util::kDatatypeInt64:
            return convertValueRange<ops::Cast<Source, int64_t>>;
        case util::kDatatypeBool:
            return convertValueRange<ops::Cast<Source, bool>>;
        case util::kDatatypeUint32:
            return convertValueRange<ops::Cast<Source, uint32_t>>;
        case util::kDatatypeUint64:
            return convertValueRange<ops::Cast<Source, uint64_t>>;
        default:
            return nullptr;
    }
}

// An integer or bool source is read in its own type and converted in integer
// arithmetic; every other source (the floating-point types) takes the float
// conversion table.
ConvertValueRange castRange(int32_t source, int32_t target) {
    switch (source) {
        case util::kDatatypeUint8:
            return castRangeFrom<uint8_t>(target);
        case util::kDatatypeInt8:
            return castRangeFrom<int8_t>(target);
        case util::kDatatypeUint16:
            return castRangeFrom<uint16_t>(target);
        case util::kDatatypeInt16:
            return castRangeFrom<int16_t>(target);
        case util::kDatatypeInt32:
            return castRangeFrom<int32_t>(target);
        case util::kDatatypeInt64:
            return castRangeFrom<int64_t>(target);
        case util::kDatatypeBool:
            return castRangeFrom<bool>(target);
        case util::kDatatypeUint32:
            return castRangeFrom<uint32_t>(target);
        case util::kDatatypeUint64:
            return castRangeFrom<uint64_t>(target);
        default:
            return castRangeFrom<float>(target);
    }
}

// The range function of a mode that computes through the element operations, for
// an input of type `source`; nullptr for a mode or type without one.
ConvertValueRange convertValueRangeOf(int32_t mode, int32_t source, int32_t target,
                                      uint32_t infinities) {
    using Layer = ConvertValueLayer;
    switch (mode) {
        case Layer::kRound:
            return convertValueRange<ops::Round>;
        case Layer::kFloor:
            return convertValueRange<ops::Floor>;
        case Layer::kCeil:
            return convertValueRange<ops::Ceil>;
        case Layer::kReciprocal:
            return convertValueRange<ops::Reciprocal>;
        // The C library's logf: the vector log's absolute error near 1 (about 1e-6)
        // would turn log(1) into a non-zero value.
        case Layer::kLog:
            return convertValueRange<ops::Log>;
        case Layer::kAbs: {
            // Integer tensors keep integer semantics (wrap at the type's minimum).
            const ConvertValueRange integer = integerTypeRange<ops::IntegerAbs>(source);
            return integer != nullptr ? integer : convertValueRange<ops::Abs>;
        }
        case Layer::kNeg: {
            const ConvertValueRange integer = integerTypeRange<ops::IntegerNeg>(source);
            return integer != nullptr ? integer : convertValueRange<ops::Neg>;
        }
        case Layer::kSign:
            return convertValueRange<ops::Sign>;
        case Layer::kTan:
            return convertValueRange<ops::Tan>;
        case Layer::kCosh:
            return convertValueRange<ops::Cosh>;
        case Layer::kSinh:
            return convertValueRange<ops::Sinh>;
        case Layer::kAcos:
            return convertValueRange<ops::Acos>;
        case Layer::kAsin:
            return convertValueRange<ops::Asin>;
        case Layer::kAtan:
            return convertValueRange<ops::Atan>;
        case Layer::kAcosh:
            return convertValueRange<ops::Acosh>;
        case Layer::kAsinh:
            return convertValueRange<ops::Asinh>;
        case Layer::kAtanh:
            return convertValueRange<ops::Atanh>;
        case Layer::kNot:
            return convertValueRange<ops::Not>;
        case Layer::kIsInf:
            switch (infinities & (Layer::kDetectPositive | Layer::kDetectNegative)) {
                case Layer::kDetectPositive | Layer::kDetectNegative:
                    return convertValueRange<ops::IsInf>;
                case Layer::kDetectPositive:
                    return convertValueRange<ops::IsPositiveInf>;
                case Layer::kDetectNegative:
                    return convertValueRange<ops::IsNegativeInf>;
                default:
                    return convertValueRange<ops::Zero>;
            }
        case Layer::kIsNaN:
            return convertValueRange<ops::IsNaN>;
        case Layer::kCast:
        case Layer::kCastLike:
            if (target == util::kDatatypeBfloat16) return convertValueRange<ops::RoundToBfloat16>;
            return castRange(source, target);
        // checkBlobs admits the integer types only.
        case Layer::kBitwiseNot:
            return integerTypeRange<ops::BitwiseNot>(source);
        default:
            return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Builder

// The highest element type code of the model format's tensor types.
constexpr int32_t kLastElementTypeCode = 25;

ConvertValueLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType,
                                            int32_t opset) {
    parseCommonNode(*this, kFormatOnnx, node);
    const ModeRow* row = findByOpType(opType);
    if (row == nullptr) throw NodraInvalidLayer("Unexpected op_name");
    checkOpsetWindow(opset, row->minOpset);
    mode_ = row->mode;
    if (mode_ == kCast) {
        bool given = false;
        node.forEachAttribute([this, &given](IPTree& attribute, const std::string& name) {
            if (name != "to") return;
            targetDatatype_ = attribute.getInt("i", 0);
            given = true;
        });
        // A target that is no element type code at all can never run: refused while
        // the model opens. Codes of types the layer does not convert to fail at the run,
        // as the other layers' unserved types do.
        if (given && (targetDatatype_ < 1 || targetDatatype_ > kLastElementTypeCode)) {
            throw NodraInvalidLayer(
                getName(), opType,
                concatMessage("Cast to names no element type (", targetDatatype_, ")."));
        }
    }
    if (mode_ == kIsInf) {
        node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
            uint32_t flag = 0;
            if (name == "detect_positive") flag = kDetectPositive;
            if (name == "detect_negative") flag = kDetectNegative;
            if (flag == 0) return;
            if (attribute.getInt64("i", 1) != 0) {
                infinities_ |= flag;
            } else {
                infinities_ &= ~flag;
            }
        });
    }
    // The other attributes (Cast's and CastLike's saturate) are not read.
}

std::shared_ptr<LayerBase> ConvertValueLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ConvertValueLayer>(mode_, targetDatatype_, infinities_);
    initLayer(*layer, instance);
    return layer;
}

// ---------------------------------------------------------------------------------
// Layer

ConvertValueLayer::ConvertValueLayer(int32_t mode, int32_t targetDatatype, uint32_t infinities)
    : mode_(mode), targetDatatype_(targetDatatype), infinities_(infinities) {
    setBlobCounts(mode == kCastLike ? 2 : 1, 1);
}

ConvertValueLayer::~ConvertValueLayer() = default;

bool ConvertValueLayer::handlesOnnxOp(const std::string& opType) {
    return findByOpType(opType) != nullptr;
}

int32_t ConvertValueLayer::toDnnEltwiseOp(int32_t mode) {
    switch (mode) {
    case kExp: return dnn::kDnnEltwiseExp;
    case kLog: return dnn::kDnnEltwiseLog;
    case kSqrt: return dnn::kDnnEltwiseSqrt;
    case kCos: return dnn::kDnnEltwiseCos;
    case kSin: return dnn::kDnnEltwiseSin;
    case kAbs: return dnn::kDnnEltwiseAbs;
    case kNeg: return dnn::kDnnEltwiseNeg;
    case kReciprocal:
        return dnn::kDnnEltwiseReciprocal;
    default: throw NodraInternalLogicError("Unexpected operation.");
    }
}

std::string ConvertValueLayer::getTypeName() {
    const ModeRow* row = findByMode(mode_);
    if (row == nullptr) throw NodraInvalidLayer(concatMessage("Unexpected mode=", mode_));
    return row->typeName;
}

void ConvertValueLayer::checkBlobs() {
    const size_t expectedInputs = mode_ == kCastLike ? 2 : 1;
    const size_t presentInputs = getPresentInputs().size();
    size_t presentOutputs = 0;
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (output) ++presentOutputs;
    }
    // Every slot must be connected; a list of the right length with an empty slot
    // reports its connected blobs.
    const bool countsFit = inputs_.size() == expectedInputs && presentInputs == expectedInputs &&
                           outputs_.size() == 1 && presentOutputs == 1;
    if (!countsFit) {
        const size_t inputCount =
            inputs_.size() != expectedInputs ? inputs_.size() : presentInputs;
        const size_t outputCount = outputs_.size() != 1 ? outputs_.size() : presentOutputs;
        const std::string message =
            mode_ == kCastLike
                ? concatMessage("Expected ", 2, " input and ", 1, "output blobs, but ", inputCount,
                                " input and ", outputCount, " output blobs specified.")
                : concatMessage("Expected 1 input and 1 output blobs, but ", inputCount,
                                " input and ", outputCount, " output blobs specified.");
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    }

    if (mode_ != kIdentity) {
        for (const std::shared_ptr<Blob>& input : inputs_) {
            if (input && input->isSequence()) {
                throw NodraInvalidLayer(name_, getDisplayType(),
                                        "input blob type should not be Sequence");
            }
        }
    }

    const std::shared_ptr<Blob>& input = inputs_[0];
    if (input->isSequence()) return;
    const int32_t type = input->getDatatype();
    const ModeRow* row = findByMode(mode_);
    const InputCheck check = row != nullptr ? row->check : kAnyType;
    if (check == kFloating && !input->isFloatingPoint()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage(
                "Unexpected input[", 0,
                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                util::datatypeName(type), " ."));
    }
    if (check == kBool && type != util::kDatatypeBool) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Unexpected input[", 0, "] datatype. Expected is ",
                                              "bool", " but actual is ", util::datatypeName(type),
                                              " ."));
    }
    // BitwiseNot has an element operation for the eight integer types only.
    if (check == kInteger && !isIntegerType(type)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 0,
                          "] datatype. Expected is "
                          "uint8|int8|uint16|int16|int32|int64|uint32|uint64, but actual is ",
                          util::datatypeName(type), " ."));
    }
}

OutputShapeInfoList ConvertValueLayer::inferOutputShapes() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    if (!input) return {OutputShapeInfo()};
    if (input->isSequence()) return {OutputShapeInfo(input->getSequenceShapes())};
    return {OutputShapeInfo(input->getShape())};
}

DatatypeList ConvertValueLayer::inferOutputDatatypes() {
    if (mode_ == kIsInf || mode_ == kIsNaN) return makeDatatypeList({util::kDatatypeBool});
    if (mode_ == kCast) return makeDatatypeList({targetDatatype_});
    const size_t index = mode_ == kCastLike ? 1 : 0;
    std::shared_ptr<Blob> input = getBlobAt(inputs_, index);
    return makeDatatypeList({input ? input->getDatatype() : util::kDatatypeUndefined});
}

bool ConvertValueLayer::prepareCpu() {
    if (mode_ == kCastLike) targetDatatype_ = lockBlob(inputs_, 1)->getDatatype();
    return true;
}

bool ConvertValueLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    if (!input || input->isUnsettled()) return false;
    // Identity shows any sequence, an empty one included, through computeCpu.
    if (input->isSequence()) return false;
    if (!input->getShape().isEmpty()) return false;
    lockFirstBlob(outputs_)->clearShape(input->getShape());
    return true;
}

bool isGenericCast(ConvertValueLayer& layer, const Blob& input) {
    const int32_t mode = layer.getMode();
    if (mode != ConvertValueLayer::kCast && mode != ConvertValueLayer::kCastLike) return false;
    const int32_t source = input.getDatatype();
    const int32_t target = layer.getTargetDatatype();
    return source != target && util::isComputeDataType(source) &&
           util::isComputeDataType(target);
}

void ConvertValueLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<Blob> output = lockFirstBlob(outputs_);

    if (mode_ == kIdentity) {
        output->aliasBlob(*input);
        return;
    }

    // A cast to float16 from another type rounds every value to half precision,
    // also where the host stores float16 data as float32.
    const bool toHalf = isCastMode() && targetDatatype_ == util::kDatatypeFloat16 &&
                        input->getDatatype() != util::kDatatypeFloat16;
    // A cast to bfloat16 rounds every value to bfloat16 precision; the host keeps
    // bfloat16 data as float32, so the rounded values stay floats.
    const bool toBfloat16 = isCastMode() && targetDatatype_ == util::kDatatypeBfloat16 &&
                            input->getDatatype() != util::kDatatypeBfloat16;
    const bool generic = isGenericCast(*this, *input);
    if (isCastMode()) {
        const bool floatTarget = targetDatatype_ == util::kDatatypeFloat32 ||
                                 targetDatatype_ == util::kDatatypeFloat16;
        if ((floatTarget && input->hasDnnData()) ||
            (!generic && !toHalf && !toBfloat16 && isFloatTarget(targetDatatype_))) {
            output->aliasBlob(*input);
            return;
        }
    }

    // Past Identity the input is no sequence (checkBlobs): the output has its shape.
    const Shape& outputShape = input->getShape();
    if (input->getShape().isEmpty()) {
        output->clearShape(outputShape);
        return;
    }

    if (generic || toHalf) {
        const int32_t sourceType = util::isComputeDataType(input->getDatatype())
                                       ? input->getDatatype()
                                       : util::kDatatypeFloat32;
        std::shared_ptr<core::ConstTensor> in = input->getTensorForRead(sourceType);
        std::shared_ptr<core::Tensor> out = output->getTensorForWrite(targetDatatype_);
        const uint64_t inCount = in->getShape().elementCount();
        const uint64_t outCount = out->getShape().elementCount();
        util::convertDataType(out->getMutableData(),
                              outCount * util::datatypeByteSize(targetDatatype_), targetDatatype_,
                              in->getData(), inCount * util::datatypeByteSize(sourceType),
                              sourceType, lockThreadPool(out->getOwner()));
        return;
    }

    dispatchCpu(*input, *output, outputShape);
}

void ConvertValueLayer::dispatchCpu(Blob& input, Blob& output, const Shape& outputShape) {
    // Refuse an unserved cast target before any storage changes.
    if (isCastMode() && !isIntegerOrBoolTarget(targetDatatype_) &&
        targetDatatype_ != util::kDatatypeBfloat16) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Unsupported cast datatype(", targetDatatype_, ")"));
    }

    std::shared_ptr<core::ConstTensor> in = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> out = output.getTensorForWrite(util::kDatatypeFloat32);

    switch (mode_) {
    case kExp: tensor_op::exp(*out, *in); return;
    case kSqrt: tensor_op::sqrt(*out, *in); return;
    case kCos: tensor_op::cos(*out, *in); return;
    case kSin: tensor_op::sin(*out, *in); return;
    default: break;
    }

    const int32_t sourceType = input.getDatatype();
    const ConvertValueRange range =
        convertValueRangeOf(mode_, sourceType, targetDatatype_, infinities_);
    if (range == nullptr) {
        if (mode_ == kBitwiseNot || isCastMode()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Unsupported datatype(", sourceType, ")"));
        }
        throw NodraInvalidLayer(name_, getDisplayType(), concatMessage("Unexpected mode=", mode_));
    }
    runConvertValueRange(range, out->getMutableDataAs<float>(), in->getDataAs<float>(), outputShape,
                         in->getShape(), out->getOwner());
}

bool ConvertValueLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const dnn::DnnShapeDescriptor inputDims = input->getSettledDims();
    const dnn::DnnShapeDescriptor outputDims = Blob::dimsOf(inferOutputShapes().front().shape);
    // Constant inputs (model constants and folded values) are computed on the CPU.
    // Blob::hasStaticData is not the test: it also holds for every input computed
    // on the CPU in this run, a graph input included, which would keep the layer off
    // the module for good.
    if (input->isConstant() && !input->hasDnnData()) return false;

    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    if (isCastMode()) {
        // CastLike's target is input 1's type, known before the CPU side is prepared.
        int32_t target = targetDatatype_;
        if (mode_ == kCastLike) {
            std::shared_ptr<Blob> like = getBlobAt(inputs_, 1);
            if (like) target = like->getDatatype();
        }
        // A float source cast to float is a copy on the module (the expanded
        // normalizations cast their float inputs so); other floating targets stay on
        // the CPU.
        const int32_t source = input->getDatatype();
        const bool floatCopy =
            target == util::kDatatypeFloat32 &&
            (source == util::kDatatypeFloat32 || source == util::kDatatypeFloat16 ||
             source == util::kDatatypeFloat64 || source == util::kDatatypeBfloat16);
        if (!floatCopy && !isIntegerOrBoolTarget(target)) return false;
        if (!floatCopy && !isCastExactOnModule(source, target)) return false;
        return module->isCastSupported(&outputDims, &inputDims, target);
    }
    switch (mode_) {
    case kExp:
    case kLog:
    case kSqrt:
    case kAbs:
    case kNeg:
    case kCos:
    case kSin:
    case kReciprocal:
        return module->isEltwiseSupported(&outputDims, 1, &inputDims, toDnnEltwiseOp(mode_));
    default:
        return false;
    }
}

void ConvertValueLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<Blob> output = lockFirstBlob(outputs_);
    dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    dnn::DnnMemoryRef inputMemory = input->getDnnMemoryForRead();
    prepareDnnHandle(outputMemory, inputMemory);

    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    if (isCastMode()) {
        module->runCast(getDnnHandle());
    } else {
        module->runEltwise(getDnnHandle());
    }
}

void ConvertValueLayer::prepareDnnHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    if (isCastMode()) {
        if (module->updateCastHandle(getDnnHandle(), output, input)) return;
        // CastLike: the target as prepared, or input 1's type when the layer went
        // straight to the accelerator.
        if (mode_ == kCastLike) targetDatatype_ = lockBlob(inputs_, 1)->getDatatype();
        setDnnHandle(module->createCastHandle(output, input, targetDatatype_));
    } else {
        if (module->updateEltwiseHandle(getDnnHandle(), output, 1, &input)) return;
        setDnnHandle(module->createEltwiseHandle(output, 1, &input, toDnnEltwiseOp(mode_)));
    }
    // A module that has no handle for the operation leaves the layer to the CPU.
    if (getDnnHandle().expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "cannot create operator handle.");
    }
}

}  // namespace nodra::core
