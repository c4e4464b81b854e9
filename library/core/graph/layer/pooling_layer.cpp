/*
 * Pools windows of an input by maximum, average, L1 or L2, for layers built from ONNX or Caffe
 * nodes. canInferOutputShape turns global windows and automatic pads into plain numbers in the
 * window, stride and pad fields, so it has to run before shape inference and both compute paths,
 * which read those fields as settled. On the CPU a kernel chosen once and cached does the work
 * where one is available; otherwise poolWithOwnLoops runs poolPlane on the (n, c) planes, and that
 * is the path that can write indices. The accelerator path covers maximum and average over one or
 * two spatial axes.
 */
#include "core/graph/layer/pooling_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_selection.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

constexpr uint32_t kMaxAttribute = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// One accepted ONNX operator. Opsets below firstOpset are refused, and mode is a starting value:
// the Lp operators begin as L2, and a p attribute of 1 switches them to L1.
struct OnnxPoolingOp {
    const char* name;
    int32_t firstOpset;
    int32_t mode;
    bool global;
};

constexpr OnnxPoolingOp kOnnxPoolingOps[] = {
    {"MaxPool", 1, PoolingLayer::kModeMax, false},
    {"AveragePool", 1, PoolingLayer::kModeAverage, false},
    {"LpPool", 2, PoolingLayer::kModeL2, false},
    {"GlobalMaxPool", 1, PoolingLayer::kModeMax, true},
    {"GlobalAveragePool", 1, PoolingLayer::kModeAverage, true},
    {"GlobalLpPool", 1, PoolingLayer::kModeL2, true},
};

// Returns null for an unknown name. handlesOnnxOp and the builder both search here, so they agree
// on which names are accepted.
const OnnxPoolingOp* findOnnxPoolingOp(const std::string& opType) {
    for (const OnnxPoolingOp& op : kOnnxPoolingOps) {
        if (opType == op.name) return &op;
    }
    return nullptr;
}

// Window sizes and strides are used as signed 32-bit values by the kernels and as
// counts by the loops: 0 and values past 2^31 - 1 are refused.
bool isUsableWindowValue(int32_t value) { return value > 0; }

// Values past 2^31 - 1 come out negative, for example 4294967295 as -1. The builders rely on this:
// isUsableWindowValue then refuses them for a windowed pooling because they are not positive.
std::vector<int32_t> asInt32(const std::vector<uint32_t>& values) {
    std::vector<int32_t> result;
    result.reserve(values.size());
    for (uint32_t v : values) result.push_back(static_cast<int32_t>(v));
    return result;
}

// A null pointer stands for an attribute that was left out and leaves the fallback in all entries.
// Otherwise values must hold at least count entries, since that many are copied.
void fillAttribute(std::vector<int32_t>& target, uint32_t count, const int32_t* values,
                   int32_t fallback) {
    target.assign(count, fallback);
    if (values != nullptr) std::copy(values, values + count, target.begin());
}

