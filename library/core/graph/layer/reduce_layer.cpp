#include "core/graph/layer/reduce_layer.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/reduce.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraInvalidState;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

struct OpName {
    const char* name;
    int32_t mode;
};

constexpr OpName kOpNames[] = {
    {"ReduceMin", ReduceLayer::kReduceMin},
    {"ReduceMax", ReduceLayer::kReduceMax},
    {"ReduceMean", ReduceLayer::kReduceMean},
    {"ReduceProd", ReduceLayer::kReduceProd},
    {"ReduceSum", ReduceLayer::kReduceSum},
    {"ReduceSumSquare", ReduceLayer::kReduceSumSquare},
    {"ReduceL1", ReduceLayer::kReduceL1},
    {"ReduceL2", ReduceLayer::kReduceL2},
    {"ArgMin", ReduceLayer::kArgMin},
    {"ArgMax", ReduceLayer::kArgMax},
    {"ReduceLogSum", ReduceLayer::kReduceLogSum},
    {"ReduceLogSumExp", ReduceLayer::kReduceLogSumExp},
};

// The axis mask is 32 bits wide.
constexpr uint32_t kReduceMaxRank = 32;

// Truncation toward zero, saturated to the int32 range; NaN gives 0.
int32_t truncateToInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The accelerator's bit for a single axis: 1, 2, 4, 8 for the innermost to the
// fourth-innermost axis, 0 for any other.
uint32_t accelAxisBit(int32_t axis, uint32_t rank) {
    const int64_t negative = axis >= 0 ? int64_t{axis} - rank : int64_t{axis};
    if (negative < -4 || negative > -1) return 0;
    return 1u << static_cast<uint32_t>(-negative - 1);
}

// The float32 results of a reduction whose output type is an integer type or bool,
// converted to the values that type holds (still as float32, the host's storage):
// truncation toward zero, saturation to the type's range, NaN 0, so the empty-set
// results -inf and +inf of ReduceMax and ReduceMin become the type's minimum and
// maximum. bool is the one-bit unsigned type: true only for a result above 0, so
// those two become false and true.
void holdAsOutputType(core::Tensor& values, int32_t datatype) {
    const bool isBool = datatype == util::kDatatypeBool;
    if (!isBool && !isIntegerType(datatype)) return;
    const auto count = static_cast<size_t>(values.getShape().elementCount());
    float* data = values.getMutableDataAs<float>();
    if (isBool) {
        for (size_t i = 0; i < count; ++i) data[i] = data[i] > 0.0f ? 1.0f : 0.0f;
        return;
    }
    std::vector<uint8_t> held(count * util::datatypeByteSize(datatype));
    fromFloats(data, count, datatype, held.data());
    toFloats(held.data(), datatype, count, data);
}

}  // namespace

int32_t ReduceLayer::modeOf(const std::string& opType) {
    for (const OpName& op : kOpNames) {
        if (opType == op.name) return op.mode;
    }
    return -1;
}

bool ReduceLayer::handlesOnnxOp(const std::string& opType) { return modeOf(opType) >= 0; }

ReduceLayer::ReduceLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                         int32_t opset, int32_t mode, bool keepdims,
                         const std::vector<int32_t>& axes, const std::string& opType,
                         bool selectLastIndex, bool noopWithEmptyAxes)
    : opset_(opset),
      opType_(opType),
      mode_(mode),
      keepdims_(keepdims),
      axes_(axes),
      selectLastIndex_(selectLastIndex),
      noopWithEmptyAxes_(noopWithEmptyAxes) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(1, 1);
    // ArgMin and ArgMax search along exactly one axis (0 unless given).
    if (isArg()) axes_.resize(1, 0);
}

ReduceLayer::~ReduceLayer() {
    try {
        releaseDnn();
    } catch (...) {
        // The module no longer knows the handle; nothing is held.
    }
}

bool ReduceLayer::takesAxesInput() const {
    if (mode_ == kReduceSum) return opset_ >= 13;
    return !isArg() && opset_ >= 18;
}

