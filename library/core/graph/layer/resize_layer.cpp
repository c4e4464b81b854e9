/*
 * Resizes a tensor along its axes by scales or target sizes, for the ONNX operators Resize and
 * Upsample. The builder turns node attributes into modes. canInferOutputShape then collects the
 * scales, from an input, an attribute or sizes divided by the input shape, and checkBlobs, shape
 * inference, prepareCpu and both compute paths rely on them. On the accelerator the work goes to a
 * module handle. On the CPU a cached SIMD kernel runs if one can be created, otherwise
 * computeTables works from one lookup table per axis. clearCache drops the derived scales and the
 * kernel together.
 */
#include "core/graph/layer/resize_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/resize.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::exceptions::NodraUnsupportLayer;
using util::ptree::IPTree;

namespace {

// Input 0 may have at most this rank.
constexpr uint32_t kResizeMaxRank = 31;
// Linear mode blends 2^k corners for k resized leading axes; more are refused.
constexpr uint32_t kMaxLinearBlendAxes = 12;

// Truncation toward zero, saturated to int32; NaN gives 0.
int32_t saturateToInt32(double value) {
    // NaN compares false with everything, so it needs its own test. Converting a double outside
    // the int32 range is undefined behaviour in C++, which is why both ends are cut off before the
    // cast: 3e9 gives 2147483647 and -1.7 gives -1.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Returns the blob's elements as a float32 copy, whatever type the blob holds, so int64 sizes and
// float64 roi values can be handled like scales. An empty blob gives an empty vector without its
// tensor being requested.
std::vector<float> readInputFloats(Blob& blob) {
    const uint64_t count = blob.getShape().elementCount();
    std::vector<float> values(count);
    if (count == 0) return values;
    std::shared_ptr<core::ConstTensor> tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* data = tensor->getDataAs<float>();
    std::copy(data, data + count, values.begin());
    return values;
}

// Input coordinate of output index i along one axis.
float sourceCoordinate(int32_t mode, uint32_t i, float scale, uint32_t nOut, uint32_t nIn,
                       float start, float end) {
    // The inverse is taken in double and the result narrowed once at the end. With half pixel and
    // scale 2, index 0 maps to 0.5 * 0.5 - 0.5 = -0.25 and index 3 to 3.5 * 0.5 - 0.5 = 1.25.
    // Results may be negative or lie beyond the last input index; the table builders deal with
    // that.
    const double inv = 1.0 / static_cast<double>(scale);
    const double index = i;
    switch (mode) {
        case ResizeLayer::kHalfPixel:
            return static_cast<float>((index + 0.5) * inv - 0.5);
        case ResizeLayer::kPytorchHalfPixel:
            return nOut > 1 ? static_cast<float>((index + 0.5) * inv - 0.5) : 0.0f;
        case ResizeLayer::kAlignCorners: {
            // This mode ignores the scale and maps the first and last output onto the first and
            // last input. With nIn 3 and nOut 5, index 3 gives 3 * 2 / 4 = 1.5. A single output
            // would divide by zero, so its factor is 1, and index 0 then gives 0. The product is
            // 64-bit because two uint32 factors can overflow 32 bits.
            const float f = nOut == 1 ? 1.0f : 1.0f / static_cast<float>(nOut - 1);
            const uint64_t product = uint64_t{i} * (nIn > 0 ? nIn - 1 : 0);
            return static_cast<float>(product) * f;
        }
        case ResizeLayer::kAsymmetric:
            return static_cast<float>(index * inv);
        case ResizeLayer::kTfHalfPixelForNn:
            return static_cast<float>((index + 0.5) * inv);
        case ResizeLayer::kTfCropAndResize: {
            const double last = nIn > 0 ? static_cast<double>(nIn - 1) : 0.0;
            // start and end are fractions of the axis. With nIn 5, nOut 3, start 0.25 and end
            // 0.75, index 1 gives 1 * (0.5 * 4 / 2) + 0.25 * 4 = 2. A single output has no step to
            // divide by and takes the middle of the crop instead, here also 2.
            if (nOut > 1) {
                const double extent = static_cast<float>(end - start);
                return static_cast<float>(index * (extent * last / (nOut - 1)) + start * last);
            }
            return static_cast<float>(static_cast<double>(static_cast<float>(start + end)) * 0.5 *
                                      last);
        }
        default:
            return 0.0f;
    }
}

// Turns a coordinate into a whole number, still as a float and still unclamped. The modes differ
// at ties: for 1.5, kRoundPreferFloor gives ceil(1.0) = 1 and kRoundPreferCeil gives 2. kSimple
// depends on the direction of the resize: it rounds up when shrinking and truncates otherwise.
float roundNearest(int32_t nearestMode, float x, float scale) {
    switch (nearestMode) {
        case ResizeLayer::kSimple:
            return !(scale >= 1.0f) ? std::ceil(x) : std::trunc(x);
        case ResizeLayer::kRoundPreferFloor:
            return std::ceil(x - 0.5f);
        case ResizeLayer::kRoundPreferCeil:
            return std::round(x);
        case ResizeLayer::kFloor:
            return std::floor(x);
        default:
            return std::ceil(x);
    }
}

// Whether x lies outside [0, nIn - 1] (NaN counts as outside).
bool isOutside(float x, uint32_t nIn) {
    return !(x >= 0.0f && x <= static_cast<float>(nIn) - 1.0f);
}

// Source of one output index along one axis: the input index to read, or the extrapolation value
// when outside is set.
struct NearestEntry {
    uint32_t index;
    bool outside;
};

// Two-point blend for one output index: index counts with weight and index + 1 with 1 - weight. A
// weight of 1 means that index + 1 must not be read, since it may lie past the end of the axis.
struct LinearTap {
    uint32_t index;
    float weight;
    bool outside;
};

// Four-point blend for one output index, over the input indices first to first + 3. Unlike the
// nearest and linear indices, first is not clamped and can be negative, so the reader has to clamp
// each of the four.
struct CubicTap {
    int32_t first;
    float weights[4];
    bool outside;
};

// What a table builder needs to know about one axis. nIn must be at least 1, because the builders
// compute nIn - 1 unsigned; computeCpu refuses an empty input before any table is built. start and
// end matter to the crop mode alone.
struct AxisSetting {
    int32_t coordinateMode;
    uint32_t nOut;
    uint32_t nIn;
    float start;
    float end;
    float scale;
    bool cropped;
};

// Nearest entries; indices always within [0, nIn - 1] so that every read is in
// bounds (entries outside the crop are flagged, not read).
std::vector<NearestEntry> buildNearestTable(const AxisSetting& a, int32_t nearestMode) {
    std::vector<NearestEntry> table(a.nOut);
    for (uint32_t i = 0; i < a.nOut; ++i) {
        // Scale 1 maps each index onto itself, without coordinate mode, rounding or crop. The
        // linear and cubic builders take the same shortcut, so an axis that isn't resized passes
        // its values through.
        if (a.scale == 1.0f) {
            table[i] = {std::min(i, a.nIn - 1), false};
            continue;
        }
        const float x = sourceCoordinate(a.coordinateMode, i, a.scale, a.nOut, a.nIn, a.start, a.end);
        const float rounded = roundNearest(nearestMode, x, a.scale);
        // Negative coordinates are raised to 0 before the conversion, since the index becomes
        // unsigned on the next line and -1 would turn into a huge value that ends up at the last
        // element.
        const int32_t index = saturateToInt32(std::max(rounded, 0.0f));
        table[i].index = std::min(static_cast<uint32_t>(index), a.nIn - 1);
        // The crop test uses the coordinate before rounding. An x of -0.25 rounds to index 0, yet
        // counts as outside and gets the extrapolation value.
        table[i].outside = a.cropped && isOutside(x, a.nIn);
    }
    return table;
}

std::vector<LinearTap> buildLinearTable(const AxisSetting& a) {
    std::vector<LinearTap> table(a.nOut);
    for (uint32_t i = 0; i < a.nOut; ++i) {
        if (a.scale == 1.0f) {
            table[i] = {std::min(i, a.nIn - 1), 1.0f, false};
            continue;
        }
        const float x = sourceCoordinate(a.coordinateMode, i, a.scale, a.nOut, a.nIn, a.start, a.end);
        const int32_t floorIndex = std::max(saturateToInt32(std::floor(x)), 0);
        LinearTap tap;
        // With nIn 4, x = 1.25 gives index 1 and weight 0.75, so input 2 adds the other 0.25. At x
        // = 3 or above the index is 3 with weight 1, and below 0 it is 0 with weight 1, which
        // repeats the edge value.
        tap.index = std::min(static_cast<uint32_t>(floorIndex), a.nIn - 1);
        // Only a coordinate strictly inside the last interval blends with index + 1.
        tap.weight = x >= 0.0f && x < static_cast<float>(a.nIn) - 1.0f
                         ? 1.0f - (x - static_cast<float>(tap.index))
                         : 1.0f;
        tap.outside = a.cropped && isOutside(x, a.nIn);
        table[i] = tap;
    }
    return table;
}

// Computes the four cubic convolution weights for coordinate x with coefficient a. For x = 2.5 and
// a = -0.75, first is 1 and t is 0.5, which gives -0.09375, 0.59375, 0.59375 and -0.09375; they
// add up to 1. outside is set here without regard to the mode, and buildCubicTable clears it when
// there is no crop.
CubicTap cubicTap(float x, uint32_t nIn, double a, bool excludeOutside) {
    CubicTap tap;
    const double f = std::floor(static_cast<double>(x));
    tap.first = saturateToInt32(f - 1.0);
    const double t = std::fabs(static_cast<double>(x) - f);
    tap.outside = isOutside(x, nIn);
    double w[4];
    w[0] = a * (std::pow(t + 1, 3) - 5 * std::pow(t + 1, 2) + 8 * (t + 1) - 4);
    w[1] = (a + 2) * std::pow(t, 3) - (a + 3) * std::pow(t, 2) + 1;
    w[2] = (a + 2) * std::pow(std::fabs(1 - t), 3) - (a + 3) * std::pow(1 - t, 2) + 1;
    w[3] = a * (std::pow(2 - t, 3) - 5 * std::pow(2 - t, 2) + 8 * (2 - t) - 4);
    for (int k = 0; k < 4; ++k) tap.weights[k] = static_cast<float>(w[k]);
    // Neighbours beyond the axis lose their weight and the rest are scaled back to a sum of 1. In
    // the example above, losing the first tap leaves 1.09375, so 0.59375 becomes about 0.543. If
    // no weight is left, the division is skipped and the weights stay 0.
    if (excludeOutside) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) {
            // The sum is formed in 64 bits because first may sit at the int32 limit after
            // saturation, where adding k would overflow.
            const int64_t index = int64_t{tap.first} + k;
            if (index < 0 || index > int64_t{nIn} - 1) tap.weights[k] = 0.0f;
            sum += tap.weights[k];
        }
        if (sum != 0.0f) {
            for (float& weight : tap.weights) weight /= sum;
        }
    }
    return tap;
}

