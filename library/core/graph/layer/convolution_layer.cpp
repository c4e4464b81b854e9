/*
 * Turns ONNX or Caffe convolution nodes into a layer and runs it on the CPU or through an
 * accelerator module. The builders collect per-axis lists; canInferOutputShape completes them from
 * the weight and input shapes, so it has to run before checkBlobs, inferOutputShapes and the
 * compute methods, which read them. On the CPU, prepareCpuConvolution makes or keeps the algorithm
 * object, and computeCpu gives it addend, activation and data and does itself what the algorithm
 * declines. On the accelerator, createOrUpdateDnnHandle supplies the handle that computeDnn runs.
 * Setters that change pads, activation or normalization drop the prepared state they would make
 * stale.
 */
#include "core/graph/layer/convolution_layer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv.h"
#include "core/simd/conv_select.h"
#include "core/tensor_op/eltwise.h"
#include "util/cache_warm.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// Held as int64_t so that 64-bit extents compare with it without narrowing first.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Clamps where a plain cast would wrap: a dimension of 2^31 becomes 2147483647 and stays positive
// instead of turning into a negative size.
int32_t saturateToInt32(int64_t value) {
    if (value > kInt32Max) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Model lists read as unsigned keep their bit pattern: 2^31 and above become
// negative and are refused with the other degenerate values.
std::vector<int32_t> toInt32List(const std::vector<uint32_t>& values) {
    std::vector<int32_t> result;
    result.reserve(values.size());
    for (uint32_t value : values) result.push_back(static_cast<int32_t>(value));
    return result;
}

// Null means that the list was not given, and each axis gets the fill value. Otherwise exactly
// `rank` entries are read without a length check, so the caller's array must hold that many; the
// ONNX builder checks every given list against the rank for this reason.
std::vector<int32_t> copyOrDefault(const int32_t* values, uint32_t rank, int32_t fill) {
    if (values == nullptr) return std::vector<int32_t>(rank, fill);
    return std::vector<int32_t>(values, values + rank);
}

// Maps "not given" to null, the form copyOrDefault tests for. The explicit test is needed because
// data() of an empty vector may be non-null.
const int32_t* dataOrNull(const std::vector<int32_t>& list) {
    return list.empty() ? nullptr : list.data();
}

// Takes the place of a missing bias in the accelerator's support queries, which are given a
// pointer to a bias record in either case.
dnn::DnnShapeDescriptor absentRecord() {
    dnn::DnnShapeDescriptor record{};
    record.absent = 1;
    return record;
}

// "(7, 7)".
std::string joinedSizes(const std::vector<int32_t>& sizes) {
    std::string text = "(";
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(sizes[i]);
    }
    return text + ")";
}

// Drops the trailing `count` dimensions of a shape.
Shape dropTrailing(const Shape& shape, int count) {
    // `count` must not exceed the rank. With a count of 1, [1, 8, 100, 1] becomes [1, 8, 100];
    // with 0 the shape is copied unchanged. Callers drop only axes of extent 1, so the number of
    // elements stays the same.
    std::vector<int32_t> dims(shape.dims().begin(), shape.dims().end() - count);
    return Shape(dims);
}

}  // namespace

// ---- builders

ConvolutionLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1, kMaxOpset);
    parseCommonNode(*this, kFormatOnnx, node);
    // The longest list read below decides the rank, except that kernel_shape sets it outright.
    // Lists of different lengths are refused by build whichever attribute comes first.
    spatialRank = 0;
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "kernel_shape") {
            kernelShape = toInt32List(attribute.getUIntList("ints"));
            if (kernelShape.size() > 4) {
                throw NodraLayerInitializeFailed(
                    concatMessage("Unsupported kernel dimension(", kernelShape.size(), ")."));
            }
            spatialRank = static_cast<uint32_t>(kernelShape.size());
        } else if (name == "pads") {
            // The list holds all begins, then all ends: [1, 2, 3, 4] gives begins {1, 2} and ends
            // {3, 4} for two axes. An odd count cannot be split this way and is refused.
            const std::vector<int32_t> pads = attribute.getIntList("ints");
            if (pads.size() % 2 != 0) {
                throw NodraLayerInitializeFailed(
                    concatMessage("Unexpected pads count(", pads.size(), ")."));
            }
            const size_t n = pads.size() / 2;
            padsBegin.insert(padsBegin.end(), pads.begin(), pads.begin() + n);
            padsEnd.insert(padsEnd.end(), pads.begin() + n, pads.end());
            spatialRank = std::max(spatialRank, static_cast<uint32_t>(n));
        } else if (name == "auto_pad") {
            const std::string text = attribute.getString("s", "");
            if (text == "NOTSET") {
                autoPad = kNotSet;
            } else if (text == "VALID") {
                autoPad = kValid;
            } else if (text == "SAME_UPPER") {
                autoPad = kSameUpper;
            } else if (text == "SAME_LOWER") {
                autoPad = kSameLower;
            } else {
                throw NodraLayerInitializeFailed("Unsupported auto_pad(" + text + ").");
            }
        } else if (name == "group") {
            group = attribute.getInt("i", 1);
        } else if (name == "strides") {
            strides = toInt32List(attribute.getUIntList("ints"));
            spatialRank = std::max(spatialRank, static_cast<uint32_t>(strides.size()));
        } else if (name == "dilations") {
            dilations = toInt32List(attribute.getUIntList("ints"));
            spatialRank = std::max(spatialRank, static_cast<uint32_t>(dilations.size()));
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ConvolutionLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // The rank is still 0 when the node gave no list, or when an empty kernel_shape was read last
    // and reset it; the other lists are then tried in turn. If all are empty the layer starts with
    // rank 0, and canInferOutputShape takes the axes from the weight.
    uint32_t rank = spatialRank;
    if (rank == 0) rank = static_cast<uint32_t>(padsBegin.size());
    if (rank == 0) rank = static_cast<uint32_t>(strides.size());
    if (rank == 0) rank = static_cast<uint32_t>(dilations.size());

    if (!kernelShape.empty() && kernelShape.size() != rank) {
        throw NodraLayerInitializeFailed("Unexpected kerner_size dimension.");
    }
    // Begins and ends are compared with each other as well, because the constructor reads `rank`
    // entries from both.
    if (padsBegin.size() != padsEnd.size() || (!padsBegin.empty() && padsBegin.size() != rank)) {
        throw NodraLayerInitializeFailed("Unexpected pad dimension.");
    }
    if (!strides.empty() && strides.size() != rank) {
        throw NodraLayerInitializeFailed("Unexpected stride dimension.");
    }
    if (!dilations.empty() && dilations.size() != rank) {
        throw NodraLayerInitializeFailed("Unexpected dilation dimension.");
    }
    // An output channel count of 0 is a placeholder: ONNX has no attribute for it, and
    // canInferOutputShape reads it from the weight's first dimension.
    auto layer = std::make_shared<ConvolutionLayer>(
        0, rank, dataOrNull(kernelShape), dataOrNull(strides), dataOrNull(padsBegin),
        dataOrNull(padsEnd), dataOrNull(dilations), group, autoPad);
    initLayer(*layer, instance);
    return layer;
}

