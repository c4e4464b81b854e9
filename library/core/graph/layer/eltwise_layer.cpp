/*
 * Turns ONNX and Caffe element-wise nodes into layers whose mode number steers validation, type
 * inference and the choice of kernel. A builder settles the mode and any weights, and build()
 * hands both to the layer. canInferOutputShape has to run before inferOutputShapes, isDnnSupported
 * and skipCompute, because they read the shapes it caches. prepareCpu may still change the mode,
 * so it belongs before the computation. On the CPU, computeCpu sends arithmetic to computeNary and
 * the other modes to the broadcast loops; on the accelerator, computeDnn refreshes or creates an
 * operator handle and throws NodraUnsupportedDnnLayer when the work has to go to the CPU.
 */
#include "core/graph/layer/eltwise_layer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/eltwise_broadcast.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace eb = tensor_op::eltwise_broadcast;

namespace {

// Mode of an op type; BitShift takes its mode from "direction".
constexpr int32_t kModeFromDirection = -1;

// One row of the op table: the ONNX name, the mode it selects and the lowest opset accepted for
// it.
struct OnnxEltwiseOp {
    const char* name;
    // An EltwiseMode value, or kModeFromDirection, which must not reach the layer because it is no
    // valid mode.
    int32_t mode;
    int32_t firstOpset;
};

// Several names may share a mode: Sum and Add both give kEltwiseAdd, so after parsing the layer
// can't tell them apart and reports "Add" for either. Fmod has no row, since it is reached from
// Mod through an attribute or through prepareCpu.
constexpr OnnxEltwiseOp kOnnxEltwiseOps[] = {
    {"Sum", kEltwiseAdd, 6},
    {"Add", kEltwiseAdd, 7},
    {"Sub", kEltwiseSub, 7},
    {"Mul", kEltwiseMul, 7},
    {"Div", kEltwiseDiv, 7},
    {"Max", kEltwiseMax, 6},
    {"Min", kEltwiseMin, 6},
    {"Equal", kEltwiseEqual, 7},
    {"Less", kEltwiseLess, 7},
    {"Greater", kEltwiseGreater, 7},
    {"And", kEltwiseAnd, 7},
    {"Or", kEltwiseOr, 7},
    {"Xor", kEltwiseXor, 7},
    {"Pow", kEltwisePow, 7},
    {"Mod", kEltwiseMod, 10},
    {"BitShift", kModeFromDirection, 11},
    {"GreaterOrEqual", kEltwiseGreaterOrEqual, 12},
    {"LessOrEqual", kEltwiseLessOrEqual, 12},
    {"Mean", kEltwiseMean, 8},
    {"BitwiseAnd", kEltwiseBitwiseAnd, 18},
    {"BitwiseOr", kEltwiseBitwiseOr, 18},
    {"BitwiseXor", kEltwiseBitwiseXor, 18},
};

// Linear search over the constant table. The returned pointer stays valid for the whole program
// run, and null means that the name is not an element-wise op.
const OnnxEltwiseOp* findOnnxEltwiseOp(const std::string& opType) {
    for (const OnnxEltwiseOp& op : kOnnxEltwiseOps) {
        if (opType == op.name) return &op;
    }
    return nullptr;
}

// Indexed directly by mode, so the order must follow EltwiseMode and a new mode needs an entry at
// its own position. Mod and Fmod (13 and 14) share "Mod", and the two shifts (15 and 16) share
// "BitShift".
const char* const kTypeNames[] = {
    "Mul",      "Add",      "Max",      "Div",            "Sub",         "Min",
    "Equal",    "Less",     "Greater",  "And",            "Or",          "Xor",
    "Pow",      "Mod",      "Mod",      "BitShift",       "BitShift",    "GreaterOrEqual",
    "LessOrEqual", "Mean",  "BitwiseAnd", "BitwiseOr",    "BitwiseXor",
};

// These modes can be folded pairwise over any number of inputs. Mean belongs here because it is a
// sum that is scaled once at the end.
bool isNaryMode(int32_t mode) {
    return mode == kEltwiseMul || mode == kEltwiseAdd || mode == kEltwiseMax ||
           mode == kEltwiseMin || mode == kEltwiseMean;
}

bool isCompareMode(int32_t mode) {
    return mode == kEltwiseEqual || mode == kEltwiseLess || mode == kEltwiseGreater ||
           mode == kEltwiseGreaterOrEqual || mode == kEltwiseLessOrEqual;
}

// The modes whose operands are integer bit patterns.
bool isIntegerOnlyMode(int32_t mode) {
    return mode == kEltwiseBitShiftLeft || mode == kEltwiseBitShiftRight ||
           mode == kEltwiseBitwiseAnd || mode == kEltwiseBitwiseOr ||
           mode == kEltwiseBitwiseXor;
}

// The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is above
// 22. A mode added after BitwiseXor has to move this bound.
bool isKnownMode(int32_t mode) { return static_cast<uint32_t>(mode) <= kEltwiseBitwiseXor; }

bool isCpuOnlyMode(int32_t mode) {
    // The range test must come first, because shifting a 32-bit value by a negative count or by 32
    // or more is undefined. For Mod (13) the shifted mask ends in a 1 bit, so the mode is CPU
    // only; for Pow (12) it ends in 0.
    return isKnownMode(mode) && ((kEltwiseCpuOnlyModes >> mode) & 1u) != 0;
}

// Also true for an empty list, where the caller's clear() then changes nothing.
bool isUnitWeights(const std::vector<float>& coefficients) {
    return std::all_of(coefficients.begin(), coefficients.end(),
                       [](float c) { return c == 1.0f; });
}

}  // namespace