std::vector<CubicTap> buildCubicTable(const AxisSetting& a, float coeff, bool excludeOutside) {
    std::vector<CubicTap> table(a.nOut);
    for (uint32_t i = 0; i < a.nOut; ++i) {
        if (a.scale == 1.0f) {
            // Here first is the sample itself rather than its left neighbour, so the whole weight
            // lies on tap 0. Giving it to tap 1, where an ordinary entry has its floor index,
            // would shift the axis by one.
            table[i] = {static_cast<int32_t>(std::min(i, a.nIn - 1)), {1.0f, 0.0f, 0.0f, 0.0f}, false};
            continue;
        }
        const float x = sourceCoordinate(a.coordinateMode, i, a.scale, a.nOut, a.nIn, a.start, a.end);
        table[i] = cubicTap(x, a.nIn, coeff, excludeOutside);
        if (!a.cropped) table[i].outside = false;
    }
    return table;
}

// Row-major strides in elements, not bytes: dims {2, 3, 4} give {12, 4, 1}. The last stride is 1,
// and an empty list gives an empty list.
std::vector<uint64_t> stridesOf(const std::vector<uint32_t>& dims) {
    std::vector<uint64_t> strides(dims.size(), 1);
    for (size_t j = dims.size(); j-- > 1;) strides[j - 1] = strides[j] * dims[j];
    return strides;
}

}  // namespace