// A layer without convolution_param keeps the builder's initial values. With it, an unexpected
// keyword is checked for before any value is read.
ConvolutionLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "convolution_param");
    if (layer.count("convolution_param") == 0) return;
    IPTree& param = layer.getChild("convolution_param");
    IPTree::checkKeywords(param, {"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size",
                                  "kernel_h", "kernel_w", "stride", "stride_h", "stride_w",
                                  "dilation", "group", "weight_filler", "bias_filler", "engine"});
    outputChannels = param.getUInt("num_output", 0);
    // The general value is read first and serves as the default of the per-axis ones: pad 1 with
    // pad_w 3 gives 3 on the left and right and 1 at the top and bottom. Kernel size and stride
    // follow the same scheme.
    const uint32_t pad = param.getUInt("pad", 0);
    const uint32_t kernelSize = param.getUInt("kernel_size", 0);
    const uint32_t stride = param.getUInt("stride", 1);
    // One dilation serves both axes, which is why the one-dimensional case in canInferOutputShape
    // does not compare dilations.
    dilation = param.getUInt("dilation", 1);
    padLeft = padRight = param.getUInt("pad_w", pad);
    padTop = padBottom = param.getUInt("pad_h", pad);
    kernelW = param.getUInt("kernel_w", kernelSize);
    kernelH = param.getUInt("kernel_h", kernelSize);
    strideW = param.getUInt("stride_w", stride);
    strideH = param.getUInt("stride_h", stride);
    group = param.getUInt("group", 1);
}

std::shared_ptr<LayerBase> ConvolutionLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // Unsigned model values keep their bit pattern; the layer refuses the ones that
    // turn negative.
    const auto s = [](uint32_t value) { return static_cast<int32_t>(value); };
    // Height comes before width in each pair, matching the order of the weight's and input's axes.
    // The layer relies on it: index 0 is passed on as height and index 1 as width in
    // prepareCpuConvolution.
    const int32_t kernel[2] = {s(kernelH), s(kernelW)};
    const int32_t strides[2] = {s(strideH), s(strideW)};
    const int32_t padsBegin[2] = {s(padTop), s(padLeft)};
    const int32_t padsEnd[2] = {s(padBottom), s(padRight)};
    const int32_t dilations[2] = {s(dilation), s(dilation)};
    auto layer = std::make_shared<ConvolutionLayer>(
        s(outputChannels), 2, kernel, strides, padsBegin, padsEnd, dilations, s(group), kNotSet);
    initLayer(*layer, instance);
    return layer;
}

// ---- layer

ConvolutionLayer::ConvolutionLayer(int32_t outputChannels, uint32_t rank, const int32_t* kernel,
                                   const int32_t* strides, const int32_t* padsBegin,
                                   const int32_t* padsEnd, const int32_t* dilations, int32_t group,
                                   int32_t autoPad)
    : outputChannels_(outputChannels),
      group_(group),
      autoPad_(autoPad),
      kernel_(copyOrDefault(kernel, rank, 0)),
      strides_(copyOrDefault(strides, rank, 1)),
      dilations_(copyOrDefault(dilations, rank, 1)),
      padsBegin_(copyOrDefault(padsBegin, rank, 0)),
      padsEnd_(copyOrDefault(padsEnd, rank, 0)) {}

// Nothing may escape from here: an exception leaving a destructor ends the process.
ConvolutionLayer::~ConvolutionLayer() {
    try {
        releaseDnn();
    } catch (...) {
        // The module no longer knows the handle or the arguments; nothing is held.
    }
}

// Requires a fused activation. It is called again before each use of the activation, for the CPU
// kernel as well as for the accelerator arguments, so that the activation sees the blobs the
// convolution holds at that moment.
void ConvolutionLayer::copyActivationInputs() {
    // The activation finds its extra inputs (PRelu slope, Clip bounds) where it would
    // as a layer of its own: the convolution's inputs from index 3 go to its inputs
    // from index 1. The addend of a fused Add is not one of them.
    BlobList& target = fusedActivation_->getInputs();
    // With inputs {data, weight, bias, slope, addend} and a fused Add, `end` is 4, so only index
    // 3, the slope, is copied, to the activation's input 1.
    const size_t end = fusedAdd && !inputs_.empty() ? inputs_.size() - 1 : inputs_.size();
    // The target list is not grown: inputs beyond its length are left out.
    for (size_t i = 3; i < end && i - 2 < target.size(); ++i) target[i - 2] = inputs_[i];
}

