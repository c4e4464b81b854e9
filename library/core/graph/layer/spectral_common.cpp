#include "core/graph/layer/spectral_common.h"

#include <cmath>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

std::string spectralValueText(float value) {
    // Whole numbers in full (4194305, not 4.1943e+06); others as float.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18f) {
        return std::to_string(static_cast<int64_t>(value));
    }
    return util::concatMessage(value);
}

int64_t checkedSpectralLength(float value, int64_t minimum, const char* what,
                              const std::string& layer, const std::string& type) {
    // Compared as float so that NaN and values beyond int64 fail before the cast; a
    // negative value is refused even where it truncates to an accepted 0.
    if (!(value >= 0.0f && std::trunc(value) >= static_cast<float>(minimum) &&
          value < static_cast<float>(kMaxSpectralLength + 1))) {
        throw util::exceptions::NodraInvalidLayer(
            layer, type,
            util::concatMessage(what, " must be between ", minimum, " and ", kMaxSpectralLength,
                                ", but is ", spectralValueText(value), "."));
    }
    return static_cast<int64_t>(value);
}

const float* readFloats(Blob& blob, std::shared_ptr<ConstTensor>& view,
                        std::vector<float>& scratch) {
    const int32_t held = heldDatatype(blob);
    if (isViewConvertible(held)) {
        view = blob.getTensorForRead(util::kDatatypeFloat32);
        return view->getDataAs<float>();
    }
    scratch = readAsFloats(blob);
    return scratch.data();
}

}  // namespace nodra::core