bool ResizeLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "Resize" || opType == "Upsample";
}

ResizeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opset)
    : opset(opset) {
    if (opType == "Resize") {
        opKind = kResize;
        checkOpsetWindow(opset, 10, 24);
    } else if (opType == "Upsample") {
        opKind = kUpsample;
        checkOpsetWindow(opset, 7, 9);
    } else {
        throw NodraLayerInitializeFailed("Unexpected Operation.");
    }
    // These defaults have to be set before the attributes are read, so that an attribute in the
    // node can override them. Upsample and Resize at opset 10 keep the builder's initial modes.
    if (opKind == kResize && opset >= 11) {
        coordinateMode = kHalfPixel;
        nearestMode = kRoundPreferFloor;
    }
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "nearest") {
                resizeMode = kNearest;
            } else if (value == "linear") {
                resizeMode = kLinear;
            } else if (value == "cubic" && opKind == kResize) {
                // Cubic is accepted for Resize alone; on an Upsample node the same value ends in
                // the error below.
                resizeMode = kCubic;
            } else {
                throwUnexpectedAttributeValue(opset, name, value);
            }
        } else if (name == "nearest_mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "round_prefer_floor") {
                nearestMode = kRoundPreferFloor;
            } else if (value == "round_prefer_ceil") {
                nearestMode = kRoundPreferCeil;
            } else if (value == "floor") {
                nearestMode = kFloor;
            } else if (value == "ceil") {
                nearestMode = kCeil;
            } else {
                throwUnexpectedAttributeValue(opset, name, value);
            }
        } else if (name == "coordinate_transformation_mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "half_pixel") {
                coordinateMode = kHalfPixel;
            } else if (value == "pytorch_half_pixel") {
                coordinateMode = kPytorchHalfPixel;
            } else if (value == "align_corners") {
                coordinateMode = kAlignCorners;
            } else if (value == "asymmetric") {
                coordinateMode = kAsymmetric;
            } else if (value == "tf_half_pixel_for_nn" && opset <= 12) {
                coordinateMode = kTfHalfPixelForNn;
            } else if (value == "tf_crop_and_resize") {
                coordinateMode = kTfCropAndResize;
            } else if (value == "half_pixel_symmetric") {
                // A value or attribute that is recognised but not implemented raises
                // NodraUnsupportLayer, as opposed to the unexpected-value error for unknown ones.
                // keep_aspect_ratio_policy and antialias below do the same, but pass when they ask
                // for the plain behaviour.
                throw NodraUnsupportLayer(
                    "coordinate_transformation_mode: half_pixel_symmetric is not supported.");
            } else {
                throwUnexpectedAttributeValue(opset, name, value);
            }
        } else if (name == "cubic_coeff_a") {
            cubicCoeffA = attribute.getFloat("f", 0.0f);
        } else if (name == "exclude_outside") {
            excludeOutside = attribute.getInt("i", 0) == 1;
        } else if (name == "extrapolation_value") {
            extrapolationValue = attribute.getFloat("f", 0.0f);
        } else if (name == "scales" && opset <= 8) {
            // Resize starts at opset 10 here, so this branch can be reached by Upsample at opsets
            // 7 and 8. From opset 9 on, the scales come from an input and an attribute of this
            // name falls through to failUnknownAttribute.
            scalesAttribute = attribute.getFloatList("floats");
        } else if (name == "keep_aspect_ratio_policy") {
            if (attribute.getString("s", "") != "stretch") {
                throw NodraUnsupportLayer("attribute: keep_aspect_ratio_policy is not supported.");
            }
        } else if (name == "antialias") {
            if (attribute.getInt("i", 0) != 0) {
                throw NodraUnsupportLayer("attribute: antialias is not supported.");
            }
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ResizeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ResizeLayer>(opset, opKind, resizeMode, nearestMode,
                                               coordinateMode, cubicCoeffA, excludeOutside,
                                               extrapolationValue, scalesAttribute);
    initLayer(*layer, instance);
    return layer;
}

ResizeLayer::ResizeLayer(int32_t opset, int32_t opKind, int32_t resizeMode, int32_t nearestMode,
                         int32_t coordinateMode, float cubicCoeffA, bool excludeOutside,
                         float extrapolationValue, std::vector<float> scalesAttribute)
    : opset_(opset),
      scalesAttribute_(std::move(scalesAttribute)),
      opKind_(opKind),
      resizeMode_(resizeMode),
      nearestMode_(nearestMode),
      coordinateMode_(coordinateMode),
      cubicCoeffA_(cubicCoeffA),
      excludeOutside_(excludeOutside),
      extrapolationValue_(extrapolationValue) {}

ResizeLayer::~ResizeLayer() = default;

// After this call readScales reports false for scales derived from sizes or the attribute until
// buildInternalScale has run again. The kernel goes too, because it was created with the old
// scales. internalScaleBlob_ may stay, since its contents are compared with the new values before
// it is used.
void ResizeLayer::clearCache() {
    internalScale_.clear();
    hasInternalScale_ = false;
    cpuKernel_.reset();
}

// Sizes win over scales: when this is true, scaleInput returns null and the scales come from
// buildInternalScale.
bool ResizeLayer::usesSizes() const {
    if (opKind_ == kUpsample) return false;
    return inputs_.size() == 4 && getBlobAt(inputs_, 3) != nullptr;
}