bool ReduceLayer::canInferOutputShape() {
    // Missing or sequence blobs are reported by checkBlobs, which runs next.
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) return true;
    }
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    if (!data) return true;

    if (takesAxesInput()) {
        std::shared_ptr<Blob> axesBlob = getBlobAt(inputs_, 1);
        if (!axesBlob) {
            axes_.clear();
        } else {
            const Shape& axesShape = axesBlob->getShape();
            if (!axesShape.isEmpty() && !axesBlob->hasStaticData()) return false;
            if (axesShape.isEmpty()) {
                axes_.clear();
            } else {
                // The last dimension counts the axes (a scalar has none: "Axis is out
                // of range.").
                const uint32_t n = axesShape.dim(-1);
                std::shared_ptr<core::ConstTensor> values =
                    axesBlob->getTensorForRead(util::kDatatypeFloat32);
                const float* v = values->getDataAs<float>();
                std::vector<int32_t> axes(n);
                for (uint32_t i = 0; i < n; ++i) axes[i] = truncateToInt32(v[i]);
                axes_ = std::move(axes);
            }
        }
    }

    const Shape& shape = data->getShape();
    const uint32_t rank = shape.rank();
    if (rank > kReduceMaxRank) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("input rank ", rank, " exceeds ", kReduceMaxRank, "."));
    }
    uint32_t mask = 0;
    if (axes_.empty()) {
        for (uint32_t bit = 0; bit < rank; ++bit) mask |= 1u << bit;
    } else {
        const int64_t r = rank;
        for (int32_t axis : axes_) {
            if (axis < -r || axis > r - 1) {
                throw NodraInvalidLayer(name_, getDisplayType(),
                                        concatMessage("axis ", axis, " is not in range(", -r,
                                                      "..", r - 1, ")."));
            }
            const int64_t a = axis < 0 ? axis + r : axis;
            mask |= 1u << static_cast<uint32_t>(r - 1 - a);
        }
    }
    axisMask_ = mask;
    return true;
}

void ReduceLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    const bool dataPresent = !inputs_.empty() && inputs_[0];
    const bool outputPresent = outputs_.size() == 1 && outputs_[0];
    if (takesAxesInput()) {
        if (inputs_.empty() || inputs_.size() > 2 || !dataPresent) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Expected ", 1, "-", 2, " input blobs, but ",
                                                  inputs_.size(), " blobs specified."));
        }
        if (!outputPresent) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Expected ", 1, " output blobs, but ",
                                                  outputs_.size(), " blobs specified."));
        }
        return;
    }
    if (inputs_.size() != 1 || !dataPresent || !outputPresent) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                          " input and ", outputs_.size(), " output blobs specified."));
    }
}

OutputShapeInfoList ReduceLayer::inferOutputShapes() {
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    if (isNoop()) return {shape};
    const uint32_t rank = shape.rank();
    // int32 dims: a size of 0 is a real size here.
    std::vector<int32_t> dims;
    for (uint32_t i = 0; i < rank; ++i) {
        const bool reduced = ((axisMask_ >> (rank - 1 - i)) & 1u) != 0;
        if (!reduced) {
            dims.push_back(static_cast<int32_t>(shape.dims()[i]));
        } else if (keepdims_) {
            dims.push_back(1);
        }
    }
    // No axis left: a scalar (also for a scalar input); an empty rank-0 input stays
    // empty.
    if (dims.empty()) {
        return {rank == 0 && !shape.isScalar() ? Shape::makeEmpty() : Shape::makeScalar()};
    }
    return {Shape(dims)};
}

DatatypeList ReduceLayer::inferOutputDatatypes() {
    if (isArg()) return makeDatatypeList({util::kDatatypeInt64});
    return makeDatatypeList({lockBlob(inputs_, 0)->getDatatype()});
}

bool ReduceLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    OutputShapeInfoList shapes = inferOutputShapes();
    if (shapes.empty() || !shapes[0].hasShape || !shapes[0].shape.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(shapes[0].shape);
    return true;
}

void ReduceLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (isNoop()) {
        output->shareReadonly(*input);
        return;
    }
    const Shape& inputShape = input->getShape();
    // A rank-0 input has no axis to reduce; nothing is written.
    if (inputShape.rank() == 0) throw NodraInternalLogicError("Axis is out of range.");
    if (isArg() && inputShape.isEmpty()) {
        // Outputs remain while the searched axis has no element.
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "cannot search for an index along an axis of size 0.");
    }
    // An empty input (reached only when the output is not empty) has no data to read:
    // the kernel reads no element of it.
    std::shared_ptr<core::ConstTensor> source =
        inputShape.isEmpty()
            ? std::make_shared<core::ConstTensor>(nullptr, inputShape,
                                                       util::kDatatypeFloat32, kernelContext())
            : input->getTensorForRead(util::kDatatypeFloat32);

    if (simd::Reduce::isValidOperation(mode_)) {
        std::shared_ptr<core::Tensor> target =
            output->getTensorForWrite(util::kDatatypeFloat32);
        cpuReducer().run(*target, *source);
        holdAsOutputType(*target, output->getDatatype());
        return;
    }
    if (isArg()) {
        // Indices are written as float32 values (exact up to 2^24); the blob holds
        // them as int64.
        std::shared_ptr<core::Tensor> target =
            output->getTensorForWrite(util::kDatatypeFloat32);
        computeArgCpu(*target, *source);
        return;
    }
    throw NodraInternalLogicError("Unexpected operation.");
}

simd::Reduce& ReduceLayer::cpuReducer() {
    const KernelContext context = kernelContext();
    if (!reducer_ || reducerMode_ != mode_ || reducerMask_ != axisMask_ ||
        !reducerContext_.sameAs(context)) {
        reducer_ = simd::Reduce::create(context, mode_, axisMask_);
        reducerContext_ = context;
        reducerMode_ = mode_;
        reducerMask_ = axisMask_;
    }
    return *reducer_;
}

void ReduceLayer::computeArgCpu(core::Tensor& output, const core::ConstTensor& input) {
    const Shape& shape = input.getShape();
    const uint32_t rank = shape.rank();
    if (rank == 0) throw NodraInternalLogicError("Axis is out of range.");
    const int64_t r = rank;
    const int64_t axis = axes_.at(0) < 0 ? axes_[0] + r : axes_[0];
    // The input is dense: output o is (outer, inner) around the searched axis, its
    // elements lie `inner` apart.
    const uint64_t n = shape.dim(static_cast<int32_t>(axis));
    const uint64_t inner = shape.countFrom(static_cast<int32_t>(axis) + 1);
    const uint64_t outputs = shape.countTo(static_cast<int32_t>(axis)) * inner;
    if (outputs > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage(outputs, " output elements are too many."));
    }
    if (output.getShape().elementCount() < outputs) {
        throw NodraInternalLogicError("ArgMin/ArgMax: output smaller than the search count.");
    }
    const float* in = input.getDataAs<float>();
    float* out = output.getMutableDataAs<float>();
    const bool argMax = mode_ == kArgMax;
    const bool last = selectLastIndex_;
    const float start = argMax ? std::numeric_limits<float>::lowest()
                               : std::numeric_limits<float>::max();
    auto body = [&](int32_t first, int32_t end) {
        for (int32_t o = first; o < end; ++o) {
            const uint64_t index = static_cast<uint64_t>(o);
            const float* row = in + (index / inner) * n * inner + index % inner;
            float best = start;
            int64_t found = 0;
            for (uint64_t p = 0; p < n; ++p) {
                const float x = row[p * inner];
                // A NaN compares neither equal, greater nor smaller: it is skipped.
                if (x == best) {
                    if (last) found = static_cast<int64_t>(p);
                } else if (argMax ? x > best : x < best) {
                    best = x;
                    found = static_cast<int64_t>(p);
                }
            }
            out[o] = static_cast<float>(found);
        }
    };
    // About 8192 input elements per grain, at least one output.
    constexpr uint64_t kGrainElements = 8192;
    int32_t grain = 1;
    if (n == 0) {
        grain = static_cast<int32_t>(kGrainElements);
    } else if (n > kGrainElements) {
        grain = 1;
    } else if (2 * n > kGrainElements) {
        grain = 2;
    } else {
        grain = static_cast<int32_t>((kGrainElements + n - 1) / n);
    }
    const int32_t count = static_cast<int32_t>(outputs);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    std::shared_ptr<util::ThreadPool> pool = instance ? instance->getThreadPool().lock() : nullptr;
    if (pool && count > grain) {
        util::parallelFor(*pool, 0, count, grain, body);
    } else {
        body(0, count);
    }
}

