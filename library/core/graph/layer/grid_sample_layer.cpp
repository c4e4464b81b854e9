#include "core/graph/layer/grid_sample_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::exceptions::NodraUnsupportLayer;
using util::ptree::IPTree;

namespace grid_sample {

// Output elements per task of the parallel loop.
constexpr uint64_t kGridSampleGrain = 4096;
// Continuous coordinates are clamped to [-bound, size + bound] before any integer
// step: beyond 2^24 every float is an integer, so zeros and border padding give the
// same value there as farther out, the interpolation weights stay finite and every
// tap index fits an int64. Reflection of coordinates beyond the bound reflects the
// bound.
constexpr float kCoordinateBound = 16777216.0f;

// One spatial axis of the input: its extent and the tap-index mapping of the padding
// mode.
struct SampleAxis {
    int64_t size = 0;
    float size_f = 0.0f;
    // Reflection bounds: [0, size - 1] with align_corners, [-0.5, size - 0.5] without.
    double lo = 0.0;
    double hi = 0.0;

    SampleAxis(int64_t extent, bool alignCorners)
        : size(extent), size_f(static_cast<float>(extent)) {
        lo = alignCorners ? 0.0 : -0.5;
        hi = alignCorners ? static_cast<double>(extent - 1) : static_cast<double>(extent) - 0.5;
    }

    // Normalised grid component g to a position in input pixels (float32).
    float position(float g, bool alignCorners) const {
        if (alignCorners) return (g + 1.0f) * 0.5f * (size_f - 1.0f);
        return ((g + 1.0f) * size_f - 1.0f) * 0.5f;
    }

    // The tap index i as the padding mode places it; false when the tap lies outside
    // with zeros padding (the tap reads 0).
    bool place(int64_t i, int32_t padding, int64_t* index) const {
        if (i >= 0 && i < size) {
            *index = i;
            return true;
        }
        if (padding == GridSampleLayer::kZeros) return false;
        if (padding == GridSampleLayer::kBorder) {
            *index = i < 0 ? 0 : size - 1;
            return true;
        }
        *index = reflect(static_cast<double>(i));
        return true;
    }

    // Reflection of an out-of-range tap into [lo, hi], truncated toward zero; the
    // result is kept inside the axis also where the span is 0 (one pixel with
    // align_corners).
    int64_t reflect(double a) const {
        const double span = hi - lo;
        double r = a;
        if (span > 0.0) {
            if (a < lo) {
                const double k = std::floor((lo - a) / span);
                const double rest = lo - a - k * span;
                r = std::fmod(k, 2.0) != 0.0 ? hi - rest : lo + rest;
            } else if (a > hi) {
                const double k = std::floor((a - hi) / span);
                const double rest = a - hi - k * span;
                r = std::fmod(k, 2.0) != 0.0 ? lo + rest : hi - rest;
            }
        }
        // Truncation toward zero, kept inside the axis (NaN cannot reach here: taps
        // come from clamped finite positions).
        const double last = static_cast<double>(size - 1);
        r = std::min(std::max(std::trunc(r), 0.0), last);
        return static_cast<int64_t>(r);
    }
};

// The cubic convolution kernel with coefficient -0.75.
float cubicWeight(float t) {
    if (t <= 1.0f) return (1.25f * t - 2.25f) * t * t + 1.0f;
    if (t <= 2.0f) return -0.75f * (((t - 5.0f) * t + 8.0f) * t - 4.0f);
    return 0.0f;
}

// Samples one (n, c) image of 1 to 3 spatial axes (outermost first; the 2-D case
// leaves the depth axis at extent 1 and never moves along it).
class GridSampler {
public:
    GridSampler(const std::vector<SampleAxis>& axes, int32_t mode, int32_t padding,
                bool alignCorners)
        : axes_(axes), mode_(mode), padding_(padding), align_(alignCorners) {}

