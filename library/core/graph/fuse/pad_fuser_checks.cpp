/*
 * Reads a Pad's pads and fill value as float32 vectors and tests whether a window layer could do
 * the padding itself. A caller first runs isZeroSpatialConstantPad, which delivers the raw pads,
 * and then spatialPads, which cuts them into begins and ends per spatial axis.
 */
#include "core/graph/fuse/pad_fuser_checks.h"

#include <cmath>
#include <limits>

#include "core/graph/blob.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// Nothing means the values are not known; an empty vector means a known tensor without elements.
// That case returns before the read, so it needs no data pointer.
std::optional<std::vector<float>> staticValues(const std::shared_ptr<Blob>& blob) {
    if (!blob || blob->isSequence() || !blob->hasStaticData()) return std::nullopt;
    const uint64_t count = blob->getShape().elementCount();
    if (count == 0) return std::vector<float>{};
    std::shared_ptr<ConstTensor> tensor = blob->getTensorForRead(util::kDatatypeFloat32);
    if (!tensor || !tensor->getData()) return std::nullopt;
    const float* data = tensor->getDataAs<float>();
    return std::vector<float>(data, data + count);
}

}  // namespace

std::shared_ptr<PadLayer> asPadLayer(const std::shared_ptr<LayerBase>& layer) {
    return std::dynamic_pointer_cast<PadLayer>(layer);
}

std::optional<std::vector<float>> staticPadValues(PadLayer& pad) {
    return staticValues(pad.getPadsBlob());
}

bool allZero(const std::vector<float>& values) {
    for (float v : values) {
        if (!(v == 0.0f)) return false;
    }
    return true;
}

bool isZeroSpatialConstantPad(PadLayer& pad, std::vector<float>& pads) {
    if (pad.getMode() != PadLayer::kModeConstant) return false;
    const std::optional<std::vector<float>> value = staticValues(pad.getConstantValueBlob());
    // An unknown fill is refused like a nonzero one, because the value must be proven to be 0.
    if (!value || value->size() != 1 || !((*value)[0] == 0.0f)) return false;
    std::optional<std::vector<float>> values = staticPadValues(pad);
    if (!values || values->size() % 2 != 0 || values->size() < 6) return false;
    const size_t rank = values->size() / 2;
    // For rank 4 the eight values are four begins and four ends, so indices 0, 1, 4 and 5 must be
    // 0.
    for (size_t axis : {size_t{0}, size_t{1}}) {
        if (!((*values)[axis] == 0.0f) || !((*values)[rank + axis] == 0.0f)) return false;
    }
    // The caller's vector is written only on success.
    pads = std::move(*values);
    return true;
}

// Rank 4 pads {0, 0, 1, 2, 0, 0, 3, 4} give begins {1, 2} and ends {3, 4}. On false, the outputs
// may hold the axes handled so far.
bool spatialPads(const std::vector<float>& pads, std::vector<int64_t>& begins,
                 std::vector<int64_t>& ends) {
    const size_t rank = pads.size() / 2;
    begins.clear();
    ends.clear();
    for (size_t axis = 2; axis < rank; ++axis) {
        for (float v : {pads[axis], pads[rank + axis]}) {
            // The negated comparison also refuses NaN. The upper bound is half the int32 maximum,
            // which leaves headroom when a caller adds further pads.
            if (!(v >= 0.0f) || v > static_cast<float>(std::numeric_limits<int32_t>::max() / 2)) {
                return false;
            }
        }
        begins.push_back(static_cast<int64_t>(pads[axis]));
        ends.push_back(static_cast<int64_t>(pads[rank + axis]));
    }
    return true;
}

}  // namespace nodra::core::fuse