std::shared_ptr<Blob> ResizeLayer::getSizesBlob() const {
    if (opKind_ == kUpsample) return nullptr;
    return getBlobAt(inputs_, 3);
}

// Input that carries the scales, whose place depends on the operator and opset: input 1 for
// Upsample 9 and Resize 10, input 2 for later Resize, where the roi takes place 1. Null means that
// they come from the attribute or the sizes, and callers then turn to the internal scale.
std::shared_ptr<Blob> ResizeLayer::scaleInput() const {
    if (opKind_ == kUpsample) return opset_ == 9 ? getBlobAt(inputs_, 1) : nullptr;
    if (usesSizes()) return nullptr;
    return getBlobAt(inputs_, opset_ == 10 ? 1 : 2);
}

// Derives the scales when no input holds them directly. Older Upsample copies its attribute once.
// With sizes, each scale is size / input dimension, so 6 over 4 gives 1.5. It returns quietly
// while the sizes or the input shape are unknown, leaving hasInternalScale_ as it was;
// canInferOutputShape calls it again on its next pass.
void ResizeLayer::buildInternalScale() {
    if (opKind_ == kUpsample && opset_ <= 8) {
        if (!hasInternalScale_) {
            internalScale_ = scalesAttribute_;
            hasInternalScale_ = true;
        }
        return;
    }
    if (!usesSizes()) return;
    std::shared_ptr<Blob> sizes = getBlobAt(inputs_, 3);
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    if (!data || data->isSequence() || sizes->isSequence()) return;
    if (!sizes->hasStaticData() || data->getShape().isUnsettled()) return;
    const Shape& inputShape = data->getShape();
    const Shape& sizesShape = sizes->getShape();
    if (sizesShape.rank() != 1 || sizesShape.dim(-1) != inputShape.rank()) {
        throw NodraBroken("Invalid input dimension and weight(size).");
    }
    if (hasInternalScale_ && sizes->isConstant()) return;
    // The old scales and the kernel built from them go before new ones are computed. Sizes that
    // aren't constant come through here on each call, so their kernel is created anew as well.
    clearCache();
    const std::vector<float> values = readInputFloats(*sizes);
    std::vector<float> scales(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        scales[i] = values[i] / static_cast<float>(inputShape.dims()[i]);
    }
    internalScale_ = std::move(scales);
    hasInternalScale_ = true;
}

// Wraps the derived scales in a blob, because the accelerator module takes them as a tensor. The
// blob is replaced when the number of scales changes and rewritten when their values change;
// otherwise the existing one is returned. Null means that there are no scales to wrap.
std::shared_ptr<Blob> ResizeLayer::internalScaleBlob() {
    if (!hasInternalScale_ || internalScale_.empty()) return nullptr;
    const Shape shape(static_cast<uint32_t>(internalScale_.size()), 4u);
    if (!internalScaleBlob_ || internalScaleBlob_->getShape() != shape) {
        internalScaleBlob_ = std::make_shared<Blob>(name_ + "_internal_scales", instance_);
        internalScaleBlob_->setDatatype(util::kDatatypeFloat32);
        internalScaleBlob_->setShape(shape);
        internalScaleBlobValues_.clear();
    }
    if (internalScaleBlobValues_ != internalScale_) {
        float* bytes = internalScaleBlob_->getTensorForWrite(util::kDatatypeFloat32)
                           ->getMutableDataAs<float>();
        for (size_t i = 0; i < internalScale_.size(); ++i) {
            // Each scale is spread over four floats, one for each byte of its bit pattern, lowest
            // byte first. A scale of 1.5 has the bits 0x3FC00000 and is stored as 0, 0, 192, 63,
            // which is why the shape has a second axis of 4. memcpy reads the bits without
            // breaking the aliasing rules.
            uint32_t bits;
            std::memcpy(&bits, &internalScale_[i], sizeof bits);
            for (size_t b = 0; b < 4; ++b)
                bytes[4 * i + b] = static_cast<float>((bits >> (8 * b)) & 0xFFu);
        }
        internalScaleBlob_->finishUpdate();
        internalScaleBlobValues_ = internalScale_;
    }
    return internalScaleBlob_;
}

// Single access point to the scales, wherever they come from. False means that the values aren't
// known yet, which callers treat as a reason to wait or to report; a scale input that isn't
// one-dimensional is an error and throws. Derived scales must have been built by
// buildInternalScale first.
bool ResizeLayer::readScales(std::vector<float>& scales) {
    if ((opKind_ == kUpsample && opset_ <= 8) || usesSizes()) {
        if (!hasInternalScale_) return false;
        scales = internalScale_;
        return true;
    }
    std::shared_ptr<Blob> blob = scaleInput();
    if (!blob || blob->isSequence()) return false;
    if (blob->getShape().rank() != 1) throw NodraBroken("Unexpected size of weight data.");
    if (!blob->hasStaticData() || blob->getShape().isEmpty()) return false;
    scales = readInputFloats(*blob);
    return true;
}

bool ResizeLayer::canInferOutputShape() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) return true;  // refused by checkBlobs
    }
    // Must come before readScales, which hands out the derived scales but doesn't compute them.
    buildInternalScale();
    // No input can carry the scales: checkBlobs reports the missing input.
    if (!usesSizes() && !(opKind_ == kUpsample && opset_ <= 8) && !scaleInput()) return true;
    std::vector<float> scales;
    return readScales(scales) && !scales.empty();
}