// Does not return. The checks in this class count on that and use the tested pointer or value
// right after the call.
void ConvolutionLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// Despite the question in its name, this changes the layer: it fills in the output channels,
// kernel, default lists and automatic pads. It returns true or throws, and it may run many times,
// so each step has to give the same result when its own output is its input.
bool ConvolutionLayer::canInferOutputShape() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    if (isOnnx()) {
        // The count is tested only on a plain convolution, since fusing appends further inputs:
        // activation inputs from index 3 and an addend at the end.
        if (!fusedActivation_ && !fusedAdd && (inputs_.size() < 2 || inputs_.size() > 3)) {
            fail(concatMessage("Expected ", 2, "-", 3, " input blobs, but ", inputs_.size(),
                               " blobs specified."));
        }
        std::shared_ptr<Blob> weight = getBlobAt(inputs_, 1);
        if (!weight) fail("invalid weight dimension(0).");
        if (weight->isSequence()) fail("input blob type should not be Sequence");
        const Shape& w = weight->getShape();
        if (w.rank() < 3) fail(concatMessage("invalid weight dimension(", w.rank(), ")."));
        outputChannels_ = saturateToInt32(w.dims()[0]);
        const size_t r = w.rank() - 2;
        if (r == kernel_.size()) {
            // A kernel_shape that disagrees with the weight describes another layer:
            // refused rather than computed with either size (0: no kernel_shape).
            std::vector<int32_t> weightKernel(r);
            // The loop runs over all axes even after a difference is found, so that the message
            // can show the weight's complete kernel size.
            bool differs = false;
            for (size_t i = 0; i < r; ++i) {
                weightKernel[i] = saturateToInt32(w.dims()[i + 2]);
                differs = differs || (kernel_[i] != 0 && kernel_[i] != weightKernel[i]);
            }
            if (differs) {
                fail(concatMessage("kernel_shape ", joinedSizes(kernel_),
                                   " differs from the weight's ", joinedSizes(weightKernel), "."));
            }
            kernel_ = std::move(weightKernel);
        } else {
            // The node gave no kernel of the weight's rank, so the weight decides. The other lists
            // are only lengthened, with values that have no effect (stride 1, dilation 1, pad 0).
            // A list that is too long stays so and is refused by the length tests in checkBlobs.
            kernel_.resize(r);
            for (size_t i = 0; i < r; ++i) kernel_[i] = saturateToInt32(w.dims()[i + 2]);
            if (strides_.size() < r) strides_.resize(r, 1);
            if (dilations_.size() < r) dilations_.resize(r, 1);
            if (padsBegin_.size() < r) padsBegin_.resize(r, 0);
            if (padsEnd_.size() < r) padsEnd_.resize(r, 0);
        }
    } else if (kernel_.size() == 2 && input && !input->isSequence() &&
               input->getShape().rank() == 3) {
        // A Caffe convolution over a rank-3 input is one-dimensional: both axes'
        // values must agree, and the first of each serves.
        if (kernel_[0] != kernel_[1] || strides_.size() != 2 || strides_[0] != strides_[1] ||
            padsBegin_.size() != 2 || padsEnd_.size() != 2 || padsBegin_[0] != padsBegin_[1] ||
            padsBegin_[0] != padsEnd_[0] || padsEnd_[0] != padsEnd_[1]) {
            throw NodraLayerInitializeFailed(
                "Convolution1D: *_h/*_w parameter must be same for 1D Convolution.");
        }
        // kernel_ has one entry from here on, so later calls pass this branch by.
        kernel_.resize(1);
        strides_.resize(1);
        padsBegin_.resize(1);
        padsEnd_.resize(1);
        dilations_.resize(1);
    }

    // Done on every call because the pads depend on the input's extent, which can change between
    // runs. Pads computed for an earlier input are overwritten.
    if ((autoPad_ == kSameUpper || autoPad_ == kSameLower) && input && !input->isSequence()) {
        const Shape& shape = input->getShape();
        const size_t n = kernel_.size();
        // Guards the indexing below. A mismatch is not reported here but by the rank and length
        // checks in checkBlobs and checkGeometry.
        if (shape.rank() == n + 2 && strides_.size() >= n && dilations_.size() >= n &&
            padsBegin_.size() >= n && padsEnd_.size() >= n) {
            for (size_t i = 0; i < n; ++i) {
                const int64_t x = shape.dims()[i + 2];
                const int64_t s = strides_[i];
                const int64_t k = kernel_[i];
                const int64_t d = dilations_[i];
                // Degenerate values are refused by the checks that follow.
                if (s < 1 || k < 1 || d < 1 || x < 1) continue;
                // The padding that makes the output ceil(x / s) long. For x = 224, k = 3, s = 2, d
                // = 1 it is 2 - (223 % 2) = 1, and the output is (225 - 3) / 2 + 1 = 112. With k =
                // 1 and s = 2 the expression gives -1; the maximum turns this into no padding.
                const int64_t total = std::max<int64_t>(0, (k - 1) * d - ((x - 1) % s));
                const int64_t half = total / 2;
                // An odd total leaves one extra element, which goes to the end for SAME_UPPER and
                // to the beginning for SAME_LOWER: a total of 1 becomes (0, 1) or (1, 0).
                if (autoPad_ == kSameUpper) {
                    padsBegin_[i] = saturateToInt32(half);
                    padsEnd_[i] = saturateToInt32(total - half);
                } else {
                    padsEnd_[i] = saturateToInt32(half);
                    padsBegin_[i] = saturateToInt32(total - half);
                }
            }
        }
    }
    return true;
}

// Has to pass before outputExtent is called, which divides by the stride and indexes all the lists
// without tests. The length test comes first because the loop indexes every list up to the
// kernel's length.
void ConvolutionLayer::checkGeometry() {
    const size_t n = kernel_.size();
    if (strides_.size() < n || dilations_.size() < n || padsBegin_.size() < n ||
        padsEnd_.size() < n) {
        fail("Invalid input dim .");
    }
    for (size_t i = 0; i < n; ++i) {
        if (kernel_[i] < 1) fail("Invalid convolution kernel size.");
        if (strides_[i] < 1) fail("Invalid convolution stride.");
        if (dilations_[i] < 1) fail("Invalid convolution dilation.");
        if (padsBegin_[i] < 0 || padsEnd_[i] < 0) fail("Invalid convolution padding.");
    }
}

// Output length of one axis, rounded down. For x = 224, kernel 7, stride 2, dilation 1 and pads 3
// and 3, the span is 7, the padded length 230, and the result (230 - 7) / 2 + 1 = 112.
uint32_t ConvolutionLayer::outputExtent(size_t axis, uint32_t x) {
    // The cast comes before the multiplication so that it is done in 64 bits: kernel 3 with
    // dilation 2^30 already gives a span of 2^31 + 1.
    const int64_t span = (static_cast<int64_t>(kernel_[axis]) - 1) * dilations_[axis] + 1;
    const int64_t padded = static_cast<int64_t>(x) + padsBegin_[axis] + padsEnd_[axis];
    if (x == 0) {
        // An empty input gives an empty output whatever the geometry.
        return 0;
    }
    // The division below could not reveal this case, because it rounds toward zero: a padded
    // length one short of the span with stride 2 would give -1 / 2 + 1 = 1, a seemingly valid
    // extent.
    if (padded < span) fail("Invalid convolution output size.");
    const int64_t extent = (padded - span) / strides_[axis] + 1;
    // Larger extents would turn negative in the int32_t dimension lists that dropTrailing and the
    // reshapes build.
    if (extent > kInt32Max) fail("Invalid convolution output size.");
    return static_cast<uint32_t>(extent);
}