bool isEltwiseOpName(const std::string& opType) { return findOnnxEltwiseOp(opType) != nullptr; }

// The accelerator's codes are not the layer's modes: 14, 15 and 16 mean Less, Greater and Equal
// there but Fmod and the two shifts here. Passing a mode on untranslated would therefore select a
// different operation. The modes that throw are exactly those in kEltwiseCpuOnlyModes, plus values
// outside the enum, so isDnnSupported filters them out before it calls this.
int32_t toAcceleratorEltwiseOp(int32_t mode) {
    switch (mode) {
        case kEltwiseMul:
        case kEltwiseAdd:
        case kEltwiseMax:
        case kEltwiseDiv:
        case kEltwiseSub:
        case kEltwiseMin:
        case kEltwisePow:
        case kEltwiseGreaterOrEqual:
        case kEltwiseLessOrEqual:
            return mode;
        case kEltwiseEqual:
            return 16;
        case kEltwiseLess:
            return 14;
        case kEltwiseGreater:
            return 15;
        default:
            throw NodraInternalLogicError("Unexpected operation.");
    }
}

// ---- builders

std::shared_ptr<LayerBase> EltwiseLayer::EltwiseBuilderBase::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<EltwiseLayer>(mode);
    // The weights are copied, so the builder keeps its own list and can build again.
    layer->setCoefficients(coefficients);
    initLayer(*layer, instance);
    return layer;
}

EltwiseLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opset) {
    parseCommonNode(*this, kFormatOnnx, node);
    const OnnxEltwiseOp* op = findOnnxEltwiseOp(opType);
    if (op == nullptr) throw NodraLayerInitializeFailed("Unexpected operation.");
    checkOpsetWindow(opset, op->firstOpset);
    // For BitShift the mode stays at the builder's default, Add, until a direction is read. The
    // directionSeen check after the loop keeps such a node from turning into an addition.
    if (op->mode != kModeFromDirection) mode = op->mode;

    bool directionSeen = false;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        // "fmod" belongs to Mod and "direction" to BitShift; on other ops they are
        // ignored like every other attribute ("broadcast", "axis" of old opsets).
        if (name == "fmod" && op->mode == kEltwiseMod) {
            // A missing or zero value keeps Mod. The two differ in sign for negative operands: in
            // ONNX, -7 mod 3 is 2, while with fmod set it is -1.
            if (attribute.getInt("i", 0) != 0) mode = kEltwiseFmod;
        } else if (name == "direction" && op->mode == kModeFromDirection) {
            const std::string direction = attribute.getString("s", "");
            if (direction == "RIGHT") {
                mode = kEltwiseBitShiftRight;
            } else if (direction == "LEFT") {
                mode = kEltwiseBitShiftLeft;
            } else {
                throw NodraLayerInitializeFailed("Unknown direction");
            }
            directionSeen = true;
        }
    });
    // A BitShift without a direction is no operation at all.
    if (op->mode == kModeFromDirection && !directionSeen) {
        throw NodraLayerInitializeFailed("Unknown direction");
    }
}

EltwiseLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "eltwise_param");
    // Without the parameter block the builder's defaults stand: Add with no weights, the same
    // result as an explicit SUM.
    if (layer.count("eltwise_param") == 0) return;
    IPTree& param = layer.getChild("eltwise_param");
    IPTree::checkKeywords(param, {"operation", "coeff"});
    const std::string operation = param.getString("operation", "SUM");
    if (operation == "PROD") {
        mode = kEltwiseMul;
    } else if (operation == "SUM") {
        mode = kEltwiseAdd;
    } else if (operation == "MAX") {
        mode = kEltwiseMax;
    } else {
        throw NodraLayerInitializeFailed("Unexpected operation.");
    }
    coefficients = param.getFloatList("coeff");
    // Tested before unit weights are dropped, so PROD or MAX with any "coeff" is refused, even
    // when all the weights are 1. Dropping unit weights matters later: a non-empty list keeps the
    // layer off the accelerator and sends it through computeWeightedSum.
    if (!coefficients.empty() && mode != kEltwiseAdd) {
        throw NodraLayerInitializeFailed("Eltwise layer only takes coefficients for summation.");
    }
    // Weights of 1 are the plain sum.
    if (isUnitWeights(coefficients)) coefficients.clear();
}

// ---- layer

EltwiseLayer::EltwiseLayer(int32_t mode) : mode_(mode) {}

EltwiseLayer::~EltwiseLayer() = default;

// Compares each present input's shape with the one seen last time and broadcasts again only on a
// difference in count or shape. It answers true in every case; a sequence input leaves the cache
// untouched.
bool EltwiseLayer::canInferOutputShape() {
    const BlobList inputs = getPresentInputs();
    // Sequences have no shape; checkBlobs refuses them.
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (input->isSequence()) return true;
    }
    // The test for a non-empty output cache is needed as well: if broadcastAll throws for
    // incompatible shapes, the input shapes are already stored but no output is, and the next call
    // must not take that for a hit.
    if (cachedInputShapes_.size() == inputs.size() && !cachedOutputShapes_.empty()) {
        bool same = true;
        for (size_t i = 0; i < inputs.size() && same; ++i) {
            same = inputs[i]->getShape() == cachedInputShapes_[i];
        }
        if (same) return true;
    }
    cachedInputShapes_.clear();
    cachedOutputShapes_.clear();
    for (const std::shared_ptr<Blob>& input : inputs) {
        cachedInputShapes_.push_back(input->getShape());
    }
    cachedOutputShapes_ = {OutputShapeInfo(Shape::broadcastAll(cachedInputShapes_))};
    return true;
}

