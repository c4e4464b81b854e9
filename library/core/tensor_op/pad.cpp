#include "core/tensor_op/pad.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInvalidLayer;

namespace {

// Output elements one task handles at least.
constexpr uint64_t kTaskElements = 8192;

// One axis: `lead` new positions, then `kept` input elements starting `skip` elements
// into the axis, then the rest of the `out` positions.
struct AxisPlan {
    int64_t lead = 0;
    int64_t skip = 0;
    int64_t kept = 0;
    int64_t out = 0;
};

// "[d0,d1,...]".
std::string dimsText(const std::vector<uint32_t>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        text += (i ? "," : "") + std::to_string(dims[i]);
    }
    return text + "]";
}

const char* modeName(PadMode mode) { return mode == PadMode::kReflect ? "reflect" : "edge"; }

// Kept input position of output position j of the axis, or -1 for a constant fill.
inline int64_t sourceIndex(const AxisPlan& a, int64_t j, PadMode mode) {
    const int64_t t = j - a.lead;
    if (t >= 0 && t < a.kept) return t + a.skip;
    switch (mode) {
        case PadMode::kConstant:
            return -1;
        case PadMode::kEdge:
            return (t < 0 ? 0 : a.kept - 1) + a.skip;
        case PadMode::kReflect:
        default:
            return reflectIndex(t < 0 ? -t : t, a.kept) + a.skip;
    }
}

// One output row of the innermost padded axis in elements of `unit` floats: the lead
// positions, the kept run copied from src (already at the first kept element), the
// tail positions.
void padRow(float* dst, const float* src, const AxisPlan& a, uint64_t unit, PadMode mode,
            float value) {
    const uint64_t lead = static_cast<uint64_t>(a.lead) * unit;
    const uint64_t kept = static_cast<uint64_t>(a.kept) * unit;
    const uint64_t tailPositions = static_cast<uint64_t>(a.out - a.lead - a.kept);
    float* body = dst + lead;
    if (kept > 0) std::memcpy(body, src, kept * sizeof(float));
    if (mode == PadMode::kConstant) {
        std::fill_n(dst, lead, value);
        std::fill_n(body + kept, tailPositions * unit, value);
        return;
    }
    // Edge and reflect copy positions of the kept run just written (kept >= 1, and
    // >= 2 for reflect, whenever there is a pad: the geometry check makes sure).
    const auto copyPosition = [&](int64_t to, int64_t from) {
        if (unit == 1) {
            dst[to] = dst[from];
        } else {
            std::memcpy(dst + static_cast<uint64_t>(to) * unit,
                        dst + static_cast<uint64_t>(from) * unit, unit * sizeof(float));
        }
    };
    const int64_t first = a.lead;
    const int64_t last = a.lead + a.kept - 1;
    for (int64_t i = 1; i <= a.lead; ++i) {
        copyPosition(first - i, mode == PadMode::kEdge ? first : first + reflectIndex(i, a.kept));
    }
    for (int64_t i = 1; i <= static_cast<int64_t>(tailPositions); ++i) {
        copyPosition(last + i, mode == PadMode::kEdge ? last : last - reflectIndex(i, a.kept));
    }
}