void ReduceLayer::mergeDimensions(const Shape& input) {
    const uint32_t rank = input.rank();
    const std::vector<uint32_t>& dims = input.dims();
    std::vector<bool> reduced(rank, false);
    for (uint32_t i = 0; i < rank; ++i) {
        if (isArg()) {
            reduced[i] = ((axisMask_ >> (rank - 1 - i)) & 1u) != 0;
        } else {
            // Reducing an axis of size 1 changes no value: it may join a reduced run.
            reduced[i] = ((axisMask_ >> (rank - 1 - i)) & 1u) != 0 || dims[i] == 1;
        }
    }
    std::vector<int32_t> mergedDims;
    std::vector<bool> mergedReduced;
    for (uint32_t i = 0; i < rank; ++i) {
        if (!mergedDims.empty() && mergedReduced.back() == reduced[i]) {
            // Run products stay within the input's element count.
            mergedDims.back() = static_cast<int32_t>(
                static_cast<uint64_t>(static_cast<uint32_t>(mergedDims.back())) * dims[i]);
        } else {
            mergedDims.push_back(static_cast<int32_t>(dims[i]));
            mergedReduced.push_back(reduced[i]);
        }
    }
    const uint32_t m = static_cast<uint32_t>(mergedDims.size());
    std::vector<int32_t> outputDims = mergedDims;
    mergedAxes_.clear();
    mergedAxisMask_ = 0;
    for (uint32_t a = 0; a < m; ++a) {
        if (!mergedReduced[a]) continue;
        mergedAxes_.push_back(static_cast<int32_t>(a));
        mergedAxisMask_ |= 1u << (m - 1 - a);
        outputDims[a] = 1;
    }
    mergedInputShape_ = Shape(mergedDims);
    mergedOutputShape_ = Shape(outputDims);
}

int32_t ReduceLayer::dnnOperation() {
    if (mode_ < kReduceMin || mode_ > kReduceLogSumExp) {
        throw NodraInvalidState("Unexpected mode for DNN module.");
    }
    return mode_;
}

bool ReduceLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& shape = input->getShape();
    // The module gets no memory for an empty input, and a rank-0 input has no axis to
    // reduce: both stay on the CPU.
    if (shape.isEmpty() || shape.rank() == 0) return false;
    mergeDimensions(shape);
    if (mergedInputShape_.rank() >= 5) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const int32_t operation = dnnOperation();
    if (shape.rank() > 4) {
        const dnn::DnnShapeDescriptor outputDims = Blob::dimsOf(mergedOutputShape_);
        const dnn::DnnShapeDescriptor inputDims = Blob::dimsOf(mergedInputShape_);
        return module->isReduceSupported(&outputDims, &inputDims, operation, keepdims_,
                                         mergedAxisMask_);
    }
    OutputShapeInfoList shapes = inferOutputShapes();
    const dnn::DnnShapeDescriptor outputDims = Blob::dimsOf(shapes.at(0).shape);
    const dnn::DnnShapeDescriptor inputDims = input->getSettledDims();
    return module->isReduceSupported(&outputDims, &inputDims, operation, keepdims_, axisMask_);
}