    // value at grid components g[0] (x), g[1] (y) and, with three axes, g[2] (z).
    float sample(const float* image, const float* g) const {
        const size_t rank = axes_.size();
        float p[3] = {0.0f, 0.0f, 0.0f};  // outermost axis first
        for (size_t k = 0; k < rank; ++k) {
            const SampleAxis& axis = axes_[k];
            float v = axis.position(g[rank - 1 - k], align_);
            if (std::isnan(v)) {
                // A NaN coordinate samples as zeros with zeros padding and at the
                // axis start otherwise.
                if (padding_ == GridSampleLayer::kZeros) return 0.0f;
                v = 0.0f;
            }
            p[k] = std::min(std::max(v, -kCoordinateBound), axis.size_f + kCoordinateBound);
        }
        if (mode_ == GridSampleLayer::kNearest) {
            int64_t i[3] = {0, 0, 0};
            for (size_t k = 0; k < rank; ++k) i[k] = static_cast<int64_t>(std::nearbyint(p[k]));
            return rank == 2 ? tap(image, 0, i[0], i[1]) : tap(image, i[0], i[1], i[2]);
        }
        if (mode_ == GridSampleLayer::kLinear)
            return rank == 2 ? linear2(image, p) : linear3(image, p);
        return cubic2(image, p);
    }

private:
    // T at (z,) y, x of one image.
    float tap(const float* image, int64_t z, int64_t y, int64_t x) const {
        const size_t rank = axes_.size();
        const SampleAxis& ax = axes_[rank - 1];
        const SampleAxis& ay = axes_[rank - 2];
        int64_t iz = 0;
        int64_t iy = 0;
        int64_t ix = 0;
        if (!ax.place(x, padding_, &ix) || !ay.place(y, padding_, &iy)) return 0.0f;
        if (rank == 3 && !axes_[0].place(z, padding_, &iz)) return 0.0f;
        return image[(iz * ay.size + iy) * ax.size + ix];
    }

    float linear2(const float* image, const float* p) const {
        const float fy0 = std::floor(p[0]);
        const float fx0 = std::floor(p[1]);
        const float fy1 = fy0 + 1.0f;
        const float fx1 = fx0 + 1.0f;
        const auto y0 = static_cast<int64_t>(fy0);
        const auto x0 = static_cast<int64_t>(fx0);
        const float py = p[0];
        const float px = p[1];
        return ((py - fy0) * tap(image, 0, y0 + 1, x0 + 1) +
                (fy1 - py) * tap(image, 0, y0, x0 + 1)) *
                   (px - fx0) +
               ((py - fy0) * tap(image, 0, y0 + 1, x0) + (fy1 - py) * tap(image, 0, y0, x0)) *
                   (fx1 - px);
    }

    float linear3(const float* image, const float* p) const {
        int64_t i0[3];
        float w[3][2];  // per axis: weight of the lower and of the upper corner
        for (int k = 0; k < 3; ++k) {
            const float f0 = std::floor(p[k]);
            i0[k] = static_cast<int64_t>(f0);
            w[k][0] = (f0 + 1.0f) - p[k];
            w[k][1] = p[k] - f0;
        }
        float sum = 0.0f;
        for (int dz = 0; dz < 2; ++dz) {
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    sum += tap(image, i0[0] + dz, i0[1] + dy, i0[2] + dx) *
                           (w[0][dz] * w[1][dy] * w[2][dx]);
                }
            }
        }
        return sum;
    }

    float cubic2(const float* image, const float* p) const {
        float wy[4];
        float wx[4];
        const float fy0 = std::floor(p[0]);
        const float fx0 = std::floor(p[1]);
        weights4(p[0], fy0, wy);
        weights4(p[1], fx0, wx);
        const auto y0 = static_cast<int64_t>(fy0);
        const auto x0 = static_cast<int64_t>(fx0);
        float value = 0.0f;
        for (int r = 0; r < 4; ++r) {
            float row = 0.0f;
            for (int c = 0; c < 4; ++c) row += wx[c] * tap(image, 0, y0 - 1 + r, x0 - 1 + c);
            value += wy[r] * row;
        }
        return value;
    }

    static void weights4(float p, float f0, float* w) {
        w[0] = cubicWeight(std::fabs(p - (f0 - 1.0f)));
        w[1] = cubicWeight(std::fabs(p - f0));
        w[2] = cubicWeight(std::fabs(f0 + 1.0f - p));
        w[3] = cubicWeight(std::fabs(f0 + 2.0f - p));
    }

    const std::vector<SampleAxis>& axes_;
    int32_t mode_;
    int32_t padding_;
    bool align_;
};

}  // namespace grid_sample

GridSampleLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 16);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name == "mode") {
            const std::string value = attribute.getString("s", "");
            const bool newNames = opset >= 20;
            if (value == (newNames ? "linear" : "bilinear")) {
                mode = kLinear;
            } else if (value == "nearest") {
                mode = kNearest;
            } else if (value == (newNames ? "cubic" : "bicubic")) {
                mode = kCubic;
            } else {
                throwUnexpectedAttributeValue(opset, name, value);
            }
        } else if (name == "padding_mode") {
            const std::string value = attribute.getString("s", "");
            if (value == "zeros") {
                padding_mode = kZeros;
            } else if (value == "border") {
                padding_mode = kBorder;
            } else if (value == "reflection") {
                padding_mode = kReflection;
            } else {
                throwUnexpectedAttributeValue(opset, name, value);
            }
        } else if (name == "align_corners") {
            const int64_t value = attribute.getInt("i", 0);
            if (value != 0 && value != 1) {
                throwUnexpectedAttributeValue(opset, name, std::to_string(value));
            }
            align_corners = value == 1;
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> GridSampleLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GridSampleLayer>(mode, padding_mode, align_corners);
    initLayer(*layer, instance);
    return layer;
}

GridSampleLayer::GridSampleLayer(int32_t mode, int32_t paddingMode, bool alignCorners)
    : mode_(mode), padding_mode_(paddingMode), align_corners_(alignCorners) {}

GridSampleLayer::~GridSampleLayer() = default;

void GridSampleLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void GridSampleLayer::checkBlobs() {
    if (inputs_.size() != 2) fail("needs 2 input blob");
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    const Shape& grid = lockBlob(inputs_, 1)->getShape();
    // The kernels address the grid with the output's coordinates: its rank must be
    // that of the input (which also rules out scalars before any dimension is read).
    if (x.rank() == 0 || grid.rank() != x.rank()) fail("unexpected rank of grid shape");
    if (grid.dims()[0] != x.dims()[0]) fail("expect same N in input and grid");
    if (static_cast<uint64_t>(x.rank()) != static_cast<uint64_t>(grid.dims().back()) + 2) {
        fail("unexpected val in last dimension of grid shape");
    }
}

Shape GridSampleLayer::outputShape() {
    Shape shape = lockBlob(inputs_, 0)->getShape();
    const Shape& grid = lockBlob(inputs_, 1)->getShape();
    for (uint32_t i = 2; i < shape.rank() && i - 1 < grid.rank(); ++i) {
        shape.setDim(static_cast<int32_t>(i), grid.dims()[i - 1]);
    }
    return shape;
}

OutputShapeInfoList GridSampleLayer::inferOutputShapes() {
    return {OutputShapeInfo(outputShape())};
}

DatatypeList GridSampleLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> x = getBlobAt(inputs_, 0);
    return makeDatatypeList({x ? x->getDatatype() : util::kDatatypeFloat32});
}