void pad(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
         const std::vector<int32_t>& ends, PadMode mode, float value) {
    if (x.getDatatype() != util::kDatatypeFloat32 || y.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInvalidLayer("PadLayer: only support FLOAT data type.");
    }
    const Shape& xs = x.getShape();
    const Shape& ys = y.getShape();
    std::vector<uint32_t> expected;
    const std::string error = padGeometryError(xs.dims(), begins, ends, mode, &expected);
    if (!error.empty()) throw NodraInvalidLayer("PadLayer: " + error);
    if (expected != ys.dims()) {
        throw NodraInvalidLayer("PadLayer: output shape " + dimsText(ys.dims()) +
                                " does not match the padded input " + dimsText(xs.dims()) + ".");
    }
    const uint64_t total = ys.elementCount();
    if (total == 0) return;
    const auto* src = x.getDataAs<float>();
    auto* dst = static_cast<float*>(y.getMutableData());
    const size_t rank = xs.rank();

    // The innermost padded axis p: the axes after it are copied whole, so one of its
    // positions is a contiguous unit of elements in both tensors.
    size_t p = rank;
    for (size_t i = rank; i-- > 0;) {
        if (begins[i] != 0 || ends[i] != 0) {
            p = i;
            break;
        }
    }
    if (p == rank) {
        parallelForElements(y.getOwner(), total, 1u << 16, [&](uint64_t first, uint64_t last) {
            std::memcpy(dst + first, src + first, (last - first) * sizeof(float));
        });
        return;
    }
    std::vector<AxisPlan> axes(p + 1);
    for (size_t i = 0; i <= p; ++i) {
        AxisPlan& a = axes[i];
        a.lead = std::max(begins[i], 0);
        a.skip = std::max(-static_cast<int64_t>(begins[i]), int64_t{0});
        a.out = ys.dims()[i];
        a.kept = static_cast<int64_t>(xs.dims()[i]) - a.skip -
                 std::max(-static_cast<int64_t>(ends[i]), int64_t{0});
    }
    const uint64_t unit = xs.strides()[p];
    const uint64_t rowLength = static_cast<uint64_t>(axes[p].out) * unit;
    const uint64_t rows = total / rowLength;
    const uint64_t grain = (kTaskElements + rowLength - 1) / rowLength;
    const AxisPlan& inner = axes[p];

    // Rows run in order of their output index; the source offset of the axes before
    // the last leading one changes only when that axis wraps, so it is kept per plane.
    const std::vector<uint64_t>& inStrides = xs.strides();
    const auto rowsJob = [&](uint64_t first, uint64_t last) {
        std::vector<int64_t> index(p, 0);
        uint64_t rest = first;
        for (size_t k = p; k-- > 0;) {
            index[k] = static_cast<int64_t>(rest % static_cast<uint64_t>(axes[k].out));
            rest /= static_cast<uint64_t>(axes[k].out);
        }
        // Offset of the plane's first kept element, or fill for a plane in the pads.
        uint64_t planeOffset = 0;
        bool planeFill = false;
        const auto startPlane = [&] {
            planeOffset = static_cast<uint64_t>(inner.skip) * unit;
            planeFill = false;
            for (size_t k = 0; k + 1 < p; ++k) {
                const int64_t s = sourceIndex(axes[k], index[k], mode);
                if (s < 0) {
                    planeFill = true;
                    return;
                }
                planeOffset += static_cast<uint64_t>(s) * inStrides[k];
            }
        };
        startPlane();
        for (uint64_t row = first; row < last; ++row) {
            float* out = dst + row * rowLength;
            bool fill = planeFill;
            uint64_t offset = planeOffset;
            if (!fill && p > 0) {
                const int64_t s = sourceIndex(axes[p - 1], index[p - 1], mode);
                fill = s < 0;
                offset += fill ? 0 : static_cast<uint64_t>(s) * inStrides[p - 1];
            }
            if (fill) {
                std::fill_n(out, rowLength, value);
            } else {
                padRow(out, src + offset, inner, unit, mode, value);
            }
            if (p == 0 || ++index[p - 1] < axes[p - 1].out) continue;
            index[p - 1] = 0;
            for (size_t k = p - 1; k-- > 0;) {
                if (++index[k] < axes[k].out) break;
                index[k] = 0;
            }
            startPlane();
        }
    };
    // Rows of rowLength elements; tasks of at least util::kMinTaskElements.
    parallelForElements(y.getOwner(), rows, grain, rowsJob, rowLength);
}

}  // namespace

std::string padGeometryError(const std::vector<uint32_t>& dims, const std::vector<int32_t>& begins,
                             const std::vector<int32_t>& ends, PadMode mode,
                             std::vector<uint32_t>* outDims) {
    const size_t rank = dims.size();
    if (begins.size() != rank || ends.size() != rank) {
        return util::concatMessage("pads hold ", begins.size() + ends.size(),
                                   " values, but the input of rank ", rank, " needs ", 2 * rank,
                                   ".");
    }
    std::vector<uint32_t> out(rank);
    bool empty = false;
    for (size_t i = 0; i < rank; ++i) {
        const int64_t b = begins[i];
        const int64_t e = ends[i];
        const int64_t kept =
            static_cast<int64_t>(dims[i]) - std::max(-b, int64_t{0}) - std::max(-e, int64_t{0});
        if (kept < 0) {
            return util::concatMessage(
                "crop of ", std::max(-b, int64_t{0}) + std::max(-e, int64_t{0}),
                " elements is larger than axis ", i, " of size ", dims[i], ".");
        }
        const int64_t extent = kept + std::max(b, int64_t{0}) + std::max(e, int64_t{0});
        if (extent > std::numeric_limits<int32_t>::max()) {
            return util::concatMessage("padded axis ", i, " is too large (", extent, ").");
        }
        out[i] = static_cast<uint32_t>(extent);
        empty = empty || extent == 0;
    }
    // Edge and reflect copy from the kept elements of a padded axis: there must be one,
    // and for reflect one besides the edge element itself. An empty output reads nothing.
    if (mode != PadMode::kConstant && !empty) {
        for (size_t i = 0; i < rank; ++i) {
            if (begins[i] <= 0 && ends[i] <= 0) continue;
            const int64_t kept =
                static_cast<int64_t>(out[i]) - std::max(begins[i], 0) - std::max(ends[i], 0);
            if (kept == 0) {
                return util::concatMessage("Cannot execute ", modeName(mode),
                                           " mode pad for axis with size 0.");
            }
            if (mode == PadMode::kReflect && kept == 1) {
                return util::concatMessage("Cannot execute reflect mode pad for axis ", i,
                                           " with size 1.");
            }
        }
    }
    if (outDims) *outDims = std::move(out);
    return {};
}

int64_t reflectIndex(int64_t i, int64_t n) {
    if (i < n) return i;
    if (n == 1) return 0;
    const int64_t c = i % (n - 1);
    return (i / (n - 1)) % 2 == 1 ? n - 1 - c : c;
}

void padConstant(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
                 const std::vector<int32_t>& ends, float value) {
    pad(y, x, begins, ends, PadMode::kConstant, value);
}

void padEdge(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
             const std::vector<int32_t>& ends) {
    pad(y, x, begins, ends, PadMode::kEdge, 0.0f);
}

void padReflect(Tensor& y, const ConstTensor& x, const std::vector<int32_t>& begins,
                const std::vector<int32_t>& ends) {
    pad(y, x, begins, ends, PadMode::kReflect, 0.0f);
}

}  // namespace nodra::core::tensor_op