void ResizeLayer::checkBlobs() {
    // This throws, so the code after each check may rely on what was tested, such as data being
    // non-null further down.
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    if (data && data->getShape().rank() > kResizeMaxRank) {
        fail("Input of more than 32 dimensions is not supported.");
    }
    size_t outputCount = 0;
    for (const std::shared_ptr<Blob>& output : outputs_) outputCount += output ? 1 : 0;
    if (outputCount != 1 || outputs_.size() != 1) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    if (onnx_ != kFormatOnnx) {
        if (inputs_.size() != 1) {
            fail(concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                               " input and ", outputs_.size(), " output blobs specified."));
        }
        return;
    }
    if (!data) fail("input[0] is unspecified.");
    const size_t count = inputs_.size();
    // At these opsets the inputs are data and scales and nothing else, so the roi and sizes checks
    // below don't apply. Past this block and the next, the layer is a Resize of opset 11 or later.
    if ((opKind_ == kUpsample && opset_ == 9) || (opKind_ == kResize && opset_ == 10)) {
        if (count != 2) {
            fail(concatMessage("Expected ", 2, " input blobs, but ", count, " blobs specified."));
        }
        return;
    }
    if (opKind_ == kUpsample) {
        if (count != 1) {
            fail(concatMessage("Expected ", 1, " input blobs, but ", count, " blobs specified."));
        }
        return;
    }
    if (count != 3 && count != 4) {
        fail(concatMessage("Expected ", 3, "-", 4, " input blobs, but ", count,
                           " blobs specified."));
    }
    std::shared_ptr<Blob> roi = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> scales = getBlobAt(inputs_, 2);
    std::shared_ptr<Blob> sizes = getBlobAt(inputs_, 3);
    if (roi) {
        const int32_t type = roi->getDatatype();
        if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat64 &&
            type != util::kDatatypeFloat16 && type != util::kDatatypeBfloat16) {
            fail(concatMessage("Unexpected input[", 1,
                               "] datatype. Expected is float32|float64|float16|bfloat16, but "
                               "actual is ",
                               util::datatypeName(type), " ."));
        }
    }
    auto checkType = [&](const std::shared_ptr<Blob>& blob, int32_t index, int32_t expected) {
        if (blob && blob->getDatatype() != expected) {
            fail(concatMessage("Unexpected input[", index, "] datatype. Expected is ",
                               util::datatypeName(expected), " but actual is ",
                               util::datatypeName(blob->getDatatype()), " ."));
        }
    };
    checkType(scales, 2, util::kDatatypeFloat32);
    checkType(sizes, 3, util::kDatatypeInt64);
    // The two null tests are equal when both inputs are present or both are absent, so this
    // refuses both cases and leaves exactly one source for the output shape.
    if (opset_ >= 13 && count == 4 && (scales == nullptr) == (sizes == nullptr)) {
        fail("Only one of scales and sizes can be specified.");
    }
    if (opset_ <= 12 && !roi) fail(concatMessage("Opset is ", opset_, " but roi is unspecified."));
}

OutputShapeInfoList ResizeLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    const uint32_t rank = input.rank();
    std::vector<int32_t> dims(rank);
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    // Given sizes are taken as they are. Going through the derived scales would compute floor(dim
    // * (size / dim)), which float rounding can leave one too small.
    std::shared_ptr<Blob> sizes = getSizesBlob();
    if (sizes) {
        const std::vector<float> values = readInputFloats(*sizes);
        if (values.size() != rank) fail("Invalid input dimension and weight(size).");
        for (uint32_t i = 0; i < rank; ++i) {
            const int32_t size = saturateToInt32(values[i]);
            if (size < 0) fail(concatMessage("sizes[", i, "] is negative: ", size, "."));
            dims[i] = size;
        }
    } else {
        std::vector<float> scales;
        if (!readScales(scales)) fail("scales are not known.");
        if (scales.size() < rank) {
            fail(concatMessage(scales.size(), " scales given for an input of rank ", rank, "."));
        }
        for (uint32_t i = 0; i < rank; ++i) {
            const uint32_t d = input.dims()[i];
            // Written as a negated comparison so that NaN is refused together with negative
            // values.
            if (!(scales[i] >= 0.0f)) {
                fail(concatMessage("scale[", i, "] must not be negative or NaN."));
            }
            // An axis of length 0 stays 0 whatever its scale. Any other axis keeps at least one
            // element: 3 * 0.5 = 1.5 gives 1, and 3 * 0.2 = 0.6 would give 0 but is raised to 1.
            if (d == 0) continue;
            const float size = std::floor(static_cast<float>(d) * scales[i]);
            if (size > 2147483647.0f) {
                fail(concatMessage("output dimension ", i, " is too large."));
            }
            dims[i] = std::max(static_cast<int32_t>(size), 1);
        }
    }
    // Caps the output at 2^48 elements. The overflow test comes first, since a wrapped product
    // could look small enough to pass the limit.
    uint64_t total = 1;
    for (int32_t d : dims) {
        if (__builtin_mul_overflow(total, static_cast<uint64_t>(d), &total) ||
            total > (uint64_t{1} << 48)) {
            fail("the output holds too many elements.");
        }
    }
    return {OutputShapeInfo(rank == 0 ? input : Shape(dims))};
}

DatatypeList ResizeLayer::inferOutputDatatypes() {
    // The output keeps the input's type, although the CPU path computes in float32.
    return makeDatatypeList({lockBlob(inputs_, 0)->getDatatype()});
}

bool ResizeLayer::skipCompute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& shape = output->getShape();
    // A rank 0 output is left to computeCpu, which copies the scalar. True means that the output
    // is empty and settled here, with nothing left to compute.
    if (shape.rank() == 0 || shape.elementCount() != 0) return false;
    output->clearShape(shape);
    return true;
}