// Works on the lists that canInferOutputShape has completed. The order of the tests matters: each
// one makes the divisions, indexing or casts of the following ones valid.
void ConvolutionLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& shape = input->getShape();
    // An empty input passes without any further test, and skipCompute then handles the run.
    // inferOutputShapes therefore repeats the rank and geometry tests it needs.
    if (shape.isEmpty()) return;

    const size_t n = kernel_.size();
    if (shape.rank() != n + 2) fail("Invalid input dim .");
    const int64_t channels = shape.dims()[1];
    // The sign of the group is tested first, so that neither remainder is taken by zero.
    if (group_ <= 0 || outputChannels_ % group_ != 0 || channels % group_ != 0) {
        fail("Invalid group size.");
    }
    // These are exact, unlike the tests in checkGeometry, which accept lists longer than the
    // kernel's.
    if (padsBegin_.size() != n) fail("Invalid pad start dim.");
    if (padsEnd_.size() != n) fail("Invalid pad end dim.");
    if (strides_.size() != n) fail("Invalid stride dim.");
    if (dilations_.size() != n) fail("Invalid dilation dim.");
    // No division or extent below is computed from a degenerate parameter.
    checkGeometry();
    // Zero output channels get through the group test, since 0 is divisible by every group; a
    // Caffe layer without num_output arrives here with that value.
    if (outputChannels_ < 1) fail("Invalid group size.");

    // The weight is laid out as [outputs, inputs per group, kernel...]. With 32 input channels, 64
    // outputs, group 4 and a 3x3 kernel, it has to be [64, 8, 3, 3].
    std::vector<uint32_t> expected = {static_cast<uint32_t>(outputChannels_),
                                      static_cast<uint32_t>(channels / group_)};
    for (int32_t k : kernel_) expected.push_back(static_cast<uint32_t>(k));

    std::shared_ptr<Blob> weight = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    const auto checkType = [&](size_t index, const std::shared_ptr<Blob>& blob) {
        if (blob->getDatatype() != input->getDatatype()) {
            fail(concatMessage("Unexpected input[", index, "] datatype. Expected is ",
                               util::datatypeName(input->getDatatype()), " but actual is ",
                               util::datatypeName(blob->getDatatype()), " ."));
        }
    };
    if (isOnnx()) {
        if (!weight || weight->getShape().dims() != expected) fail("Invalid weight shape.");
        checkType(1, weight);
        if (bias) {
            // Only the number of elements counts, so [64] and [1, 64, 1, 1] are both accepted;
            // prepareCpuConvolution reshapes the bias anyway.
            if (bias->getShape().elementCount() != static_cast<uint64_t>(outputChannels_)) {
                fail("Invalid bias shape.");
            }
            checkType(2, bias);
        }
    } else if (fusedAdd) {
        // The addend is found as the last input, so the count is fixed: data, weight, bias and
        // addend. With fewer, the last input would be the weight or bias.
        if (inputs_.size() != 4) {
            fail(concatMessage("Expected ", 4, " input blobs, but ", inputs_.size(),
                               " blobs specified."));
        }
    } else if (inputs_.empty() || inputs_.size() > 3) {
        fail(concatMessage("Expected ", 1, "-", 3, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    // For a Caffe layer this is the first look at the weight and bias; ONNX inputs have already
    // passed the same tests. A Caffe layer with the data input alone gets through, and
    // prepareCpuConvolution reports the missing weight.
    if (inputs_.size() >= 2) {
        if (!weight || weight->getShape().dims() != expected) fail("Invalid weight shape.");
        // A kernel length the accelerator cannot take keeps the layer on the CPU
        // (isDnnSupported) rather than failing the model.
        if (bias && bias->getShape().elementCount() != static_cast<uint64_t>(outputChannels_)) {
            fail("Invalid bias shape.");
        }
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

// Besides returning the shape, this decides how a fused addend is handled: it sets
// broadcastsOutput_ and prepares internalOutput_, both of which computeCpu reads. It is also
// called from skipCompute, mayWriteOverAddend and isDnnSupported.
OutputShapeInfoList ConvolutionLayer::inferOutputShapes() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& shape = input->getShape();
    if (shape.rank() < 3) {
        fail(input->getName() + "'s shape should be rank>=3. (actual shape " + shape.toString() +
             ")");
    }
    const size_t n = kernel_.size();
    if (shape.rank() != n + 2) fail("Invalid input dim .");
    checkGeometry();
    // A channel count below zero is taken as 0 so that the shape can be formed; for an input with
    // data, checkBlobs refuses such a count.
    std::vector<int64_t> dims = {shape.dims()[0], outputChannels_ > 0 ? outputChannels_ : 0};
    for (size_t i = 0; i < n; ++i) dims.push_back(outputExtent(i, shape.dims()[i + 2]));
    const Shape result(dims);

    if (fusedAdd) {
        std::shared_ptr<Blob> addend = getBlobAt(inputs_, inputs_.size() - 1);
        if (!addend || addend->isSequence()) fail("Invalid addend.");
        const Shape& a = addend->getShape();
        if (a.rank() > result.rank()) {
            broadcastsOutput_ = true;
        } else {
            // Shapes are aligned at their last axes. For a result [1, 8, 1, 1] and an addend [8,
            // 14, 14] the offset is 1, and the addend's 14 meets a result extent of 1: the sum is
            // larger than the convolution's own result.
            const size_t offset = result.rank() - a.rank();
            for (size_t i = 0; i < a.rank(); ++i) {
                if (result.dims()[offset + i] == 1 && a.dims()[i] != 1) broadcastsOutput_ = true;
            }
        }
        if (broadcastsOutput_) {
            // The convolution cannot write its smaller result into the larger output, so it gets a
            // blob of its own. The blob is made once and only takes the new shape on later calls.
            if (!internalOutput_) {
                internalOutput_ =
                    std::make_shared<Blob>(name_ + "_internal_conv_output", instance_);
                internalOutput_->setDatatype(util::kDatatypeFloat32);
            }
            internalOutput_->setShape(result);
            addAfterCompute_ = true;
            // In the example above this is [1, 8, 14, 14]. An addend that merely repeats into the
            // result, such as [8, 1, 1] onto [1, 8, 14, 14], does not come here and leaves the
            // shape alone.
            return {Shape::broadcast(result, a)};
        }
    }
    return {result};
}

DatatypeList ConvolutionLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

// Counts the spatial axes, from the last one backwards, that the convolution leaves untouched. An
// input [1, 8, 100, 1] with kernel (3, 1), stride 1 and no padding on the last axis gives 1 and
// can run in one dimension. Lists that are not complete yet, or an unsettled input, give 0.
int ConvolutionLayer::countTrailingUnitDims() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    const size_t n = kernel_.size();
    if (!input || input->isSequence() || input->isUnsettled()) return 0;
    const Shape& shape = input->getShape();
    if (shape.rank() != n + 2 || strides_.size() < n || padsBegin_.size() < n ||
        padsEnd_.size() < n) {
        return 0;
    }
    int count = 0;
    // Stops before index 0, so at least one spatial axis remains. The dilation is not tested: a
    // kernel of length 1 spans one element whatever its dilation.
    for (size_t i = n; i-- > 1;) {
        if (shape.dims()[i + 2] != 1 || kernel_[i] != 1 || padsBegin_[i] != 0 || padsEnd_[i] != 0 ||
            strides_[i] != 1) {
            break;
        }
        ++count;
    }
    return count;
}

// A two-axis kernel whose last axis is untouched does not count, since it runs through the general
// path with one axis fewer.
bool ConvolutionLayer::isTwoDimensional() {
    return kernel_.size() == 2 && countTrailingUnitDims() == 0;
}

// Only the values may change, not the number of axes. With SAME_UPPER or SAME_LOWER, the next
// canInferOutputShape computes the pads again over these.
void ConvolutionLayer::setPadding(std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd) {
    if (padsBegin.size() != padsBegin_.size() || padsEnd.size() != padsEnd_.size()) {
        throw NodraInvalidArgument("Padding size must be same as the convolution padding size.");
    }
    padsBegin_ = std::move(padsBegin);
    padsEnd_ = std::move(padsEnd);
    // An algorithm kept for constant weights was made for the old pads.
    simdConvolution_.reset();
}

// The handle goes before the arguments it was made with. A CPU algorithm kept for constant weights
// stays usable, but has to be told to stop applying the activation.
void ConvolutionLayer::releaseFusedActivation() {
    if (liveArgs()) {
        releaseDnnHandle();
        releaseDnnActivationArgs(getDnnModule(), dnnArgs_);
    }
    if (simdConvolution_) simdConvolution_->clearActivation();
    fusedActivation_.reset();
}

void ConvolutionLayer::setFusedActivation(std::shared_ptr<ActivationLayer> activation) {
    // Has to come before the assignment, since it resets fusedActivation_ and would otherwise drop
    // the new one.
    releaseFusedActivation();
    fusedActivation_ = std::move(activation);
    // An algorithm kept for constant weights would otherwise run without the new
    // activation: the next CPU computation makes one with it.
    simdConvolution_.reset();
}

void ConvolutionLayer::setInputNormalization(std::vector<float> scale, std::vector<float> shift,
                                             float lo, float hi, std::string typeName) {
    normalizationScale_ = std::move(scale);
    normalizationShift_ = std::move(shift);
    normalizationLo_ = lo;
    normalizationHi_ = hi;
    normalizationTypeName_ = std::move(typeName);
    // isDnnSupported turns a normalized layer away, so accelerator state has no further use. The
    // CPU algorithm may stay: computeCpu presents the normalization to it on each run.
    releaseDnn();
}

// The parts appear in the order they are applied, for example "Conv2d/Add[FUSED]" followed by the
// activation. Next to an activation, Add is listed only when the activation comes after the
// addend.
std::string ConvolutionLayer::getTypeName() {
    std::string name = concatMessage("Conv", kernel_.size(), "d");
    if (hasInputNormalization()) name = normalizationTypeName_ + "+" + name;
    if (fusedActivation_) {
        if (fusedAdd && activationAfterAdd) name += "/Add[FUSED]";
        name += "/" + fusedActivation_->getTypeName() + "[FUSED]";
    } else if (fusedAdd) {
        name += "/Add[FUSED]";
    }
    return name;
}

void ConvolutionLayer::clearCache() {
    releaseDnn();
    simdConvolution_.reset();
}

// Returns true when the run is finished without computing. An empty input has nothing to convolve,
// so the output only gets its shape here.
bool ConvolutionLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    const Shape shape = inferOutputShapes().front().shape;
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (shape.isEmpty()) {
        output->clearShape(shape);
    } else {
        output->setShape(shape);
    }
    return true;
}

// ---- CPU

int ConvolutionLayer::droppedAxesFor(bool positional) {
    // A positional activation (PRelu) addresses the output by its full rank, where the
    // slope's axes line up; the convolution then keeps every axis.
    return positional ? 0 : countTrailingUnitDims();
}

// Makes the algorithm object, or keeps the one from an earlier run. It is kept only while weight
// and bias are constant, because the weights are handed over here and not on each run, and while
// the number of dropped axes is the same: an input whose last extent grows from 1 to 5 needs
// another plan.
void ConvolutionLayer::prepareCpuConvolution() {
    if (simdConvolution_ && allInputsConstant(inputs_, {1, 2}) &&
        droppedAxes_ == droppedAxesFor(positionalActivation_)) {
        return;
    }
    // Dropped before anything below can throw, so a failure leaves no algorithm made for other
    // weights or axes.
    simdConvolution_.reset();

    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> weight = getBlobAt(inputs_, 1);
    if (!weight) fail("Invalid weight shape.");
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);

    int32_t datatype = util::selectComputeDataType(input->getDatatype());
    std::shared_ptr<simd::Activation> activation;
    bool positional = false;
    if (fusedActivation_) {
        copyActivationInputs();
        // The activation works on the convolution's own output, so a type it lacks moves the whole
        // computation to float32.
        if (!fusedActivation_->isSimdTypeSupported(datatype, input->getShape())) {
            datatype = util::kDatatypeFloat32;
        }
        activation = fusedActivation_->makeSimdActivation(datatype, input->getShape());
        if (!activation) fail("The fused activation has no kernel for the element type.");
        // A positional activation (PRelu) passes over the algorithms that cannot apply it.
        positional = std::dynamic_pointer_cast<simd::ActivationWithPos>(activation) != nullptr;
        // The convolution kernels apply element-wise and positional activations only;
        // any other kernel (a general broadcast loop) would be skipped silently.
        if (!positional && !std::dynamic_pointer_cast<simd::ActivationNormal>(activation)) {
            fail("The fused activation cannot be applied by the convolution.");
        }
    }
    // Cleared on each preparation because computeCpu takes a non-null value as the sign that the
    // addend comes before the activation.
    afterAddActivation_.reset();
    if (fusedAdd && activationAfterAdd && activation) {
        // Only this kind can be applied to a plain run of elements with no position, which is how
        // computeCpu applies it when the layer adds the addend itself.
        afterAddActivation_ = std::dynamic_pointer_cast<simd::ActivationNormal>(activation);
        if (!afterAddActivation_) fail("The fused activation cannot be applied after the addend.");
    }

    // Axes that change nothing are removed from the input and weight together. The parameter lists
    // keep their full length, and the smaller rank tells the algorithm how many entries to read.
    const int trailing = droppedAxesFor(positional);
    const int32_t rank = static_cast<int32_t>(kernel_.size()) - trailing;
    const Shape inputShape = dropTrailing(input->getShape(), trailing);
    const Shape& weightShape = weight->getShape();
    std::shared_ptr<simd::Convolution> convolution;
    // The two-dimensional algorithms are used only when both axes do something. A 2-D kernel with
    // its last axis dropped goes to the general ones with rank 1.
    if (kernel_.size() == 2 && trailing == 0) {
        // In a rank-4 weight [outputs, inputs per group, height, width], the third dimension from
        // the end is the inputs per group, the same value dim(1) gives in the other branch.
        const int32_t cg = static_cast<int32_t>(weightShape.dim(-3));
        const int32_t padsH[2] = {padsBegin_[0], padsEnd_[0]};
        const int32_t padsW[2] = {padsBegin_[1], padsEnd_[1]};
        if (!simd::isConvolution2DSupported(kernelContext(), datatype, kernel_[0], kernel_[1],
                                            strides_[0], strides_[1], padsH, padsW, dilations_[0],
                                            dilations_[1], group_, outputChannels_, cg, inputShape,
                                            positional)) {
            // No algorithm takes this geometry in the chosen type, so it is created for float32
            // instead; if that fails too, the null result is reported below.
            datatype = util::kDatatypeFloat32;
        }
        convolution = simd::createConvolution2D(
            kernelContext(), datatype, kernel_[0], kernel_[1], strides_[0], strides_[1], padsH, padsW,
            dilations_[0], dilations_[1], group_, outputChannels_, cg, inputShape, positional);
    } else {
        const int32_t cg = static_cast<int32_t>(weightShape.dim(1));
        if (!simd::isConvolutionNDSupported(kernelContext(), datatype, rank, kernel_.data(),
                                            strides_.data(), padsBegin_.data(), padsEnd_.data(),
                                            dilations_.data(), group_, outputChannels_, cg,
                                            inputShape, positional)) {
            datatype = util::kDatatypeFloat32;
        }
        convolution =
            simd::createConvolutionND(kernelContext(), datatype, rank, kernel_.data(), strides_.data(),
                                      padsBegin_.data(), padsEnd_.data(), dilations_.data(), group_,
                                      outputChannels_, cg, inputShape, positional);
    }
    if (!convolution) {
        fail(concatMessage("No convolution algorithm for ", util::datatypeName(datatype), "."));
    }

    // The algorithm, not the layer, has the last word on the element type. computeCpu asks for the
    // same type again, so that weight, bias, input, output and addend all agree.
    const int32_t type = convolution->getWeightDatatype();
    convolution->setWeights(
        weight->getTensorForRead(type)->reshaped(dropTrailing(weightShape, trailing)));
    if (bias) {
        // Gives the bias one value per channel and extent 1 elsewhere: 64 outputs with a 2-D
        // kernel make [1, 64, 1, 1]. The kernel's full rank is used even when axes were dropped.
        std::vector<int32_t> dims(kernel_.size() + 2, 1);
        dims[1] = outputChannels_;
        convolution->setBias(bias->getTensorForRead(type)->reshaped(Shape(dims)));
    }
    if (activation) convolution->setActivation(activation);
    convolution->setInputFromDepthwise(inputFromDepthwise());
    convolution->setOutputToGroups(outputToGroups_);
    // Stored only once weights, bias and activation are in place; a throw above leaves the layer
    // without an algorithm rather than with a half-prepared one. The two values saved after it are
    // what the next call compares to decide whether to keep it.
    simdConvolution_ = std::move(convolution);
    droppedAxes_ = trailing;
    positionalActivation_ = positional;
    // The algorithm packed constant weights into its own buffers and keeps them: the
    // model's copies are read again only by a new plan, which reads them from the model.
    if (allInputsConstant(inputs_, {1, 2})) {
        weight->releaseCopiesForOwnForm();
        if (bias) bias->releaseCopiesForOwnForm();
    }
}