// float -> uint32 rounding towards zero, saturating; NaN gives 0.
uint32_t saturatingSize(float value) {
    // Written as a negated comparison so that NaN ends here too. Together with the upper test this
    // keeps the cast in range, as converting NaN or a value too large for the integer type is
    // undefined in C++.
    if (!(value > 0.0f)) return 0;
    if (value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// ---- the layer's own loops

// What every task of one computation reads.
struct LoopContext {
    size_t rank = 0;                   // spatial axes
    std::vector<uint64_t> outDims;     // spatial output extents O
    std::vector<uint64_t> inDims;      // spatial input extents D
    std::vector<uint64_t> inStrides;   // element strides of the spatial input axes
    std::vector<uint64_t> colStrides;  // column-major numbering of the spatial axes
    std::vector<int64_t> kernel;
    std::vector<int64_t> stride;
    std::vector<int64_t> padsBegin;
    std::vector<int64_t> padsEnd;
    // Element strides of the batch and channel axes; they locate a plane in the output and in the
    // input.
    uint64_t outStride0 = 0, outStride1 = 0;
    uint64_t inStride0 = 0, inStride1 = 0;
    uint64_t positions = 0;  // output positions per (n, c) plane
    // Set when a window size is 0. poolPlane then skips its do-while loop, which would otherwise
    // visit one element before testing the extents.
    bool emptyWindow = false;
    int32_t mode = 0;
    bool countIncludePad = false;
    bool storageOrder = false;
    const float* in = nullptr;
    float* out = nullptr;
    float* indices = nullptr;  // max pooling with indices only
};

// Advances a row-major counter over `extents` (last axis fastest); false after the
// last position.
bool advance(std::vector<uint64_t>& counter, const std::vector<int64_t>& extents) {
    // The index is compared before it is decremented, so the unsigned j stops after axis 0 without
    // wrapping. With extents {2, 3}, {0, 2} becomes {1, 0}, and {1, 2} returns to {0, 0} with the
    // result false.
    for (size_t j = counter.size(); j-- > 0;) {
        if (++counter[j] < static_cast<uint64_t>(extents[j])) return true;
        counter[j] = 0;
    }
    return false;
}

// The same counter for unsigned extents: it steps through the output positions, while the signed
// form steps through the window.
bool advance(std::vector<uint64_t>& counter, const std::vector<uint64_t>& extents) {
    for (size_t j = counter.size(); j-- > 0;) {
        if (++counter[j] < extents[j]) return true;
        counter[j] = 0;
    }
    return false;
}

// One (n, c) plane: every output position, every window element in window order
// (last axis fastest), single-precision accumulation.
void poolPlane(const LoopContext& ctx, uint64_t n, uint64_t c) {
    // Start of this plane in each tensor. A call writes only to the outputs of its own plane, so
    // different planes can run at the same time over one shared context.
    const uint64_t outBase = n * ctx.outStride0 + c * ctx.outStride1;
    const uint64_t inBase = n * ctx.inStride0 + c * ctx.inStride1;
    const size_t r = ctx.rank;
    std::vector<uint64_t> position(r, 0);
    std::vector<uint64_t> element(r, 0);
    std::vector<int64_t> start(r, 0);
    const bool withIndices = ctx.indices != nullptr;

    // f is the flat form of position: both move in row-major order, so outBase + f is the element
    // that belongs to position.
    for (uint64_t f = 0; f < ctx.positions; ++f, advance(position, ctx.outDims)) {
        for (size_t j = 0; j < r; ++j) {
            // The first input coordinate of the window, negative while it lies in the begin
            // padding: stride 2 with a begin pad of 1 gives -1, 1, 3 and so on.
            start[j] = static_cast<int64_t>(position[j]) * ctx.stride[j] - ctx.padsBegin[j];
        }
        float acc =
            ctx.mode == PoolingLayer::kModeMax ? -std::numeric_limits<float>::infinity() : 0.0f;
        uint64_t count = 0;
        // Stays at the largest uint64 when no element beats minus infinity, as in a window that
        // holds nothing but NaN.
        uint64_t best = std::numeric_limits<uint64_t>::max();
        if (!ctx.emptyWindow) {
            std::fill(element.begin(), element.end(), 0);
            do {
                bool inside = true;
                bool padded = true;
                uint64_t offset = 0;
                uint64_t columnMajor = 0;
                for (size_t j = 0; j < r; ++j) {
                    const int64_t p = start[j] + static_cast<int64_t>(element[j]);
                    const auto extent = static_cast<int64_t>(ctx.inDims[j]);
                    if (p < 0 || p >= extent) {
                        inside = false;
                        // Coordinates outside the input are padding only within the declared pads.
                        // A last window added by ceil rounding may reach further: with extent 4
                        // and an end pad of 0, coordinate 4 is neither input nor padding, so it
                        // does not enlarge the divisor of an average.
                        if (p < -ctx.padsBegin[j] || p >= extent + ctx.padsEnd[j]) padded = false;
                    } else {
                        offset += static_cast<uint64_t>(p) * ctx.inStrides[j];
                        columnMajor += static_cast<uint64_t>(p) * ctx.colStrides[j];
                    }
                }
                if (!inside) {
                    // Padding acts as zeros that enter the divisor alone. A window of 2 with one
                    // padded position and the value 6 gives 6 / 2 = 3 when padding is counted, and
                    // 6 / 1 = 6 when it is not.
                    if (ctx.mode == PoolingLayer::kModeAverage && padded && ctx.countIncludePad) {
                        ++count;
                    }
                    // In a do-while loop, continue jumps to the condition, so advance() still
                    // moves on to the next window element.
                    continue;
                }
                const float v = ctx.in[inBase + offset];
                switch (ctx.mode) {
                    case PoolingLayer::kModeMax:
                        if (withIndices) {
                            // Strictly greater: ties keep the first, NaN never wins.
                            if (v > acc) {
                                acc = v;
                                // The index counts through the whole input tensor, since inBase is
                                // included. storageOrder changes the part inside the plane: in a 2
                                // x 3 plane, position (0, 1) is 1 in row-major order and 2 in
                                // column-major order.
                                best = inBase + (ctx.storageOrder ? columnMajor : offset);
                            }
                        } else {
                            acc = acc > v ? acc : v;
                        }
                        break;
                    case PoolingLayer::kModeAverage:
                        ++count;
                        acc += v;
                        break;
                    case PoolingLayer::kModeL1:
                        // Adds the absolute value: -2 and 3 give 5.
                        acc = v < 0.0f ? acc - v : acc + v;
                        break;
                    // L2 collects squares here; the root is taken once, after the window is
                    // complete.
                    default:
                        acc += v * v;
                        break;
                }
            } while (advance(element, ctx.kernel));
        }
        float result = acc;
        if (ctx.mode == PoolingLayer::kModeAverage) {
            // A window in which nothing was counted gives 0 instead of the NaN of 0 / 0.
            result = count > 0 ? acc / static_cast<float>(count) : 0.0f;
        } else if (ctx.mode == PoolingLayer::kModeL2) {
            result = std::sqrt(acc);
        }
        ctx.out[outBase + f] = result;
        if (withIndices) ctx.indices[outBase + f] = static_cast<float>(best);
    }
}

// Values one (n, c) plane reads: each output position reads at most the part of
// its window that lies in the input. Saturated at 2^63.
uint64_t planeReads(const LoopContext& ctx) {
    constexpr uint64_t kLarge = uint64_t{1} << 63;
    // An estimate for dividing the work, not an exact count: 64 positions with a 3 x 3 window over
    // a larger input give 64 * 9 = 576. Starting from at least 1 keeps an empty plane from making
    // the result 0.
    uint64_t reads = std::max<uint64_t>(ctx.positions, 1);
    for (size_t j = 0; j < ctx.rank; ++j) {
        // A window larger than the input axis reads no more than the axis holds, and a size of 0
        // is taken as 1, so the division below has a valid divisor.
        const uint64_t window = std::max<uint64_t>(
            1, std::min(static_cast<uint64_t>(std::max<int64_t>(ctx.kernel[j], 0)), ctx.inDims[j]));
        // The limit is divided before anything is multiplied, so the product cannot overflow: the
        // result stops at 2^63.
        reads = reads > kLarge / window ? kLarge : reads * window;
    }
    return reads;
}

}  // namespace

// Passes the mode through unchanged after a range test, so an unknown mode raises an exception
// before a kernel is chosen for it.
int32_t toPoolingKind(int32_t mode) {
    if (mode < PoolingLayer::kModeMax || mode > PoolingLayer::kModeL2) {
        throw NodraInvalidLayer(util::concatMessage("Unexpected mode=", mode));
    }
    return mode;
}

bool PoolingLayer::handlesOnnxOp(const std::string& opType) {
    return findOnnxPoolingOp(opType) != nullptr;
}

// ---- builders

std::shared_ptr<LayerBase> PoolingLayer::PoolingBuilderBase::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // An empty list is handed over as null, for which the constructor fills in defaults. A list
    // that is not empty must hold spatialRank values, because the constructor copies that many;
    // after that the layer no longer needs the builder's vectors.
    auto dataOf = [](const std::vector<int32_t>& v) { return v.empty() ? nullptr : v.data(); };
    auto layer = std::make_shared<PoolingLayer>(
        spatialRank, dataOf(kernelShape), dataOf(strides), dataOf(padsBegin), dataOf(padsEnd), mode,
        global, autoPad, ceilMode, countIncludePad != 0, storageOrder);
    initLayer(*layer, instance);
    return layer;
}

PoolingLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opset) {
    parseCommonNode(*this, kFormatOnnx, node);
    // Replaces the values inherited from the builder base for ONNX nodes. The Caffe builder leaves
    // the inherited ones in place.
    countIncludePad = 0;
    ceilMode = false;

    const OnnxPoolingOp* op = findOnnxPoolingOp(opType);
    if (op == nullptr) {
        throw NodraLayerInitializeFailed("Unexpected op_name(" + opType + ").");
    }
    checkOpsetWindow(opset, op->firstOpset);
    mode = op->mode;
    global = op->global;
    // GlobalMaxPool and GlobalAveragePool read no attribute at all.
    if (global && mode != kModeL2) return;

    // Kept aside until all attributes are read: checking them needs kernel_shape and auto_pad,
    // which may come later in the node.
    std::vector<int32_t> pads;
    std::vector<int32_t> dilations;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "kernel_shape") {
            kernelShape = asInt32(attribute.getUIntList("ints"));
        } else if (name == "strides") {
            strides = asInt32(attribute.getUIntList("ints"));
        } else if (name == "pads") {
            pads = attribute.getIntList("ints");
        } else if (name == "dilations") {
            dilations = attribute.getIntList("ints");
        } else if (name == "ceil_mode") {
            ceilMode = attribute.getInt("i", 0) != 0;
        } else if (name == "auto_pad") {
            const std::string text = attribute.getString("s", "");
            if (text == "NOTSET") {
                autoPad = kAutoPadNotSet;
            } else if (text == "VALID") {
                autoPad = kAutoPadValid;
            } else if (text == "SAME_UPPER") {
                autoPad = kAutoPadSameUpper;
            } else if (text == "SAME_LOWER") {
                autoPad = kAutoPadSameLower;
            } else {
                throw NodraLayerInitializeFailed("Unsupported auto_pad parameter.");
            }
        } else if (name == "count_include_pad") {
            countIncludePad = attribute.getInt("i", 0) != 0 ? 1 : 0;
        } else if (name == "storage_order") {
            if (opset < 8) throw NodraLayerInitializeFailed("Unsupported storage_order parameter.");
            storageOrder = attribute.getInt("i", 0) != 0;
        } else if (name == "p") {
            // Only 1 and 2 are accepted, so an attribute that carries no value is refused as well,
            // as it reads as 0.
            const int32_t p = attribute.getInt("i", 0);
            if (p == 1) {
                mode = kModeL1;
            } else if (p == 2) {
                mode = kModeL2;
            } else {
                throw NodraLayerInitializeFailed("Unsupported Lp operation.");
            }
        } else {
            failUnknownAttribute(name);
        }
    });

    // Both together would contradict each other: canInferOutputShape overwrites the pads for any
    // automatic mode, and the explicit ones would be lost.
    if (autoPad != kAutoPadNotSet && !pads.empty()) {
        throw NodraLayerInitializeFailed("Invalid auto_pad/pads combination.");
    }
    for (int32_t dilation : dilations) {
        if (dilation != 1) throw NodraLayerInitializeFailed("Unsupported dilations parameter.");
    }
    // kernel_shape alone fixes the number of spatial axes; strides and pads, when given, must
    // match it.
    spatialRank = static_cast<uint32_t>(kernelShape.size());
    if (!strides.empty() && strides.size() != spatialRank) {
        throw NodraLayerInitializeFailed("Unsupported stride parameter.");
    }
    if (!pads.empty() && (pads.size() % 2 != 0 || pads.size() / 2 != spatialRank)) {
        throw NodraLayerInitializeFailed("Unsupported pads size.");
    }
    // The list is cut in the middle: for two axes, {1, 2, 3, 4} gives the begins {1, 2} and the
    // ends {3, 4}.
    if (pads.size() == 2 * static_cast<size_t>(spatialRank) && spatialRank > 0) {
        padsBegin.assign(pads.begin(), pads.begin() + spatialRank);
        padsEnd.assign(pads.begin() + spatialRank, pads.end());
        for (uint32_t i = 0; i < spatialRank; ++i) {
            const auto k = static_cast<uint32_t>(kernelShape[i]);
            // Compared as unsigned numbers, so one test refuses negative pads too: -1 becomes
            // 4294967295, which is not below a usable window size.
            if (static_cast<uint32_t>(padsBegin[i]) >= k ||
                static_cast<uint32_t>(padsEnd[i]) >= k) {
                throw NodraLayerInitializeFailed(
                    "Unsupported pads value. Pad should be smaller than kernel.");
            }
        }
    }
    // A windowed pooling needs a window: no kernel_shape, a zero size or a size past
    // 2^31 - 1 leave nothing the computation could use, and neither does a stride of
    // 0 (the output size divides by it).
    if (!global) {
        if (spatialRank == 0 ||
            !std::all_of(kernelShape.begin(), kernelShape.end(), isUsableWindowValue)) {
            throw NodraLayerInitializeFailed("Unsupported kernel_shape parameter.");
        }
        if (!std::all_of(strides.begin(), strides.end(), isUsableWindowValue)) {
            throw NodraLayerInitializeFailed("Unsupported stride parameter.");
        }
    }
}

PoolingLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "pooling_param");
    if (layer.count("pooling_param") > 0) {
        IPTree& param = layer.getChild("pooling_param");
        // The key engine is accepted in the list, but its value is not read below.
        IPTree::checkKeywords(
            param, {"pool", "pad", "pad_h", "pad_w", "kernel_size", "kernel_h", "kernel_w",
                    "stride", "stride_h", "stride_w", "global_pooling", "engine"});
        const std::string pool = param.getString("pool", "MAX");
        if (pool == "MAX") {
            mode = kModeMax;
        } else if (pool == "AVE") {
            mode = kModeAverage;
        } else {
            throw NodraLayerInitializeFailed("Unsupported pool method(" + pool + ").");
        }
        // The plain keys serve as defaults for the per-axis ones: kernel_size 3 together with
        // kernel_w 5 gives a window of height 3 and width 5.
        const uint32_t pad = param.getUInt("pad", 0);
        const uint32_t kernel = param.getUInt("kernel_size", 0);
        const uint32_t stride = param.getUInt("stride", 1);
        spatialRank = 2;
        const uint32_t padH = param.getUInt("pad_h", pad);
        const uint32_t padW = param.getUInt("pad_w", pad);
        padsBegin = asInt32({padH, padW});
        // There is one pad per axis in this format, so both sides get the same amount.
        padsEnd = padsBegin;
        kernelShape =
            asInt32({param.getUInt("kernel_h", kernel), param.getUInt("kernel_w", kernel)});
        strides = asInt32({param.getUInt("stride_h", stride), param.getUInt("stride_w", stride)});
        global = param.getBool("global_pooling", false);
        // Pads past 2^31 - 1 would turn negative.
        if (padH > kMaxAttribute || padW > kMaxAttribute) {
            throw NodraLayerInitializeFailed("Unsupported pads value.");
        }
    }
    // Global pooling skips these checks because canInferOutputShape replaces its window, strides
    // and pads with values taken from the input shape.
    if (!global) {
        if (spatialRank == 0 ||
            !std::all_of(kernelShape.begin(), kernelShape.end(), isUsableWindowValue)) {
            throw NodraLayerInitializeFailed("Unsupported kernel_size parameter.");
        }
        if (!std::all_of(strides.begin(), strides.end(), isUsableWindowValue)) {
            throw NodraLayerInitializeFailed("Unsupported stride parameter.");
        }
        // A window that lies wholly in the padding takes no input value.
        for (size_t axis = 0; axis < padsBegin.size() && axis < kernelShape.size(); ++axis) {
            if (padsBegin[axis] >= kernelShape[axis]) {
                throw NodraLayerInitializeFailed(
                    util::concatMessage("Unsupported pads value: pad ", padsBegin[axis],
                                        " is not below the kernel size ", kernelShape[axis], "."));
            }
        }
    }
}

// ---- the layer