void EltwiseLayer::checkBlobs() {
    const BlobList inputs = getPresentInputs();
    // Always throws, so the code after each call may rely on the condition that was tested.
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    // Every Caffe layer takes this branch whatever its mode, and leaves it before the datatype
    // checks. ONNX layers with a foldable mode go on to those checks with at least one input,
    // which makes the access to inputs[0] below valid.
    if (onnx_ != kFormatOnnx || isNaryMode(mode_)) {
        // ONNX Sum, Mean, Max, Min (and Mul, which fusion makes) of one input are that
        // input.
        if (onnx_ == kFormatOnnx && inputs.empty()) fail("Expected 1 or more input blobs.");
        if (onnx_ != kFormatOnnx && inputs.size() < 2) fail("Expected 2 or more input blobs.");
        if (onnx_ != kFormatOnnx) {
            if (!coefficients_.empty() && coefficients_.size() != inputs.size()) {
                fail(concatMessage("Expected ", inputs.size(), " coefficients, but ",
                                   coefficients_.size(), " coefficients specified."));
            }
            return;
        }
    } else if (inputs.size() != 2) {
        fail(concatMessage("Expected ", 2, " input blobs, but ", inputs.size(),
                           " blobs specified."));
    }
    const int32_t type0 = inputs[0]->getDatatype();
    auto typeMismatch = [&](size_t index, const std::string& expected, int32_t actual) {
        fail(concatMessage("Unexpected input[", index, "] datatype. Expected is ", expected,
                           " but actual is ", util::datatypeName(actual), " ."));
    };
    // Only input 0 is tested against the required type here. The loop at the end forces every
    // other input to the same type, so together they cover all operands.
    if ((mode_ == kEltwiseAnd || mode_ == kEltwiseOr || mode_ == kEltwiseXor) &&
        type0 != util::kDatatypeBool) {
        typeMismatch(0, util::datatypeName(util::kDatatypeBool), type0);
    }
    // Shifts and bitwise operations are defined on integer bit patterns only.
    if (isIntegerOnlyMode(mode_) && !inputs[0]->isInteger()) {
        typeMismatch(0, "integer", type0);
    }
    for (size_t i = 1; i < inputs.size(); ++i) {
        if (inputs[i]->getDatatype() != type0) {
            typeMismatch(i, util::datatypeName(type0), inputs[i]->getDatatype());
        }
    }
}

// Returns what canInferOutputShape stored; the list is empty if that has not run.
OutputShapeInfoList EltwiseLayer::inferOutputShapes() { return cachedOutputShapes_; }

DatatypeList EltwiseLayer::inferOutputDatatypes() {
    // Comparisons yield bool whatever they compare, so this comes before the look at input 0. An
    // absent input 0 gives float32.
    if (isCompareMode(mode_)) return {util::kDatatypeBool};
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    return {input ? input->getDatatype() : util::kDatatypeFloat32};
}

std::string EltwiseLayer::getTypeName() {
    // Guards the table access below against a mode outside 0 to 22.
    if (!isKnownMode(mode_)) {
        throw NodraInvalidLayer(concatMessage("Unexpected mode=", mode_));
    }
    return kTypeNames[mode_];
}

// The change to Fmod is permanent for this layer and harmless to repeat. The type name stays
// "Mod", and computeCpu looks at input 0's type again for Fmod, so the integer variant remains
// reachable.
bool EltwiseLayer::prepareCpu() {
    if (mode_ == kEltwiseMod) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
        if (input && input->isFloatingPoint()) mode_ = kEltwiseFmod;
    }
    return true;
}

// Answers false for whatever has to run on the CPU, testing the layer's own limits before it asks
// the module. Excluding CPU-only modes first is what keeps toAcceleratorEltwiseOp from throwing at
// the end.
bool EltwiseLayer::isDnnSupported() {
    if (!isKnownMode(mode_) || isCpuOnlyMode(mode_)) return false;
    // Weighted sums are computed on the CPU only.
    if (!coefficients_.empty()) return false;
    const BlobList inputs = getPresentInputs();
    // A single input is a plain copy, which computeNary does.
    if (inputs.size() < 2 || cachedOutputShapes_.empty()) return false;
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type0 = inputs[0]->getDatatype();
    // Half precision represents consecutive integers only up to 2048, so int32 and int64 operands
    // are kept off an accelerator running in that mode. If the instance is already gone, this test
    // is skipped.
    if (instance && instance->isAcceleratorFp16() &&
        (type0 == util::kDatatypeInt32 || type0 == util::kDatatypeInt64)) {
        return false;
    }
    const Shape& output = cachedOutputShapes_[0].shape;
    const uint64_t outer = output.countTo(-3);
    std::vector<dnn::DnnShapeDescriptor> records;
    for (const std::shared_ptr<Blob>& input : inputs) {
        const uint64_t own = input->getShape().countTo(-3);
        // An input's outer count must be 1 or equal the output's. With 6 in the output, inputs
        // with 6 and 1 are accepted, while an input with 2 is refused even though it may
        // broadcast.
        if (own != 1 && own != outer) return false;
        records.push_back(input->getSettledDims());
    }
    // Integer quotients need the IntegerDiv loop that computeNary uses on the CPU.
    if (mode_ == kEltwiseDiv && inputs[0]->isInteger()) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const dnn::DnnShapeDescriptor outputRecord = Blob::dimsOf(output);
    return module->isEltwiseSupported(&outputRecord, static_cast<uint32_t>(records.size()),
                                      records.data(), toAcceleratorEltwiseOp(mode_));
}