// Tells the algorithm whether its data comes from a convolution with one filter per channel. The
// producer is held weakly, so it may be gone, and the answer is then false.
bool ConvolutionLayer::inputFromDepthwise() const {
    const std::shared_ptr<ConvolutionLayer> producer = dataProducer_.lock();
    if (!producer || producer->group_ < 2) return false;
    // The weight [M, C / group, kernel...]: one filter of one channel per group.
    const std::shared_ptr<Blob> weight = getBlobAt(producer->inputs_, 1);
    if (!weight || weight->isSequence() || weight->isUnsettled()) return false;
    const Shape& shape = weight->getShape();
    // With group 32, a weight [32, 1, 3, 3] qualifies. [64, 1, 3, 3] has two filters per channel
    // and does not.
    return shape.rank() >= 2 && shape.dim(0) == static_cast<uint32_t>(producer->group_) &&
           shape.dim(1) == 1;
}

// Offers the addend's buffer to the output, so that the sum can be written where the addend lies.
// An empty map means that the output needs memory of its own.
InplaceBlobMap ConvolutionLayer::getInplaceBlobMap() {
    if (!fusedAdd || inputs_.size() < 2 || outputs_.size() != 1) return {};
    const std::shared_ptr<Blob>& addend = inputs_.back();
    const std::shared_ptr<Blob>& output = outputs_[0];
    if (!addend || !output) return {};
    // The data, weight or bias is read by every job: never written over, nor a
    // buffer one of them shares.
    for (size_t i = 0; i + 1 < inputs_.size(); ++i) {
        const std::shared_ptr<Blob>& other = inputs_[i];
        if (other && (other == addend || Blob::sharesMainBuffer(*other, *addend))) return {};
    }
    if (!mayWriteOverAddend()) return {};
    return {{addend, output}};
}