PoolingLayer::PoolingLayer(uint32_t spatialRank, const int32_t* kernel, const int32_t* strides,
                           const int32_t* padsBegin, const int32_t* padsEnd, int32_t mode,
                           bool global, int32_t autoPad, bool ceilMode, bool countIncludePad,
                           bool storageOrder)
    : autoPad_(autoPad),
      countIncludePad_(countIncludePad),
      mode_(mode),
      global_(global),
      ceilMode_(ceilMode),
      storageOrder_(storageOrder) {
    // A missing window falls back to size 0, which is a placeholder for global pooling until the
    // input shape is known. A missing stride becomes 1 and missing pads become 0.
    fillAttribute(kernelShape_, spatialRank, kernel, 0);
    fillAttribute(strides_, spatialRank, strides, 1);
    fillAttribute(padsBegin_, spatialRank, padsBegin, 0);
    fillAttribute(padsEnd_, spatialRank, padsEnd, 0);
}

PoolingLayer::~PoolingLayer() = default;

void PoolingLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// The second output slot may exist and still be null. Shapes and datatypes are then listed for two
// outputs, but no indices are computed and a cached kernel may be used.
bool PoolingLayer::writesIndices() const {
    return mode_ == kModeMax && outputs_.size() == 2 && outputs_[1] != nullptr;
}

int32_t PoolingLayer::computedOutputCount() const { return writesIndices() ? 2 : 1; }

// Replaces the pads by explicit ones. Setting autoPad_ to NotSet matters as much as the values:
// otherwise canInferOutputShape would compute automatic pads over them.
void PoolingLayer::setPadding(std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd,
                              bool countIncludePad) {
    // Has to look at autoPad_ before the next line clears it. VALID implies no ceil rounding, and
    // this carries that over to the explicit form.
    if (autoPad_ == kAutoPadValid) ceilMode_ = false;
    autoPad_ = kAutoPadNotSet;
    padsBegin_ = std::move(padsBegin);
    padsEnd_ = std::move(padsEnd);
    countIncludePad_ = countIncludePad;
    hasPadding_ = false;
    for (size_t i = 0; i < padsBegin_.size() && i < padsEnd_.size(); ++i) {
        if (padsBegin_[i] != 0 || padsEnd_[i] != 0) hasPadding_ = true;
    }
    // The kernel was chosen and the accelerator handle created for the old pads, so neither may be
    // used again.
    kernelCache_.reset();
    releaseDnnHandle();
}

bool PoolingLayer::canInferOutputShape() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    // Missing, sequence and unsettled inputs and unusable ranks are left to checkBlobs.
    if (!input || input->isSequence() || input->isUnsettled()) return true;
    const Shape& shape = input->getShape();
    const uint32_t rank = shape.rank();
    if (rank < 3) return true;
    const uint32_t spatial = rank - 2;
    if (global_) {
        // The window spans the whole input with stride 1 and no pads, which leaves a single
        // position per plane. An input of [1, 8, 7, 5] gives the window {7, 5}; a new input shape
        // gives a new window on the next call.
        kernelShape_.resize(spatial);
        strides_.assign(spatial, 1);
        padsBegin_.assign(spatial, 0);
        padsEnd_.assign(spatial, 0);
        for (uint32_t i = 0; i < spatial; ++i) {
            kernelShape_[i] = static_cast<int32_t>(shape.dim(static_cast<int32_t>(i + 2)));
        }
    } else if (kernelShape_.size() != spatial) {
        // The loops below index the attributes by input axis and would run past them. checkBlobs
        // refuses this rank with its own message.
        return true;
    } else if (autoPad_ == kAutoPadValid) {
        // VALID keeps windows that lie wholly inside the input, so there are no pads, and rounding
        // up is switched off.
        std::fill(padsBegin_.begin(), padsBegin_.end(), 0);
        std::fill(padsEnd_.begin(), padsEnd_.end(), 0);
        ceilMode_ = false;
    } else if (autoPad_ == kAutoPadSameUpper || autoPad_ == kAutoPadSameLower) {
        for (uint32_t i = 0; i < spatial; ++i) {
            const int64_t s = static_cast<uint32_t>(strides_[i]);
            const int64_t d = shape.dim(static_cast<int32_t>(i + 2));
            const int64_t k = static_cast<uint32_t>(kernelShape_[i]);
            if (s == 0) fail("Unsupported stride parameter.");
            // The pads must make ceil(d / s) windows fit. With d = 6, s = 2 and k = 3 that is 3
            // windows, and total = 2 * 2 + 3 - 6 = 1, split into small 0 and large 1: SAME_UPPER
            // pads the end, SAME_LOWER the begin. With d = 5 the total is 2, one on either side.
            const int64_t total = std::max<int64_t>(0, s * ((d + s - 1) / s - 1) + k - d);
            const int64_t small = total / 2;
            const int64_t large = (total + 1) / 2;
            // Testing the larger half is enough for both casts below, since small is never above
            // large.
            if (large > std::numeric_limits<int32_t>::max()) fail("Pads are out of range.");
            padsBegin_[i] = static_cast<int32_t>(autoPad_ == kAutoPadSameUpper ? small : large);
            padsEnd_[i] = static_cast<int32_t>(autoPad_ == kAutoPadSameUpper ? large : small);
        }
    }
    hasPadding_ = false;
    for (size_t i = 0; i < padsBegin_.size(); ++i) {
        if (padsBegin_[i] != 0 || padsEnd_[i] != 0) hasPadding_ = true;
    }
    return true;
}

void PoolingLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 input blob, but ", inputs_.size(),
                                 " blobs specified."));
    }
    if (mode_ != kModeMax && outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
    if (mode_ == kModeMax && (outputs_.empty() || outputs_.size() > 2)) {
        fail(util::concatMessage("Expected ", 1, "-", 2, " output blobs, but ", outputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const uint32_t rank = input->getShape().rank();
    // The attributes describe rank - 2 spatial axes; any other rank is refused
    // before a dimension past the attributes is read.
    if (rank < 3 || (!global_ && rank != kernelShape_.size() + 2)) fail("Unexpected input dim.");
}

OutputShapeInfoList PoolingLayer::inferOutputShapes() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const Shape& inShape = input->getShape();
    std::vector<uint32_t> dims = {inShape.dim(0), inShape.dim(1)};
    for (size_t i = 0; i < kernelShape_.size(); ++i) {
        if (global_) {
            // A global pooling gives one value per spatial axis, so the window arithmetic below
            // does not apply to it.
            dims.push_back(1);
            continue;
        }
        const uint64_t d = inShape.dim(static_cast<int32_t>(i + 2));
        const uint64_t k = static_cast<uint32_t>(kernelShape_[i]);
        const uint64_t s = static_cast<uint32_t>(strides_[i]);
        // Pads are never negative once built; a directly made layer is held to that.
        if (padsBegin_[i] < 0 || padsEnd_[i] < 0) fail("Unsupported pads value.");
        const uint64_t pb = static_cast<uint64_t>(padsBegin_[i]);
        const uint64_t pe = static_cast<uint64_t>(padsEnd_[i]);
        if (s == 0) fail("Unsupported stride parameter.");
        uint64_t size = 0;
        if (autoPad_ == kAutoPadNotSet) {
            // Tested before the subtraction: the operands are unsigned, and a window larger than
            // the padded input would wrap to a huge size.
            if (pb + pe + d < k) fail("Kernel is larger than the padded input.");
            const uint64_t x = pb + pe + d - k;
            // q is the number of steps after the first window. For d = 6, k = 3, s = 2 without
            // pads, x is 3, so q is 1 rounded down or 2 rounded up, giving 2 or 3 outputs. For d =
            // 3, k = 2, s = 3, rounding up adds a window at position 3, past the input, and the
            // size stays 1.
            const uint64_t q = ceilMode_ ? static_cast<uint64_t>(std::ceil(static_cast<double>(x) /
                                                                           static_cast<double>(s)))
                                         : x / s;
            // A last window is kept only when it starts inside the input or the begin
            // padding; one that would start in the end padding (ceil rounding, or end
            // pads as large as the kernel) covers no input element and is dropped.
            size = q * s >= pb + d ? q : q + 1;
        } else if (autoPad_ == kAutoPadValid) {
            if (d < k) fail("Kernel is larger than the padded input.");
            // d - k + 1 is the number of places where a window fits; one in s of them is used. For
            // d = 7, k = 3, s = 2 that is 5 places and 3 outputs.
            size = saturatingSize(std::ceil(static_cast<float>(d - k + 1) / static_cast<float>(s)));
        } else {
            // The same ceil(d / s) from which canInferOutputShape derived the pads, so pads and
            // output size belong together.
            size = saturatingSize(std::ceil(static_cast<float>(d) / static_cast<float>(s)));
        }
        // A spatial size of 0 is refused here, while the batch and channel sizes in dims[0] and
        // dims[1] are not tested. The upper bound makes the cast below exact.
        if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
            fail("Output size is out of range.");
        }
        dims.push_back(static_cast<uint32_t>(size));
    }
    // From signed sizes, where a batch of 0 is a real size and not an unknown one.
    const Shape shape(std::vector<int64_t>(dims.begin(), dims.end()));
    OutputShapeInfoList infos;
    infos.push_back(OutputShapeInfo(shape));
    // Follows the number of output slots and not writesIndices(), so a null second slot gets a
    // shape too.
    if (mode_ == kModeMax && outputs_.size() == 2) infos.push_back(OutputShapeInfo(shape));
    return infos;
}

DatatypeList PoolingLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    const int32_t type = input ? input->getDatatype() : util::kDatatypeFloat32;
    // Indices are declared as int64, while computeCpu writes them through a float32 tensor.
    if (mode_ == kModeMax && outputs_.size() == 2) {
        return makeDatatypeList({type, util::kDatatypeInt64});
    }
    return makeDatatypeList({type});
}

// The next computeCpu chooses a kernel again, for the spatial sizes it finds then.
void PoolingLayer::clearCache() { kernelCache_.reset(); }

std::string PoolingLayer::getTypeName() {
    switch (mode_) {
        case kModeMax:
            return global_ ? "GlobalMaxPool" : "MaxPool";
        case kModeAverage:
            return global_ ? "GlobalAvgPool" : "AvgPool";
        case kModeL1:
        case kModeL2:
            return global_ ? "GlobalLpPool" : "LpPool";
        default:
            throw NodraInvalidLayer(util::concatMessage("Unexpected mode=", mode_));
    }
}

// ---- CPU