void EltwiseLayer::releaseDnn() {
    DNNLayerBase::releaseDnn();
    // The memory references kept from the handle's creation go together with the handle.
    handleInputs_.clear();
}

// Decides from the inputs' present shapes but builds the result from the cached ones, so the cache
// has to match the current inputs. Absent optional inputs are null in inputs_ and are passed over.
bool EltwiseLayer::skipCompute() {
    // Runs for every layer on every run: the inputs are read in place, not collected.
    const bool anyEmpty = std::any_of(inputs_.begin(), inputs_.end(), [](const auto& input) {
        return input && input->getShape().isEmpty();
    });
    if (!anyEmpty) return false;
    Shape shape = Shape::broadcastAll(cachedInputShapes_);
    // A rank-0 input without data broadcasts to the other shape; the output is still
    // empty.
    if (!shape.isEmpty()) shape = Shape::makeEmpty();
    lockFirstBlob(outputs_)->clearShape(shape);
    return true;
}

void EltwiseLayer::computeDnn() {
    const BlobList inputs = getPresentInputs();
    // One input on the accelerator is enough to run there. If all of them are in CPU memory, the
    // exception hands the layer to the CPU.
    const bool onDevice = std::any_of(inputs.begin(), inputs.end(), [](const auto& input) {
        return input->hasDnnData() || input->isDnnReplica();
    });
    if (!onDevice) {
        throw NodraUnsupportedDnnLayer(
            "Eltwise", "Force execution on cpu due to all input blob is cpu memory.");
    }
    for (const std::shared_ptr<Blob>& input : inputs) {
        // Constants are requested before the output's memory is. The returned reference is dropped
        // here, because the loop below collects the references of all inputs.
        if (input->isConstant()) input->getDnnMemoryForRead();
    }
    const dnn::DnnMemoryRef output = lockFirstBlob(outputs_)->getDnnMemoryForWrite();
    std::vector<dnn::DnnMemoryRef> memories;
    memories.reserve(inputs.size());
    for (const std::shared_ptr<Blob>& input : inputs) {
        // Input order must be kept, since Sub, Div, Pow and the ordering comparisons depend on
        // which operand comes first.
        memories.push_back(input->getDnnMemoryForRead());
    }
    prepareEltwiseHandle(output, memories);
    getDnnModule()->runEltwise(getDnnHandle());
}

// Tries to point the existing handle at the current memories and creates a new one only if the
// module reports that it could not. The operation code is passed only at creation, so a handle
// stays tied to the mode it was created with.
void EltwiseLayer::prepareEltwiseHandle(const dnn::DnnMemoryRef& output,
                                        const std::vector<dnn::DnnMemoryRef>& inputs) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    const auto count = static_cast<uint32_t>(inputs.size());
    if (module->updateEltwiseHandle(getDnnHandle(), output, count, inputs.data())) return;
    dnn::DnnHandleRef handle =
        module->createEltwiseHandle(output, count, inputs.data(), toAcceleratorEltwiseOp(mode_));
    setDnnHandle(handle);
    // A module that declines at creation leaves the layer to the CPU.
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer("Eltwise",
                                       "Force execution on cpu due to no operator handle.");
    }
    handleInputs_ = inputs;
}