// Checks the scales and loads the crop range before a CPU run; prepareDnn uses it too when the
// scales can change. False means that the scales or the roi have no values yet.
bool ResizeLayer::prepareCpu() {
    std::vector<float> scales;
    if (!readScales(scales)) return false;
    const size_t n = scales.size();
    if (resizeMode_ == kCubic) {
        if (n < 2) throw NodraUnsupportLayer("Cubic supports 2 or greater dimensions resize.");
        // Cubic interpolates over the last two axes, so the scales before them must be exactly 1:
        // {1, 1, 2, 2} passes and {1, 2, 2, 2} is refused.
        for (size_t i = 0; i + 2 < n; ++i) {
            if (scales[i] != 1.0f) {
                char text[64];
                std::snprintf(text, sizeof text, "%f", static_cast<double>(scales[i]));
                throw NodraUnsupportLayer(concatMessage("scale[", i, "] must be 1.0, but scale[",
                                                        i, "] is ", text));
            }
        }
    }
    if (opset_ > 10 && opKind_ == kResize && coordinateMode_ == kTfCropAndResize) {
        std::shared_ptr<Blob> roi = getBlobAt(inputs_, 1);
        if (roi && !roi->hasStaticData()) return false;
        if (roi && (roiStarts_.empty() || !roi->isConstant())) {
            const uint32_t rank = lockBlob(inputs_, 0)->getShape().rank();
            const Shape& roiShape = roi->getShape();
            // The roi holds all starts followed by all ends. For rank 4 that is 8 values, with the
            // start of axis 2 at position 2 and its end at position 6.
            if (roiShape.rank() == 0 || roiShape.dim(-1) != 2 * rank ||
                roiShape.elementCount() != 2 * uint64_t{rank}) {
                throw NodraBroken("Invalid input dim and weight(roi).");
            }
            // resize fills new entries alone, so ranges from an earlier run survive for the
            // comparison below. Axes that the loop skips keep the full range 0 to 1.
            roiStarts_.resize(n, 0.0f);
            roiEnds_.resize(n, 1.0f);
            const std::vector<float> values = readInputFloats(*roi);
            const size_t r = values.size() / 2;
            for (size_t i = 0; i < r && i < n; ++i) {
                // Linear and cubic modes take a crop for the last two axes and ignore the roi of
                // those before them; nearest mode takes it for every axis.
                if (resizeMode_ != kNearest && i + 2 < r) continue;
                // The kernel received the crop range when it was created, so a changed range makes
                // it unusable.
                if (roiStarts_[i] != values[i] || roiEnds_[i] != values[i + r]) {
                    cpuKernel_.reset();
                }
                roiStarts_[i] = values[i];
                roiEnds_[i] = values[i + r];
            }
        } else if (!roi) {
            roiStarts_.resize(n, 0.0f);
            roiEnds_.resize(n, 1.0f);
        }
    }
    return true;
}

bool ResizeLayer::isDnnSupported() {
    if (resizeMode_ == kCubic || coordinateMode_ == kTfCropAndResize) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    // The module reads the scales from the graph's tensor, or from the layer's own
    // tensor when they come from the sizes or the attribute.
    std::shared_ptr<Blob> scale = scaleInput();
    // scaleInput is null when the scales come from the sizes or the attribute. prepareResizeHandle
    // makes the same choice, and the two must agree, or support would be tested with a different
    // scale tensor than the one that runs.
    if (!scale) scale = internalScaleBlob();
    if (!scale) return false;
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (input->getShape().rank() > 4) return false;
    OutputShapeInfoList shapes = inferOutputShapes();
    if (shapes.empty() || !shapes[0].hasShape) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(shapes[0].shape);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    const dnn::DnnShapeDescriptor scaleRec = scale->getSettledDims();
    return module->isResizeSupported(&outRec, &inRec, &scaleRec, resizeMode_, nearestMode_,
                                     coordinateMode_);
}

bool ResizeLayer::prepareDnn() {
    std::shared_ptr<Blob> decisive;
    // Scales from the attribute can't change between runs, so an existing handle stays usable. The
    // same reasoning applies below to a constant scales or sizes input.
    if (opKind_ == kUpsample && opset_ <= 8) return true;
    if (opKind_ == kUpsample || opset_ == 10) {
        decisive = getBlobAt(inputs_, 1);
    } else {
        decisive = getBlobAt(inputs_, 2);
        if (!decisive || decisive->getShape().isEmpty()) decisive = getBlobAt(inputs_, 3);
    }
    if (decisive && decisive->isConstant()) return true;
    if (!prepareCpu()) return false;
    // New values may come with every run: the next run makes a new handle.
    releaseDnnHandle();
    return true;
}

void ResizeLayer::computeDnn() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    prepareResizeHandle(output.getDnnMemoryForWrite(), input.getDnnMemoryForRead());
    // The handle is fetched after prepareResizeHandle, which may have replaced it.
    getDnnModule()->runResize(getDnnHandle());
}

void ResizeLayer::prepareResizeHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input) {
    if (resizeMode_ != kNearest && resizeMode_ != kLinear) {
        throw NodraUnsupportedDnnLayer("Resize", "Unsupported cubic mode.");
    }
    if (coordinateMode_ == kTfCropAndResize) {
        throw NodraUnsupportedDnnLayer("Resize", "Unsupported TF_CROP_AND_RESIZE mode.");
    }
    std::shared_ptr<Blob> scale = scaleInput();
    if (!scale) scale = internalScaleBlob();
    if (!scale) throw NodraUnsupportedDnnLayer("Resize", "No scale tensor for the module.");
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    const dnn::DnnMemoryRef scaleMemory = scale->getDnnMemoryForRead();
    // An existing handle is first pointed at the current memory; a new one is created when the
    // module can't do that.
    if (module->updateResizeHandle(getDnnHandle(), output, input, scaleMemory)) return;
    dnn::DnnHandleRef handle = module->createResizeHandle(output, input, scaleMemory, resizeMode_,
                                                          nearestMode_, coordinateMode_);
    setDnnHandle(handle);
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer("Resize",
                                       "Force execution on cpu due to no operator handle.");
    }
}

// Calls body with half-open row ranges that together cover 0 to rows, on the thread pool if there
// is one and more than one row. Ranges may run at the same time, so body must keep its scratch
// data local and write to its own rows alone.
void ResizeLayer::runRows(uint64_t rows, const std::function<void(uint64_t, uint64_t)>& body) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    if (rows > 1 && pool) {
        util::parallelFor(*pool, int64_t{0}, static_cast<int64_t>(rows), int64_t{1},
                          [&](int64_t first, int64_t last) {
                              body(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
                          });
        return;
    }
    body(0, rows);
}