void ReduceLayer::prepareHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                                dnn::DnnMemoryRef input, uint32_t rank,
                                const std::vector<int32_t>& axes, uint32_t mask) {
    if (mask == handleAxisMask_ && module.updateReduceHandle(getDnnHandle(), output, input)) {
        return;
    }
    const int32_t operation = dnnOperation();
    dnn::DnnHandleRef handle;
    if (isArg()) {
        const uint32_t axisBit = accelAxisBit(axes.at(0), rank);
        handle = module.createReduceArgHandle(output, input, operation, axisBit, keepdims_,
                                              selectLastIndex_);
    } else {
        handle = module.createReduceHandle(output, input, operation, keepdims_, mask);
    }
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator handle.");
    }
    setDnnHandle(handle);
    handleAxisMask_ = mask;
}

void ReduceLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    if (isNoop()) {
        output->shareReadonly(*input);
        return;
    }
    const Shape& shape = input->getShape();
    if (isArg()) {
        std::shared_ptr<NodraInstance> instance = instance_.lock();
        if (instance && instance->isAcceleratorFp16()) {
            const int64_t r = shape.rank();
            const int64_t axis = axes_.at(0) < 0 ? axes_[0] + r : axes_[0];
            // Half precision holds integers exactly only up to 2048.
            if (shape.dim(static_cast<int32_t>(axis)) > 2048 ||
                isIntegerType(input->getDatatype())) {
                throw NodraUnsupportedDnnLayer(
                    "ArgMin/Max", "output index may be broken for error of casting unsigned->fp16");
            }
        }
    }
    dnn::DnnMemoryRef inputMemory = input->getDnnMemoryForRead();
    dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    if (shape.rank() <= 4) {
        prepareHandle(*module, outputMemory, inputMemory, shape.rank(), axes_, axisMask_);
        module->runReduce(getDnnHandle());
        return;
    }
    // The module sees the merged shapes for the run only; the real records come back
    // whatever happens.
    module->reshapeMemory(inputMemory, mergedInputShape_.toDimXYZW(), true);
    try {
        module->reshapeMemory(outputMemory, mergedOutputShape_.toDimXYZW(), true);
        try {
            prepareHandle(*module, outputMemory, inputMemory, mergedInputShape_.rank(),
                          mergedAxes_, mergedAxisMask_);
            module->runReduce(getDnnHandle());
        } catch (...) {
            module->reshapeMemory(outputMemory, output->getShape().toDimXYZW(), false);
            throw;
        }
    } catch (...) {
        module->reshapeMemory(inputMemory, shape.toDimXYZW(), false);
        throw;
    }
    module->reshapeMemory(inputMemory, shape.toDimXYZW(), false);
    module->reshapeMemory(outputMemory, output->getShape().toDimXYZW(), false);
}

// ---- builder

ReduceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& op, int32_t opsetVersion) {
    parseCommonNode(*this, kFormatOnnx, node);
    opset = opsetVersion;
    mode = modeOf(op);
    if (mode < 0) throw NodraLayerInitializeFailed("Unsupported op type for a reduction: " + op);
    if (mode == kArgMin || mode == kArgMax) axes.push_back(0);
    checkOpsetWindow(opset, 1, kMaxOpset);
    opType = op;

    const bool arg = mode == kArgMin || mode == kArgMax;
    // The version from which "axes" moved from the attributes to input 1.
    const int32_t axesInputFrom = mode == kReduceSum ? 13 : 18;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "keepdims") {
            keepdims = attribute.getInt("i", 0) != 0;
        } else if (arg && name == "axis") {
            axes[0] = attribute.getInt("i", 0);
        } else if (arg && name == "select_last_index" && opset >= 12) {
            selectLastIndex = attribute.getInt("i", 0) != 0;
        } else if (!arg && name == "axes" && opset < axesInputFrom) {
            axes = attribute.getIntList("ints");
        } else if (!arg && name == "noop_with_empty_axes" && opset >= axesInputFrom) {
            noopWithEmptyAxes = attribute.getInt("i", 0) != 0;
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ReduceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ReduceLayer>(name_, instance, opset, mode, keepdims, axes,
                                               opType, selectLastIndex, noopWithEmptyAxes);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