// ---- CPU

void EltwiseLayer::computeCpu() {
    if (!isKnownMode(mode_)) throw NodraInternalLogicError("Unexpected operation.");
    // The first switch takes out the modes with tensor kernels, including Pow, Sub and Div, which
    // computeNary handles without folding. What remains has exactly two operands.
    switch (mode_) {
        case kEltwiseMul:
        case kEltwiseAdd:
        case kEltwiseMax:
        case kEltwiseDiv:
        case kEltwiseSub:
        case kEltwiseMin:
        case kEltwisePow:
        case kEltwiseMean:
            computeNary();
            return;
        default:
            break;
    }
    BlobList scratch;
    // scratch is declared beside the reference so that it lives as long as the list returned by
    // presentInputs is in use.
    const BlobList& inputs = presentInputs(scratch);
    Blob& input0 = *inputs.at(0);
    Blob& input1 = *inputs.at(1);
    const int32_t type = input0.getDatatype();
    eb::Operation op;
    switch (mode_) {
        case kEltwiseEqual: op = eb::Operation::Equal; break;
        case kEltwiseLess: op = eb::Operation::Less; break;
        case kEltwiseGreater: op = eb::Operation::Greater; break;
        case kEltwiseAnd: op = eb::Operation::And; break;
        case kEltwiseOr: op = eb::Operation::Or; break;
        case kEltwiseXor: op = eb::Operation::Xor; break;
        case kEltwiseMod: op = eb::Operation::Mod; break;
        case kEltwiseFmod:
            // Integer operands get their own loop, although both kinds arrive as float values.
            op = input0.isFloatingPoint() ? eb::Operation::Fmod : eb::Operation::FmodInteger;
            break;
        case kEltwiseBitShiftLeft: op = eb::Operation::BitShiftLeft; break;
        case kEltwiseBitShiftRight: op = eb::Operation::BitShiftRight; break;
        case kEltwiseGreaterOrEqual: op = eb::Operation::GreaterOrEqual; break;
        case kEltwiseLessOrEqual: op = eb::Operation::LessOrEqual; break;
        case kEltwiseBitwiseAnd: op = eb::Operation::BitwiseAnd; break;
        case kEltwiseBitwiseOr: op = eb::Operation::BitwiseOr; break;
        case kEltwiseBitwiseXor: op = eb::Operation::BitwiseXor; break;
        default: throw NodraInternalLogicError("Unexpected operation.");
    }
    auto first = input0.getTensorForRead(util::kDatatypeFloat32);
    auto second = input1.getTensorForRead(util::kDatatypeFloat32);
    auto result = lockFirstBlob(outputs_)->getTensorForWrite(util::kDatatypeFloat32);
    // The pointers are all float32 and no longer tell what the values stand for, so input 0's own
    // type is passed along with the operation.
    eb::dispatch(op, type, result->getMutableDataAs<float>(), first->getDataAs<float>(),
                 second->getDataAs<float>(), result->getShape(), first->getShape(),
                 second->getShape(), true, result->getOwner());
}