void ResizeLayer::computeCpu() {
    std::shared_ptr<Blob> inputBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> outputBlob = lockBlob(outputs_, 0);
    const Shape& outShape = outputBlob->getShape();
    const Shape& inShape = inputBlob->getShape();
    // Tested before the input, so that an empty input with an empty output passes and the error
    // below is left for an output that would need values from nowhere.
    if (outShape.elementCount() == 0) return;
    if (inShape.elementCount() == 0) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "cannot resize an empty input to a non-empty output.");
    }
    if (outShape.rank() != inShape.rank()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "output and input ranks differ.");
    }
    if (inShape.rank() == 0) {
        // A scalar has no axis to resize: the output is the input.
        outputBlob->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>()[0] =
            inputBlob->getTensorForRead(util::kDatatypeFloat32)->getDataAs<float>()[0];
        return;
    }
    std::vector<float> scales;
    if (!readScales(scales) || scales.size() < inShape.rank()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "scales are not known.");
    }
    std::shared_ptr<core::ConstTensor> input = inputBlob->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> output = outputBlob->getTensorForWrite(util::kDatatypeFloat32);

    // A cached kernel survives a change of shape if the scales are equal and the kernel type
    // supports the new shapes. Different scales rule it out in any case, as they were fixed at
    // creation.
    if (cpuKernel_ && (kernelScales_ != scales ||
                       ((kernelOutput_.dims() != outShape.dims() ||
                         kernelInput_.dims() != inShape.dims()) &&
                        !simd::Resize::isSupported(resizeMode_, coordinateMode_,
                                                   std::vector<float>(scales.rbegin(), scales.rend()),
                                                   outShape, inShape)))) {
        cpuKernel_.reset();
    }
    if (!cpuKernel_) {
        // The kernel takes scales and crop ranges with the innermost axis first, the reverse of
        // the order used here: {1, 1, 2, 3} is passed as {3, 2, 1, 1}. The shapes go in
        // unreversed.
        const std::vector<float> reversed(scales.rbegin(), scales.rend());
        const std::vector<float> starts(roiStarts_.rbegin(), roiStarts_.rend());
        const std::vector<float> ends(roiEnds_.rbegin(), roiEnds_.rend());
        cpuKernel_ = simd::Resize::create(kernelContext(), resizeMode_, nearestMode_, coordinateMode_,
                                          cubicCoeffA_, excludeOutside_, extrapolationValue_,
                                          reversed, starts, ends, outShape, inShape);
        kernelScales_ = scales;
        kernelOutput_ = outShape;
        kernelInput_ = inShape;
    }
    // create can give no kernel for a combination of modes and shapes; computeTables then handles
    // it.
    if (cpuKernel_) {
        cpuKernel_->run(*output, *input);
        return;
    }
    computeTables(*output, *input, scales);
}