size_t PoolingLayer::poolingFreeLeadingAxes() const {
    // Counts from the first axis and stops at the first one that pools. Windows (1, 2, 2) with
    // strides (1, 2, 2) and no pads give 1; windows and strides of (1, 1, 1) give 2, because the
    // last axis is kept.
    size_t axes = 0;
    // At least one pooled axis is left for the kernel.
    while (axes + 1 < kernelShape_.size() && kernelShape_[axes] == 1 && strides_[axes] == 1 &&
           padsBegin_[axes] == 0 && padsEnd_[axes] == 0) {
        ++axes;
    }
    return axes;
}

namespace {

// [N, C, D1 .. Dk, rest] as [N, C x D1 x .. x Dk, rest]: the same elements in the
// same order. Called for outputs of at most 2^31 - 1 elements, whose planes fit.
Shape foldLeadingAxes(const Shape& shape, size_t axes) {
    // With axes = 1, [2, 3, 5, 8, 8] becomes [2, 15, 8, 8].
    std::vector<uint32_t> dims = {shape.dims()[0], shape.dims()[1]};
    uint64_t planes = shape.dims()[1];
    for (size_t i = 0; i < axes; ++i) planes *= shape.dims()[2 + i];
    dims[1] = static_cast<uint32_t>(planes);
    dims.insert(dims.end(), shape.dims().begin() + 2 + static_cast<std::ptrdiff_t>(axes),
                shape.dims().end());
    return Shape(dims);
}

}  // namespace

void PoolingLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<core::ConstTensor> in = input->getTensorForRead(util::kDatatypeFloat32);
    const Shape& inShape = in->getShape();
    const size_t r = kernelShape_.size();
    if (inShape.rank() != r + 2) fail("Unexpected input dim.");

    // Leading spatial axes that pool nothing (window 1, stride 1, no pads) join the
    // channels, so that a (1, 2, 2) window over video frames runs the 2-D kernels.
    const size_t folded = poolingFreeLeadingAxes();
    // Chosen on the first run and kept for later ones. If no kernel is found the pointer stays
    // null, the layer's own loops do this run, and the choice is tried again on the next.
    if (!kernelCache_ && !writesIndices()) {
        // Cuts the folded axes off an attribute, so the kernel sees the remaining axes alone,
        // matching the spatial sizes below.
        const auto from = [folded](const std::vector<int32_t>& v) {
            return std::vector<int32_t>(v.begin() + static_cast<std::ptrdiff_t>(folded), v.end());
        };
        const std::vector<uint32_t> spatial(
            inShape.dims().begin() + 2 + static_cast<std::ptrdiff_t>(folded), inShape.dims().end());
        kernelCache_ = simd::choosePoolingKernel(
            kernelContext(), toPoolingKind(mode_), countIncludePad_, computedOutputCount(), spatial,
            from(kernelShape_), from(strides_), from(padsBegin_), from(padsEnd_));
    }
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<core::Tensor> out = output->getTensorForWrite(util::kDatatypeFloat32);
    // The kernels count outputs in 32 bits: larger outputs are pooled by the
    // layer's own loops, and an output without elements is not handed to a kernel.
    const uint64_t outputElements = out->getShape().elementCount();
    if (kernelCache_ && outputElements <= uint64_t(std::numeric_limits<int32_t>::max())) {
        if (outputElements == 0) return;
        if (folded == 0) {
            kernelCache_->run(out.get(), in.get());
            return;
        }
        // The merged channel counts agree on both sides: an axis with window 1, stride 1 and no
        // pads has the same size in the output as in the input.
        const core::ConstTensor inView = in->reshaped(foldLeadingAxes(inShape, folded));
        core::Tensor outView = out->reshapedMutable(foldLeadingAxes(out->getShape(), folded));
        kernelCache_->run(&outView, &inView);
        return;
    }

    std::shared_ptr<core::Tensor> indices;
    if (writesIndices()) {
        indices = lockBlob(outputs_, 1)->getTensorForWrite(util::kDatatypeFloat32);
    }
    poolWithOwnLoops(*out, indices.get(), *in);
}