// Combines the first two inputs into the output, then folds the others into it one at a time. All
// tensors are read and written in one type, d, so that the kernels never see mixed operands.
void EltwiseLayer::computeNary() {
    BlobList scratch;
    const BlobList& inputs = presentInputs(scratch);
    Blob& output = *lockFirstBlob(outputs_);
    const int32_t type = inputs.at(0)->getDatatype();
    const int32_t compute = util::selectComputeDataType(type);
    const bool supported = tensor_op::eltwise::isSupported(compute, kernelContext());
    const bool integerDiv = mode_ == kEltwiseDiv && output.isInteger();
    // Falls back to float32 when the kernels don't support the preferred type. Integer division is
    // always float32, because its loop takes float pointers.
    const int32_t d = supported && !integerDiv ? compute : util::kDatatypeFloat32;

    // Has to come before the general path, which would ignore the weights.
    if (mode_ == kEltwiseAdd && !coefficients_.empty()) {
        computeWeightedSum();
        return;
    }

    auto first = inputs.at(0)->getTensorForRead(d);
    // Has to come before the access to input 1. It serves every foldable mode, because the sum,
    // product, maximum, minimum or mean of one value is that value.
    if (inputs.size() == 1) {
        auto result = output.getTensorForWrite(d);
        tensor_op::copy(*result, *first);
        return;
    }
    auto second = inputs.at(1)->getTensorForRead(d);
    auto result = output.getTensorForWrite(d);
    auto apply = [this](core::Tensor& out, const core::ConstTensor& a,
                        const core::ConstTensor& b) {
        switch (mode_) {
            case kEltwiseMul: tensor_op::mul(out, a, b); break;
            case kEltwiseAdd:
            case kEltwiseMean: tensor_op::add(out, a, b); break;
            case kEltwiseMax: tensor_op::max(out, a, b); break;
            case kEltwiseSub: tensor_op::sub(out, a, b); break;
            case kEltwiseMin: tensor_op::min(out, a, b); break;
            case kEltwisePow: tensor_op::pow(out, a, b); break;
            case kEltwiseDiv: tensor_op::div(out, a, b); break;
            default: throw NodraInternalLogicError("Unexpected operation.");
        }
    };
    // Plain float division would leave fractions in an integer tensor: 7 / 2 would be stored as
    // 3.5.
    if (integerDiv) {
        eb::dispatch(eb::Operation::IntegerDiv, type, result->getMutableDataAs<float>(),
                     first->getDataAs<float>(), second->getDataAs<float>(), result->getShape(),
                     first->getShape(), second->getShape(), true, result->getOwner());
    } else {
        apply(*result, *first, *second);
    }
    if (isNaryMode(mode_)) {
        for (size_t k = 2; k < inputs.size(); ++k) {
            auto next = inputs[k]->getTensorForRead(d);
            // The result is both operand and destination. This works because it has the full
            // broadcast shape from the start: inputs of 2x1, 1x3 and 4x1x1 use a 4x2x3 result
            // already for the first pair, so the third input needs no larger tensor.
            apply(*result, *result, *next);
        }
    }
    if (mode_ == kEltwiseMean) {
        // Scaling waits until every input has been added. For 2, 4 and 9 the sum goes 6, then 15,
        // and 15 times 1/3 gives 5.
        tensor_op::mulScalar(*result, *result, 1.0f / static_cast<float>(inputs.size()));
    }
}

// Works in float32 throughout and relies on checkBlobs for at least two inputs and one coefficient
// per input, as neither is tested here. With weights 2, -1 and 0.5 on the values 3, 4 and 10 it
// computes 6 - 4 = 2, then 2 + 5 = 7.
void EltwiseLayer::computeWeightedSum() {
    BlobList scratch;
    const BlobList& inputs = presentInputs(scratch);
    auto result = lockFirstBlob(outputs_)->getTensorForWrite(util::kDatatypeFloat32);
    auto weighted = [&](size_t k) {
        auto input = inputs[k]->getTensorForRead(util::kDatatypeFloat32);
        // The product goes into a new tensor because the input may have other readers and must
        // keep its values.
        std::unique_ptr<core::Tensor> scaled = core::makeTensorLike(*input);
        tensor_op::mulScalar(*scaled, *input, coefficients_[k]);
        return scaled;
    };
    {
        // The enclosing block releases both scaled copies before the loop makes the next one, so
        // no more than two exist at a time however many inputs there are.
        auto first = weighted(0);
        auto second = weighted(1);
        tensor_op::add(*result, *first, *second);
    }
    for (size_t k = 2; k < inputs.size(); ++k) {
        auto next = weighted(k);
        tensor_op::add(*result, *result, *next);
    }
}

}  // namespace nodra::core