// Has to foresee what computeCpu will do: it may answer true only if the algorithm itself will add
// the addend. When the two disagree, computeCpu throws, so a change to its choice between
// algorithm and layer has to be repeated here.
bool ConvolutionLayer::mayWriteOverAddend() {
    // Only while a run asks before the layer: the data input holds this run's data
    // and every shape is settled. Building the graph asks too, before any data.
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> weight = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> addend = inputs_.back();
    if (!input || !weight || !input->hasCpuData() || input->isSequence() || addend->isSequence()) {
        return false;
    }
    // canInferOutputShape comes before checkBlobs and inferOutputShapes below because it completes
    // the lists they read. Those two throw on an invalid model instead of answering false.
    if (!inputsSettled() || !canInferOutputShape() || input->getShape().isEmpty()) return false;
    if (input->getDatatype() != util::kDatatypeFloat32 ||
        addend->getDatatype() != util::kDatatypeFloat32) {
        return false;
    }
    checkBlobs();
    const Shape outShape = inferOutputShapes().front().shape;
    // A repeated addend has too few elements to hold the output: [1, 8, 1, 1] has 8, an output of
    // [1, 8, 14, 14] has 1568.
    if (broadcastsOutput_ || addend->getShape() != outShape) return false;
    // The algorithm has to exist before it can be asked. With constant weights, computeCpu then
    // keeps this one instead of making another.
    prepareCpuConvolution();
    if (simdConvolution_->getWeightDatatype() != util::kDatatypeFloat32) return false;
    // computeCpu hands the addend to the algorithm unless a fused activation would
    // come before it there; then the layer adds it after the output is written.
    const bool sumFirst = afterAddActivation_ != nullptr;
    if (fusedActivation_ && !(sumFirst && simdConvolution_->addsAddendBeforeActivation())) {
        return false;
    }
    const int trailing = droppedAxes_;
    return simdConvolution_->mayWriteOverAddend(dropTrailing(outShape, trailing),
                                                dropTrailing(input->getShape(), trailing));
}

void ConvolutionLayer::warmCaches() const noexcept {
    LayerBase::warmCaches();
    // The algorithm's object: its plan and the pointers to its packed weights.
    constexpr size_t kAlgorithmBytes = 512;
    util::prefetchBytes(simdConvolution_.get(), kAlgorithmBytes);
    if (fusedActivation_) fusedActivation_->warmCaches();
}

// Before the first preparation there is no algorithm, and the range is empty.
util::ByteRange ConvolutionLayer::nextRunReads() const noexcept {
    return simdConvolution_ ? simdConvolution_->nextRunReads() : util::ByteRange{};
}

