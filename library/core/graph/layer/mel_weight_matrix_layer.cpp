/*
 * Builds the matrix that maps DFT bins (rows) to mel bands (columns), each band being a triangle
 * over three neighbouring points. Shape inference and the run both take the sizes from readSizes,
 * so they apply the same limits and row formula. Only the first two inputs decide the shape; the
 * sample rate and the two edge frequencies are read during the run, where they place the
 * triangles.
 */
#include "core/graph/layer/mel_weight_matrix_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer/spectral_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// A band point as a signed bin: truncated toward zero, NaN and values beyond +-2^40
// held as +-2^40, which lie outside every matrix and are skipped like any other
// point outside it.
int64_t bandPoint(float value) {
    constexpr float kFar = 1099511627776.0f;  // 2^40
    // The range tests must precede the cast, since converting NaN or an out-of-range float to an
    // integer is undefined in C++. Within range, 3.9 gives 3 and -0.5 gives 0.
    if (std::isnan(value) || value <= -kFar) return -static_cast<int64_t>(kFar);
    if (value >= kFar) return static_cast<int64_t>(kFar);
    return static_cast<int64_t>(value);
}

}  // namespace

MelWeightMatrixLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "output_datatype") {
            outputDatatype_ = static_cast<int32_t>(attribute.getInt("i", 0));
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> MelWeightMatrixLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<MelWeightMatrixLayer>(outputDatatype_);
    initLayer(*layer, instance);
    return layer;
}

void MelWeightMatrixLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    // An input slot can exist without a blob, so both the number of slots and the number of filled
    // ones must be 5.
    const size_t present = getPresentInputs().size();
    if (inputs_.size() != 5 || present != 5) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 5, " input blobs, but ", present, " blobs specified."));
    }
}

// The sample rate and edge frequencies may stay dynamic, as they change the values but not the
// shape. A missing blob does not block inference here; checkBlobs is what refuses it.
bool MelWeightMatrixLayer::canInferOutputShape() {
    for (size_t i = 0; i < 2; ++i) {
        const std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (input && !input->hasStaticData()) return false;
    }
    return true;
}

MelWeightMatrixLayer::Sizes MelWeightMatrixLayer::readSizes() {
    const std::string type = getDisplayType();
    Sizes sizes;
    sizes.bands = checkedSpectralLength(readFirstAsFloat(*lockBlob(inputs_, 0)), 1, "num_mel_bins",
                                        name_, type);
    sizes.dftLength = checkedSpectralLength(readFirstAsFloat(*lockBlob(inputs_, 1)), 1,
                                            "dft_length", name_, type);
    // A real signal's spectrum has dftLength / 2 + 1 distinct bins: 16 gives 9 rows. The product
    // is taken in 64 bits and capped before anything is allocated from it.
    const auto rows = static_cast<uint64_t>(sizes.dftLength / 2 + 1);
    if (rows * static_cast<uint64_t>(sizes.bands) > kMaxMelElements) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("The matrix of ", rows, " x ", sizes.bands,
                                              " elements exceeds ", kMaxMelElements, "."));
    }
    return sizes;
}

int64_t MelWeightMatrixLayer::readSampleRate() {
    // The sample rate only divides; the length cap does not apply to it.
    const float rate = readFirstAsFloat(*lockBlob(inputs_, 2));
    // Written as a negated condition so that NaN fails as well. A rate of 0.5 truncates to 0 and
    // is refused, 1.5 is used as 1, and the upper bound keeps the cast within int64.
    if (!(std::trunc(rate) >= 1.0f && rate < 9.2e18f)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("sample_rate must be 1 or more, but is ", spectralValueText(rate), "."));
    }
    return static_cast<int64_t>(rate);
}

OutputShapeInfoList MelWeightMatrixLayer::inferOutputShapes() {
    const Sizes sizes = readSizes();
    return {OutputShapeInfo(Shape(std::vector<int64_t>{sizes.dftLength / 2 + 1, sizes.bands}))};
}

void MelWeightMatrixLayer::compute() {
    const Sizes sizes = readSizes();
    const float low = readFirstAsFloat(*lockBlob(inputs_, 3));
    const float high = readFirstAsFloat(*lockBlob(inputs_, 4));
    std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const int64_t n = sizes.bands;
    const int64_t rows = sizes.dftLength / 2 + 1;
    // The writes below are bounded by rows and n, so the tensor must hold exactly that many
    // elements.
    if (tensor->getShape().elementCount() != static_cast<uint64_t>(rows * n)) {
        throw NodraInvalidLayer(name_, getDisplayType(), "The output shape does not match.");
    }
    float* out = tensor->getMutableDataAs<float>();
    // Only bins under a triangle are written later; the others keep this zero.
    std::memset(out, 0, static_cast<size_t>(rows * n) * sizeof(float));

    // Mel edges and band points in float32, in the order of the operator's formula.
    const float melLow = 2595.0f * std::log10(low / 700.0f + 1.0f);
    const float melHigh = 2595.0f * std::log10(high / 700.0f + 1.0f);
    // Dividing by n + 2 while the points run from 0 to n + 1 leaves the last point one step short
    // of melHigh.
    const float step = (melHigh - melLow) / static_cast<float>(n + 2);
    const auto dftPlusOne = static_cast<float>(sizes.dftLength + 1);
    const auto rate = static_cast<float>(readSampleRate());
    std::vector<int64_t> points(static_cast<size_t>(n + 2));
    for (int64_t i = 0; i < n + 2; ++i) {
        const float hertz =
            (std::pow(10.0f, (static_cast<float>(i) * step + melLow) / 2595.0f) - 1.0f) * 700.0f;
        // Turns a frequency into a bin: 1000 Hz with a DFT length of 16 and a rate of 8000 gives
        // 1000 * 17 / 8000 = 2.125, so bin 2.
        points[i] = bandPoint(hertz * dftPlusOne / rate);
    }
    // Drops rows outside the matrix, which the single write of a zero-width slope relies on.
    auto put = [&](int64_t row, int64_t band, float value) {
        if (row >= 0 && row < rows) out[row * n + band] = value;
    };
    for (int64_t band = 0; band < n; ++band) {
        // Neighbouring bands overlap: the centre of one is the lower point of the next. With
        // points 2, 4 and 8, rows 2 to 4 get 0, 0.5 and 1, and rows 5 to 7 get 0.75, 0.5 and 0.25.
        const int64_t lo = points[band], centre = points[band + 1], hi = points[band + 2];
        // A rising slope without width would divide by zero, so the peak is set directly.
        if (lo == centre) {
            put(centre, band, 1.0f);
        } else if (lo < centre) {
            const auto width = static_cast<float>(centre - lo);
            // Clamping the loop keeps far-off points from causing huge iteration counts, while the
            // weight still uses the unclamped lo: from -2 to a centre of 2, row 0 gets 2 / 4 =
            // 0.5.
            for (int64_t j = std::max<int64_t>(lo, 0); j <= std::min(centre, rows - 1); ++j) {
                put(j, band, static_cast<float>(j - lo) / width);
            }
        }
        if (hi > centre) {
            const auto width = static_cast<float>(hi - centre);
            // Starts at the centre again and writes the same 1 there; row hi is excluded, as its
            // weight would be 0.
            for (int64_t j = std::max<int64_t>(centre, 0); j < std::min(hi, rows); ++j) {
                put(j, band, static_cast<float>(hi - j) / width);
            }
        }
    }
}

}  // namespace nodra::core