bool GridSampleLayer::skipCompute() {
    const Shape shape = outputShape();
    if (!shape.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(shape);
    return true;
}

void GridSampleLayer::computeCpu() {
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 0);
    const Shape& xs = xBlob->getShape();
    const uint32_t rank = xs.rank();
    if (rank != 4 && rank != 5) throw NodraUnsupportLayer("ND GridSample is not supported (N>5).");
    if (rank == 5 && mode_ == kCubic) throw NodraUnsupportLayer("3-cubic is not supported.");
    const uint32_t spatial = rank - 2;

    auto out = lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const Shape& ys = out->getShape();
    const uint64_t total = ys.elementCount();
    float* y = out->getMutableDataAs<float>();
    if (xs.isEmpty()) {
        // No input pixels (the output is not empty, so N and C are not 0): every tap
        // lies outside, whatever the padding.
        std::fill(y, y + total, 0.0f);
        return;
    }
    auto in = xBlob->getTensorForRead(util::kDatatypeFloat32);
    auto gridTensor = lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    std::vector<grid_sample::SampleAxis> axes;
    uint64_t plane = 1;     // input elements of one (n, c) image
    uint64_t outPlane = 1;  // output elements of one (n, c) image
    for (uint32_t k = 2; k < rank; ++k) {
        axes.emplace_back(xs.dims()[k], align_corners_);
        plane *= xs.dims()[k];
        outPlane *= ys.dims()[k];
    }
    const uint64_t channels = xs.dims()[1];
    const float* x = in->getDataAs<float>();
    const float* g = gridTensor->getDataAs<float>();
    const grid_sample::GridSampler sampler(axes, mode_, padding_mode_, align_corners_);
    const auto body = [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            const uint64_t image = i / outPlane;  // n * C + c
            const uint64_t position = i % outPlane;
            const uint64_t n = image / channels;
            const float* entry = g + (n * outPlane + position) * spatial;
            y[i] = sampler.sample(x + image * plane, entry);
        }
    };
    tensor_op::parallelForElements(kernelContext(), total, grid_sample::kGridSampleGrain, body);
}

bool GridSampleLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> grid = lockBlob(inputs_, 1);
    const Shape& xs = x->getShape();
    // An input without pixels stays with the CPU, which writes the zeros itself; so do
    // the ranks and the mode the CPU refuses, for one answer whichever path runs.
    if ((xs.rank() != 4 && xs.rank() != 5) || xs.isEmpty()) return false;
    if (xs.rank() == 5 && mode_ == kCubic) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(outputShape());
    const dnn::DnnShapeDescriptor xRec = x->getSettledDims();
    const dnn::DnnShapeDescriptor gridRec = grid->getSettledDims();
    const uint32_t limit = std::numeric_limits<int32_t>::max();
    if (xs.dims()[0] > limit || xs.dims()[1] > limit) return false;
    return module->isGridSampleSupported(
        &outRec, &xRec, &gridRec, static_cast<int32_t>(xs.dims()[0]),
        static_cast<int32_t>(xs.dims()[1]), static_cast<int32_t>(xs.rank() - 2),
        align_corners_ ? 1 : 0, mode_, padding_mode_);
}

void GridSampleLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> grid = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef gridMem = grid->getDnnMemoryForRead();
    dnn::DnnMemoryRef xMem = x->getDnnMemoryForRead();
    dnn::DnnMemoryRef yMem = y->getDnnMemoryForWrite();
    if (!module->updateGridSampleHandle(getDnnHandle(), yMem, xMem, gridMem)) {
        const Shape& ys = y->getShape();
        const Shape& xs = x->getShape();
        std::vector<int32_t> outDims;
        std::vector<int32_t> inDims;
        const uint32_t limit = std::numeric_limits<int32_t>::max();
        for (uint32_t k = 0; k < ys.rank(); ++k) {
            if (ys.dims()[k] > limit || xs.dims()[k] > limit) {
                throw NodraUnsupportedDnnLayer(getDisplayType(), "extent beyond int32.");
            }
            if (k < 2) continue;
            outDims.push_back(static_cast<int32_t>(ys.dims()[k]));
            inDims.push_back(static_cast<int32_t>(xs.dims()[k]));
        }
        dnn::DnnHandleRef handle = module->createGridSampleHandle(
            yMem, xMem, gridMem, static_cast<int32_t>(ys.dims()[0]),
            static_cast<int32_t>(ys.dims()[1]), static_cast<int32_t>(ys.rank() - 2), outDims.data(),
            inDims.data(), align_corners_ ? 1 : 0, mode_, padding_mode_);
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create grid sample handle.");
        }
        setDnnHandle(handle);
    }
    module->runGridSample(getDnnHandle());
}

}  // namespace nodra::core