// The order is fixed: prepare the algorithm, tell it the addend or that there is none, settle the
// activation, normalize the input if the algorithm does not, compute, and last add and activate
// whatever is left to the layer.
void ConvolutionLayer::computeCpu() {
    prepareCpuConvolution();
    const int32_t type = simdConvolution_->getWeightDatatype();
    const int trailing = droppedAxes_;
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> addend = fusedAdd ? getBlobAt(inputs_, inputs_.size() - 1) : nullptr;
    if (fusedAdd && !addend) fail("Invalid addend.");

    std::shared_ptr<Blob> destination = output;
    if (fusedAdd && broadcastsOutput_) destination = internalOutput_;
    // The activation follows the addend: by the algorithm when it takes the addend
    // and adds it first, otherwise by the layer after its own addition.
    const bool sumFirst = afterAddActivation_ != nullptr;
    // Also true for a fused activation that belongs before the addend: afterAddActivation_ is null
    // then, and the layer adds the addend to the activated result.
    const bool activationFirst =
        fusedActivation_ && !(sumFirst && simdConvolution_->addsAddendBeforeActivation());
    if (fusedAdd && (broadcastsOutput_ || activationFirst)) {
        // The layer adds the addend itself: to a result it broadcasts, and after a fused
        // activation on an algorithm that applies it first (the algorithms do not all
        // add an accepted addend on the same side of the activation). The algorithm
        // must not hold an addend from before.
        simdConvolution_->prepare(core::ConstTensor(nullptr, Shape::makeEmpty(),
                                                         util::kDatatypeUndefined, kernelContext()),
                                  dropTrailing(destination->getShape(), trailing));
        addAfterCompute_ = true;
    } else if (fusedAdd) {
        // The addend is aligned at its last axes by putting 1s in front, then cut like the output:
        // [8, 1, 1] becomes [1, 8, 1, 1] and, with one dropped axis, [1, 8, 1]. The subtraction
        // cannot go below zero, and the cut axes have extent 1, because any other addend sets
        // broadcastsOutput_ and takes the branch above.
        const size_t full = kernel_.size() + 2;
        const Shape& a = addend->getShape();
        std::vector<int32_t> dims(full - a.rank(), 1);
        for (uint32_t d : a.dims()) dims.push_back(static_cast<int32_t>(d));
        dims.resize(full - trailing);
        // Kept in a member, not in a local of this branch, so that it is still there when compute
        // adds it.
        addendView_ = addend->getTensorForRead(type)->reshaped(Shape(dims));
        // The algorithm may decline the addend by returning false; the layer then adds it after
        // compute.
        addAfterCompute_ =
            !simdConvolution_->prepare(*addendView_, dropTrailing(output->getShape(), trailing));
    }
    // The output took over the addend's buffer (getInplaceBlobMap): only an algorithm
    // that adds the addend as it writes may run on it.
    if (fusedAdd && addAfterCompute_ && Blob::sharesMainBuffer(*addend, *output)) {
        throw util::exceptions::NodraInternalLogicError(
            "The convolution's output shares the addend's buffer, which it does not add itself.");
    }

    // When the layer adds the addend, the algorithm must not apply the activation, or it would run
    // before the sum and again after it. The other branch sets it anew because an earlier run may
    // have cleared it on a kept algorithm.
    if (sumFirst) {
        if (addAfterCompute_) {
            simdConvolution_->clearActivation();
        } else {
            simdConvolution_->setActivation(afterAddActivation_);
        }
    }

    std::shared_ptr<core::ConstTensor> read = input->getTensorForRead(type);
    // With an input normalization the algorithm declines, the layer normalizes the
    // input first (the normalization's own pass), into a block of the calling thread
    // kept for it: the algorithm's compute scratch then keeps the thread's own block
    // instead of allocating one of its own on every run.
    std::optional<simd::ThreadBlockLease> normalizationLease;
    // Declared outside the block below, like the lease, because the normalized data has to stay
    // valid until compute has read it.
    std::optional<core::ConstTensor> normalized;
    if (hasInputNormalization() &&
        !algorithmNormalizesInput(dropTrailing(destination->getShape(), trailing),
                                  dropTrailing(input->getShape(), trailing))) {
        // The block is sized and filled as floats, so another compute type could not read it.
        if (type != util::kDatatypeFloat32) fail("The input normalization takes float32 only.");
        thread_local simd::ThreadBlock normalizedInputBlock;
        normalizationLease.emplace(normalizedInputBlock,
                                   read->getShape().elementCount() * sizeof(float));
        float* area = reinterpret_cast<float*>(normalizationLease->data());
        normalizeInput(*read, area);
        normalized.emplace(area, read->getShape(), type, kernelContext());
    }
    const core::ConstTensor& source = normalized ? *normalized : *read;
    std::shared_ptr<core::Tensor> target = destination->getTensorForWrite(type);
    if (trailing == 0) {
        // The blobs' tensors have their shapes: no reshaped copies (about 4 K
        // instructions a run).
        simdConvolution_->compute(*target, source);
    } else {
        // These views leave out only axes of extent 1, so the elements and their order stay the
        // same: [1, 16, 98, 1] is handed over as [1, 16, 98].
        simdConvolution_->compute(
            target->reshapedMutable(dropTrailing(destination->getShape(), trailing)),
            source.reshaped(dropTrailing(input->getShape(), trailing)));
    }

    if (fusedAdd && addAfterCompute_) {
        // When the convolution wrote straight into the output, the sum is formed in place on the
        // tensor already at hand. Otherwise `target` is the internal blob, and the output, of the
        // broadcast shape, is opened for writing only here.
        std::shared_ptr<core::Tensor> out =
            destination == output ? target : output->getTensorForWrite(type);
        tensor_op::add(*out, *target, *addend->getTensorForRead(type));
        if (sumFirst) {
            float* data = out->getMutableDataAs<float>();
            const uint64_t count = out->getShape().elementCount();
            // apply counts elements in an int32_t, so a large output is passed in pieces of 2^30:
            // 3 * 2^30 elements, too many for one count, take three calls. Cutting is possible
            // because the activation treats each element by itself.
            constexpr uint64_t kPiece = uint64_t{1} << 30;
            for (uint64_t i = 0; i < count; i += kPiece) {
                afterAddActivation_->apply(data + i,
                                           static_cast<int32_t>(std::min(kPiece, count - i)));
            }
        }
    }
}

// True means that the algorithm normalizes while it computes, and computeCpu gives it the input as
// it is. On false, computeCpu calls normalizeInput first.
bool ConvolutionLayer::algorithmNormalizesInput(const Shape& outputShape, const Shape& inputShape) {
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    // There has to be one scale per input channel: an input [1, 3, 224, 224] needs 3.
    if (shape.rank() < 2 || shape.dims()[1] != normalizationScale_.size()) {
        fail("The input normalization does not match the input.");
    }
    const simd::Convolution::InputNormalization normalization{
        normalizationScale_.data(), normalizationShift_.data(), normalizationLo_, normalizationHi_};
    return simdConvolution_->normalizesInput(&normalization, outputShape, inputShape);
}