// Resizes without a SIMD kernel. Source positions depend on one axis at a time, so each axis gets
// a table once and the loops combine the entries. It needs a rank of at least 1, non-empty tensors
// and a scale for each axis, all of which computeCpu has checked.
void ResizeLayer::computeTables(core::Tensor& outputTensor,
                                const core::ConstTensor& inputTensor,
                                const std::vector<float>& scales) {
    const std::vector<uint32_t>& outDim = outputTensor.getShape().dims();
    const std::vector<uint32_t>& inDim = inputTensor.getShape().dims();
    const uint32_t r = static_cast<uint32_t>(outDim.size());
    const float* in = inputTensor.getDataAs<float>();
    float* out = outputTensor.getMutableDataAs<float>();
    const bool cropped = coordinateMode_ == kTfCropAndResize;
    auto axis = [&](uint32_t j) {
        AxisSetting a;
        a.coordinateMode = coordinateMode_;
        a.nOut = outDim[j];
        a.nIn = inDim[j];
        a.start = j < roiStarts_.size() ? roiStarts_[j] : 0.0f;
        a.end = j < roiEnds_.size() ? roiEnds_[j] : (cropped ? 1.0f : 0.0f);
        a.scale = scales[j];
        a.cropped = cropped;
        return a;
    };
    const std::vector<uint64_t> inStride = stridesOf(inDim);
    // A row is one run along the last axis, and rows counts all combinations of the axes before
    // it. Rank 1 leaves the product at 1, so there is a single row.
    const uint32_t width = outDim[r - 1];
    uint64_t rows = 1;
    for (uint32_t j = 0; j + 1 < r; ++j) rows *= outDim[j];
    const float fill = extrapolationValue_;

    // Leading indices of a row: the mixed-radix digits of the row number.
    auto rowIndices = [&](uint64_t row, std::vector<uint32_t>& indices) {
        // The last leading axis varies fastest. With leading dimensions {2, 3}, row 4 gives 4 % 3
        // = 1, then 4 / 3 = 1 and 1 % 2 = 1, hence the indices {1, 1}.
        for (uint32_t j = r - 1; j-- > 0;) {
            indices[j] = static_cast<uint32_t>(row % outDim[j]);
            row /= outDim[j];
        }
    };

    if (resizeMode_ == kNearest) {
        std::vector<std::vector<NearestEntry>> tables(r);
        for (uint32_t j = 0; j < r; ++j) tables[j] = buildNearestTable(axis(j), nearestMode_);
        runRows(rows, [&](uint64_t first, uint64_t last) {
            std::vector<uint32_t> indices(r);
            for (uint64_t row = first; row < last; ++row) {
                rowIndices(row, indices);
                float* target = out + row * width;
                uint64_t base = 0;
                bool outside = false;
                for (uint32_t j = 0; j + 1 < r; ++j) {
                    const NearestEntry& e = tables[j][indices[j]];
                    // One axis outside the crop is enough to make the element take the fill value.
                    outside = outside || e.outside;
                    base += e.index * inStride[j];
                }
                const std::vector<NearestEntry>& last_ = tables[r - 1];
                for (uint32_t x = 0; x < width; ++x) {
                    target[x] = outside || last_[x].outside ? fill : in[base + last_[x].index];
                }
            }
        });
        return;
    }

    if (resizeMode_ == kLinear) {
        std::vector<std::vector<LinearTap>> tables(r);
        uint32_t blended = 0;
        for (uint32_t j = 0; j < r; ++j) {
            tables[j] = buildLinearTable(axis(j));
            // Scale 1 gives weight 1 and thus adds no corners, so such axes don't count. The last
            // axis isn't counted either, as it is blended separately for each element. Twelve axes
            // already mean up to 4096 corners per row.
            if (j + 1 < r && scales[j] != 1.0f) ++blended;
        }
        if (blended > kMaxLinearBlendAxes) {
            throw NodraUnsupportLayer(concatMessage("Linear resize blends at most ",
                                                    kMaxLinearBlendAxes, " leading axes."));
        }
        runRows(rows, [&](uint64_t first, uint64_t last) {
            std::vector<uint32_t> indices(r);
            std::vector<float> cornerWeight;
            std::vector<uint64_t> cornerOffset;
            for (uint64_t row = first; row < last; ++row) {
                rowIndices(row, indices);
                float* target = out + row * width;
                uint64_t base = 0;
                bool outside = false;
                cornerWeight.assign(1, 1.0f);
                cornerOffset.assign(1, 0);
                for (uint32_t j = 0; j + 1 < r; ++j) {
                    const LinearTap& tap = tables[j][indices[j]];
                    outside = outside || tap.outside;
                    base += tap.index * inStride[j];
                    const float u = 1.0f - tap.weight;
                    if (!(u > 0.0f)) continue;  // the next index is not read
                    // Each blended axis doubles the corners: a copy moves one stride along with
                    // weight u, and the original keeps the rest. Weights 0.75 and then 0.5 turn
                    // {1} into {0.75, 0.25} and then {0.375, 0.125, 0.375, 0.125}. The count is
                    // taken beforehand because the loop appends to the vectors it walks.
                    const size_t n = cornerWeight.size();
                    for (size_t c = 0; c < n; ++c) {
                        cornerWeight.push_back(cornerWeight[c] * u);
                        cornerOffset.push_back(cornerOffset[c] + inStride[j]);
                        cornerWeight[c] *= tap.weight;
                    }
                }
                if (outside) {
                    std::fill(target, target + width, fill);
                    continue;
                }
                const std::vector<LinearTap>& inner = tables[r - 1];
                const uint64_t step = inStride[r - 1];
                for (uint32_t x = 0; x < width; ++x) {
                    const LinearTap& tap = inner[x];
                    if (tap.outside) {
                        target[x] = fill;
                        continue;
                    }
                    const float w = tap.weight;
                    const float u = 1.0f - w;
                    const uint64_t p = base + tap.index;
                    float sum = 0.0f;
                    for (size_t c = 0; c < cornerWeight.size(); ++c) {
                        const float a = cornerWeight[c];
                        if (a == 0.0f) continue;
                        // The weight tests also guard the reads. When u is 0, the element at p +
                        // step may belong to the next row or lie past the end of the buffer.
                        if (a * w > 0.0f) sum += a * w * in[p + cornerOffset[c]];
                        if (a * u > 0.0f) sum += a * u * in[p + step + cornerOffset[c]];
                    }
                    target[x] = sum;
                }
            }
        });
        return;
    }

    // Cubic on the last two axes, one thread.
    if (r < 2) throw NodraUnsupportLayer("Cubic supports 2 or greater dimensions resize.");
    // Equal leading dimensions let one plane number address both input and output, so planes are
    // resized independently.
    for (uint32_t j = 0; j + 2 < r; ++j) {
        if (outDim[j] != inDim[j]) {
            throw NodraUnsupportLayer("Cubic resize keeps every axis but the last two.");
        }
    }
    const uint32_t h = inDim[r - 2];
    const uint32_t w = inDim[r - 1];
    const std::vector<CubicTap> rowTaps = buildCubicTable(axis(r - 2), cubicCoeffA_, excludeOutside_);
    const std::vector<CubicTap> colTaps = buildCubicTable(axis(r - 1), cubicCoeffA_, excludeOutside_);
    uint64_t planes = 1;
    for (uint32_t j = 0; j + 2 < r; ++j) planes *= outDim[j];
    const uint64_t planeStride = uint64_t{h} * w;
    // Taps beyond the edge read the nearest edge element, so the border is repeated. With
    // exclude_outside their weight is already 0 and the read adds nothing for finite data.
    auto clampIndex = [](int64_t v, uint32_t n) {
        return static_cast<uint64_t>(std::min<int64_t>(std::max<int64_t>(v, 0), int64_t{n} - 1));
    };
    for (uint64_t plane = 0; plane < planes; ++plane) {
        const float* source = in + plane * planeStride;
        for (uint32_t y = 0; y < outDim[r - 2]; ++y) {
            const CubicTap& rt = rowTaps[y];
            for (uint32_t x = 0; x < outDim[r - 1]; ++x) {
                const CubicTap& ct = colTaps[x];
                // out moves forward through the whole output in order, so each pass of the x loop
                // must write exactly one element, on this branch too.
                if (rt.outside || ct.outside) {
                    *out++ = fill;
                    continue;
                }
                float value = 0.0f;
                // Weighs 4 x 4 input values: each of four input lines is blended along the last
                // axis, and the four results are then blended with the row weights.
                for (int m = 0; m < 4; ++m) {
                    const float* line = source + clampIndex(int64_t{rt.first} + m, h) * w;
                    float inner = 0.0f;
                    for (int k = 0; k < 4; ++k) {
                        inner += ct.weights[k] * line[clampIndex(int64_t{ct.first} + k, w)];
                    }
                    value += rt.weights[m] * inner;
                }
                *out++ = value;
            }
        }
    }
}

}  // namespace nodra::core