void PoolingLayer::poolWithOwnLoops(core::Tensor& out, core::Tensor* indices,
                                    const core::ConstTensor& in) {
    const Shape& inShape = in.getShape();
    const size_t r = kernelShape_.size();
    if (inShape.rank() != r + 2) fail("Unexpected input dim.");
    // poolPlane works on raw float pointers without bounds tests, so datatypes and plane counts
    // are checked here before the pointers are taken.
    if (in.getDatatype() != util::kDatatypeFloat32 || out.getDatatype() != util::kDatatypeFloat32 ||
        (indices != nullptr && indices->getDatatype() != util::kDatatypeFloat32)) {
        fail("Pooling computes float32 tensors only.");
    }
    const Shape& outShape = out.getShape();
    if (outShape.rank() != r + 2 || outShape.dim(0) != inShape.dim(0) ||
        outShape.dim(1) != inShape.dim(1) ||
        (indices != nullptr && indices->getShape() != outShape)) {
        fail("Output shape does not match the input.");
    }
    LoopContext ctx;
    ctx.rank = r;
    ctx.mode = mode_;
    ctx.countIncludePad = countIncludePad_;
    ctx.storageOrder = storageOrder_;
    ctx.in = in.getDataAs<float>();
    ctx.out = out.getMutableDataAs<float>();
    ctx.indices = indices != nullptr ? indices->getMutableDataAs<float>() : nullptr;
    ctx.inStride0 = inShape.stride(0);
    ctx.inStride1 = inShape.stride(1);
    ctx.outStride0 = outShape.stride(0);
    ctx.outStride1 = outShape.stride(1);
    // In row-major order the stride of the channel axis is the number of elements in one plane: an
    // output of [1, 4, 3, 5] gives 15.
    ctx.positions = outShape.stride(1);
    uint64_t columnStride = 1;
    for (size_t j = 0; j < r; ++j) {
        const auto axis = static_cast<int32_t>(j + 2);
        ctx.outDims.push_back(outShape.dim(axis));
        ctx.inDims.push_back(inShape.dim(axis));
        ctx.inStrides.push_back(inShape.stride(axis));
        // Here the first spatial axis is the fastest: an input plane of 2 x 3 gives the strides 1
        // and 2.
        ctx.colStrides.push_back(columnStride);
        columnStride *= inShape.dim(axis);
        ctx.kernel.push_back(static_cast<uint32_t>(kernelShape_[j]));
        ctx.stride.push_back(static_cast<uint32_t>(strides_[j]));
        ctx.padsBegin.push_back(padsBegin_[j]);
        ctx.padsEnd.push_back(padsEnd_[j]);
        if (ctx.kernel.back() == 0) ctx.emptyWindow = true;
    }

    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    const LoopContext& shared = ctx;
    // Handles a rectangle of batches and channels. It refers to ctx in this stack frame, so all
    // tasks have to be finished before the method returns.
    const auto planes = [&shared](int64_t n0, int64_t n1, int64_t c0, int64_t c1) {
        for (int64_t n = n0; n < n1; ++n) {
            for (int64_t c = c0; c < c1; ++c) {
                poolPlane(shared, static_cast<uint64_t>(n), static_cast<uint64_t>(c));
            }
        }
    };
    // Without a thread pool, the calling thread computes all planes itself.
    if (!pool) {
        planes(0, inShape.dim(0), 0, inShape.dim(1));
        return;
    }
    // A window value costs about what an element of a copy does: the element minimum.
    util::parallelFor2DWork(*pool, 0, inShape.dim(0), 1, 0, inShape.dim(1), 1, planeReads(ctx),
                            util::kMinTaskElements, planes);
}

// ---- accelerator

PoolingLayer::DnnWindow PoolingLayer::dnnWindow() const {
    // A single spatial axis is described as a window of height 1, with the vertical pads left at 0
    // by the initialisation. The fields are indexed without a test, so there must be at least one
    // axis; further axes beyond two would be ignored.
    DnnWindow w{};
    if (kernelShape_.size() == 1) {
        w.kernelH = 1;
        w.kernelW = kernelShape_[0];
        w.strideH = 1;
        w.strideW = strides_[0];
        w.padsW[0] = padsBegin_[0];
        w.padsW[1] = padsEnd_[0];
    } else {
        w.kernelH = kernelShape_[0];
        w.kernelW = kernelShape_[1];
        w.strideH = strides_[0];
        w.strideW = strides_[1];
        w.padsH[0] = padsBegin_[0];
        w.padsH[1] = padsEnd_[0];
        w.padsW[0] = padsBegin_[1];
        w.padsW[1] = padsEnd_[1];
    }
    return w;
}

bool PoolingLayer::isDnnSupported() {
    if (mode_ == kModeL1 || mode_ == kModeL2) return false;
    // Must come before dnnWindow(), which describes no more than two axes and reads the first
    // without a test.
    if (kernelShape_.empty() || kernelShape_.size() > 2) return false;
    // Counts slots, so a second output keeps the layer off the accelerator even when it is null.
    if (outputs_.size() != 1) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const dnn::DnnShapeDescriptor inRec = lockFirstBlob(inputs_)->getSettledDims();
    // Inferred afresh instead of being read from the output blob. A window that does not fit
    // raises an exception here rather than giving false.
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const DnnWindow w = dnnWindow();
    // The third argument is 0 for maximum and 1 for average; L1 and L2 were turned away above.
    return module->isPoolingSupported(&outRec, &inRec, mode_ != kModeMax ? 1 : 0, w.kernelH,
                                      w.kernelW, w.padsH, w.padsW, w.strideH, w.strideW,
                                      countIncludePad_);
}

void PoolingLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    dnn::DnnMemoryRef inMem = lockFirstBlob(inputs_)->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    // The update passes the two memories and nothing else. Window, strides and pads are set when
    // the handle is created, which is why a handle must be released once one of them changes.
    if (!module->updatePoolingHandle(getDnnHandle(), outMem, inMem)) {
        const DnnWindow w = dnnWindow();
        dnn::DnnHandleRef handle = module->createPoolingHandle(
            outMem, inMem, mode_ != kModeMax ? 1 : 0, w.kernelH, w.kernelW, w.padsH, w.padsW,
            w.strideH, w.strideW, countIncludePad_);
        // Checked before the handle is stored, so runPooling is not reached with a handle that was
        // never made.
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create pooling handle.");
        }
        setDnnHandle(handle);
    }
    module->runPooling(getDnnHandle());
}

}  // namespace nodra::core