// `output` must have room for every element of the input. The data is passed as batch * channels
// rows: [2, 3, 224, 224] makes 6 rows of 50176 elements with a channel count of 3. An input of
// rank 2 has one element per row.
void ConvolutionLayer::normalizeInput(const core::ConstTensor& input, float* output) {
    const Shape& shape = input.getShape();
    const uint64_t channels = shape.dims()[1];
    const uint64_t inner = shape.rank() > 2 ? shape.countFrom(2) : 1;
    BatchNormLayer::normalizeClamped(kernelContext(), input.getDataAs<float>(), output,
                                     shape.dims()[0] * channels, channels, inner,
                                     normalizationScale_.data(), normalizationShift_.data(),
                                     normalizationLo_, normalizationHi_);
}

// ---- accelerator

bool ConvolutionLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // A fused Add has no accelerator form; other kernel lengths stay on the CPU.
    if (!module || fusedAdd || hasInputNormalization()) return false;
    const size_t n = kernel_.size();
    if (n < 1 || n > 3) return false;

    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> weight = getBlobAt(inputs_, 1);
    if (!weight) return false;
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    const dnn::DnnShapeDescriptor in = input->getSettledDims();
    const dnn::DnnShapeDescriptor out = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor w = weight->getSettledDims();
    const dnn::DnnShapeDescriptor b = bias ? bias->getSettledDims() : absentRecord();
    // The arguments are made once and kept in dnnArgs_, so that repeated questions do not make new
    // ones each time. createOrUpdateDnnHandle replaces them when it creates a handle.
    if (fusedActivation_ && !liveArgs()) {
        copyActivationInputs();
        dnnArgs_ = fusedActivation_->makeDnnArgs();
        // A module without this activation would convolve without it: stay on the CPU.
        if (!liveArgs()) return false;
    }
    const dnn::DnnActivationArgsRef args = dnnArgs_;

    switch (n) {
        case 2:
            return module->isConvolution2dSupported(&out, &in, &w, &b, padsBegin_.data(),
                                                    padsEnd_.data(), strides_.data(),
                                                    dilations_.data(), group_, args);
        case 3: {
            // The 3-D query also takes the batch and channel extents. An unsettled shape has none
            // to read, and 0 is passed for both.
            const Shape& shape = input->getShape();
            const bool unsettled = shape.isUnsettled();
            const int32_t dim0 = unsettled ? 0 : saturateToInt32(shape.dims()[0]);
            const int32_t dim1 = unsettled ? 0 : saturateToInt32(shape.dims()[1]);
            return module->isConvolution3dSupported(
                &out, &in, &w, &b, dim0, dim1, outputChannels_, padsBegin_.data(), padsEnd_.data(),
                strides_.data(), dilations_.data(), group_, args);
        }
        // Only one spatial axis is left here, since other lengths were turned away above; the
        // single values at index 0 are passed instead of lists.
        default:
            return module->isConvolution1dSupported(&out, &in, &w, &b, padsBegin_[0], padsEnd_[0],
                                                    strides_[0], dilations_[0], group_, args);
    }
}

// The handle is released first because it was made with the arguments.
void ConvolutionLayer::releaseDnn() {
    releaseDnnHandle();
    releaseDnnActivationArgs(getDnnModule(), dnnArgs_);
}

// Tries to move the existing handle to the current memories and creates a new one only if the
// module declines. The argument references are kept apart on purpose: `args` is made for this
// call, dnnArgs_ holds those of the present handle.
void ConvolutionLayer::createOrUpdateDnnHandle() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);

    const dnn::DnnMemoryRef weightMemory = weight->getDnnMemoryForRead();
    const dnn::DnnMemoryRef inputMemory = input->getDnnMemoryForRead();
    const dnn::DnnMemoryRef biasMemory = bias ? bias->getDnnMemoryForRead() : dnn::DnnMemoryRef();
    const dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    dnn::DnnActivationArgsRef args;
    if (fusedActivation_) {
        copyActivationInputs();
        args = fusedActivation_->makeDnnArgs();
        // Checked before the handle is touched: running without the arguments would silently leave
        // out the activation.
        if (args.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(),
                                           "The fused activation has no accelerator form.");
        }
    }

    if (module->updateConvolutionHandle(getDnnHandle(), outputMemory, inputMemory, weightMemory,
                                        biasMemory, args)) {
        // The handle keeps the arguments it was made with.
        releaseDnnActivationArgs(module, args);
        return;
    }
    // The old arguments have to be released before the assignment, which overwrites the only
    // reference the layer holds to them. The new ones stay in dnnArgs_ as long as the handle,
    // until releaseDnn.
    releaseDnnActivationArgs(module, dnnArgs_);
    dnnArgs_ = args;

    dnn::DnnHandleRef handle;
    switch (kernel_.size()) {
        case 2:
            handle = module->createConvolution2dHandle(
                outputMemory, inputMemory, weightMemory, biasMemory, padsBegin_.data(),
                padsEnd_.data(), strides_.data(), dilations_.data(), group_, dnnArgs_);
            break;
        case 3: {
            const Shape& shape = input->getShape();
            handle = module->createConvolution3dHandle(
                outputMemory, inputMemory, weightMemory, biasMemory,
                saturateToInt32(shape.dims()[0]), saturateToInt32(shape.dims()[1]), outputChannels_,
                padsBegin_.data(), padsEnd_.data(), strides_.data(), dilations_.data(), group_,
                dnnArgs_);
            break;
        }
        case 1:
            handle = module->createConvolution1dHandle(
                outputMemory, inputMemory, weightMemory, biasMemory, padsBegin_[0], padsEnd_[0],
                strides_[0], dilations_[0], group_, dnnArgs_);
            break;
        default:
            throw NodraUnsupportedDnnLayer(
                getDisplayType(), "DnnAccelerator currently support convolution 1D/2D/3D.");
    }
    // An expired reference is the module's sign that it created nothing. It is tested before
    // storing, so the layer does not take it over as its handle.
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "Convolution handle was not created.");
    }
    setDnnHandle(handle);
}

void ConvolutionLayer::computeDnn() {
    // A handle lasts from run to run only with constant weight and bias, the same rule
    // prepareCpuConvolution follows for its algorithm. In other cases it is dropped, so that the
    // next call creates one from the current contents.
    if (!allInputsConstant(inputs_, {1, 2})) releaseDnnHandle();
    // Needed on every run, even with a kept handle, because the input and output memories may
    // differ from those of the last run.
    createOrUpdateDnnHandle();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    module->runConvolution(getDnnHandle());
}

}  // namespace nodra::core
