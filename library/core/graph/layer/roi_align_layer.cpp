/*
 * Pools bilinear samples of an NCHW feature map into a fixed grid of bins for each region. The
 * builder turns the ONNX attributes into checked integers, and the layer then validates datatypes
 * in checkBlobs and shapes in regionCount and inferOutputShapes. compute works in two phases: it
 * first plans every region serially and refuses bad ones, then lets the regions run in parallel
 * over the finished plan. Each region builds one sample table per axis, and all its channels share
 * the two tables.
 */
#include "core/graph/layer/roi_align_layer.h"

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

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace roi_align {

// One interpolation entry along one axis.
struct SamplePoint {
    // The two neighbouring pixels along the axis. The defaults form a harmless entry: pixel 0
    // exists in any non-empty axis, and with both weights 0 the sample adds nothing.
    int64_t low = 0;
    int64_t high = 0;
    float lowWeight = 0.0f;
    float highWeight = 0.0f;
};

// A region whose bins together take more samples than this along one axis, or more
// than kMaxRegionSamples over both, is refused: such counts come only from
// coordinates far outside any image (or an absurd sampling_ratio) and would
// otherwise exhaust memory or time.
constexpr int64_t kMaxAxisSamples = int64_t{1} << 22;
constexpr int64_t kMaxRegionSamples = int64_t{1} << 28;

// The sampling of one axis of a region: bins of `bin` pixels from `start`, `perBin`
// samples each.
struct AxisSampling {
    // Position of the region's edge in feature map pixels, already scaled and shifted by compute;
    // it may lie outside the image.
    float start = 0.0f;
    float bin = 0.0f;
    // 0 means that the bins take no samples at all, which compute must allow for when it averages.
    int64_t perBin = 0;
};

// Splits the range from start to end into `pooled` equal bins and settles the samples per bin.
// With ratio 0 the count follows the bin size: start 2, end 9 and 2 bins give a bin of 3.5 pixels
// and so 4 samples. `pooled` must be at least 1, as it is a divisor.
AxisSampling axisSampling(float start, float end, int32_t pooled, bool aligned, int32_t ratio) {
    AxisSampling a;
    a.start = start;
    float extent = end - start;
    // Only the unaligned mode widens a short or reversed region to one pixel. In the aligned mode
    // a reversed region keeps its negative extent.
    if (!aligned && extent < 1.0f) extent = 1.0f;
    a.bin = extent / static_cast<float>(pooled);
    if (ratio != 0) {
        a.perBin = ratio;
    } else {
        // ceil(bin) as an integer, saturated; NaN and non-positive bins give 0.
        const double c = std::ceil(static_cast<double>(a.bin));
        // The cap is one above kMaxAxisSamples, so a huge or infinite bin still exceeds the limit
        // and is refused by compute, while the cast to int64_t stays in range.
        a.perBin = c > 0.0 ? static_cast<int64_t>(std::min(c, double(kMaxAxisSamples) + 1.0)) : 0;
    }
    return a;
}

// The table of one axis: entry p * perBin + k for bin p and sample k.
std::vector<SamplePoint> sampleTable(const AxisSampling& a, int32_t pooled, int64_t size) {
    const int64_t n = a.perBin;
    // compute has already limited pooled * n to kMaxAxisSamples, which bounds this allocation.
    std::vector<SamplePoint> table(static_cast<size_t>(pooled * n));
    const float sizeF = static_cast<float>(size);
    for (int64_t p = 0; p < pooled; ++p) {
        for (int64_t k = 0; k < n; ++k) {
            // Samples sit at the centres of n equal parts of the bin. With start 0, bin 2 and n 2,
            // bin 0 is sampled at 0.5 and 1.5, bin 1 at 2.5 and 3.5.
            float f = (static_cast<float>(k) + 0.5f) * a.bin / static_cast<float>(n) +
                      (static_cast<float>(p) * a.bin + a.start);
            SamplePoint& s = table[static_cast<size_t>(p * n + k)];
            // The entry keeps its zero weights. Testing for NaN here also keeps it away from the
            // integer cast below, where it would be undefined behaviour.
            if (std::isnan(f) || f < -1.0f) continue;  // contributes nothing
            if (f > sizeF) {
                // Past the far edge the weights stay 0 too; the index only has to name an existing
                // pixel, since the kernel still reads it.
                s.low = s.high = size - 1;
                continue;
            }
            // Positions from -1 up to 0 are moved onto pixel 0 and so count with full weight.
            f = std::max(f, 0.0f);
            const auto l = static_cast<int64_t>(std::floor(f));
            float fraction = 0.0f;
            // The last pixel has no right neighbour. For size 4, position 3.5 gives low = high = 3
            // with weights 1 and 0, whereas 0.5 gives pixels 0 and 1 with weights 0.5 each.
            if (l < size - 1) {
                s.low = l;
                s.high = l + 1;
                fraction = f - static_cast<float>(l);
            } else {
                s.low = s.high = size - 1;
            }
            s.lowWeight = 1.0f - fraction;
            s.highWeight = fraction;
        }
    }
    return table;
}

}  // namespace roi_align

// Reads the attributes only; their values are judged later in build.
RoiAlignLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    // Set before the attributes are read, so that from opset 16 on an explicit attribute can
    // replace the default. Below 16 the attribute is refused and this value stands.
    coordinate_transformation_mode = opset < 16 ? "output_half_pixel" : "half_pixel";
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name == "mode") {
            mode = attribute.getString("s", "");
        } else if (name == "coordinate_transformation_mode") {
            if (opset < 16) {
                throw NodraLayerInitializeFailed(
                    concatMessage(name, " is not supported on opset ", opset));
            }
            coordinate_transformation_mode = attribute.getString("s", "");
        } else if (name == "output_height") {
            // The fallback for an attribute without a value is 0, not the member's default of 1,
            // and build refuses a size of 0.
            output_height = attribute.getInt("i", 0);
        } else if (name == "output_width") {
            output_width = attribute.getInt("i", 0);
        } else if (name == "sampling_ratio") {
            sampling_ratio = attribute.getInt("i", 0);
        } else if (name == "spatial_scale") {
            spatial_scale = attribute.getFloat("f", 0.0f);
        } else {
            failUnknownAttribute(name);
        }
    });
}

// Maps the mode strings to the integer flags the layer tests and throws before any layer exists if
// a value is unusable. For example, "avg" with "half_pixel" gives averageMode 1 and
// outputHalfPixel 0.
std::shared_ptr<LayerBase> RoiAlignLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    int32_t average = 0;
    if (mode == "avg") {
        average = 1;
    } else if (mode != "max") {
        throw NodraLayerInitializeFailed("Unknown mode:" + mode);
    }
    int32_t outputHalfPixel = 0;
    if (coordinate_transformation_mode == "output_half_pixel") {
        outputHalfPixel = 1;
    } else if (coordinate_transformation_mode != "half_pixel") {
        throw NodraLayerInitializeFailed("Unknown coordinate_transformation_mode:" +
                                         coordinate_transformation_mode);
    }
    // A negative ratio cannot size the sample tables; an output without bins has
    // nothing to pool.
    if (sampling_ratio < 0) {
        throw NodraLayerInitializeFailed(
            concatMessage("sampling_ratio must be 0 or more, but is ", sampling_ratio, "."));
    }
    if (output_height < 1 || output_width < 1) {
        throw NodraLayerInitializeFailed(
            concatMessage("output_height and output_width must be 1 "
                          "or more, but are ",
                          output_height, " and ", output_width, "."));
    }
    auto layer = std::make_shared<RoiAlignLayer>(average, outputHalfPixel, output_height,
                                                 output_width, sampling_ratio, spatial_scale);
    initLayer(*layer, instance);
    return layer;
}

// Stores the values unchecked. Code that bypasses the builder must itself keep the output sizes at
// 1 or more and the ratio at 0 or more, because axisSampling divides by the size and sampleTable
// sizes its table by the ratio.
RoiAlignLayer::RoiAlignLayer(int32_t averageMode, int32_t outputHalfPixel, int32_t outputHeight,
                             int32_t outputWidth, int32_t samplingRatio, float spatialScale)
    : averageMode(averageMode),
      outputHalfPixel(outputHalfPixel),
      outputHeight(outputHeight),
      outputWidth(outputWidth),
      samplingRatio(samplingRatio),
      spatialScale(spatialScale) {}

// Adds the layer's name and type to the message. It does not return, so callers may go on as if
// the tested condition held.
void RoiAlignLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// Checks kinds, counts and datatypes but no shapes. Sequences are refused before the count is
// tested, and an input whose blob is null is passed over by the type checks.
void RoiAlignLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 3 || outputs_.size() != 1) {
        fail(concatMessage("Expected ", 3, " input and ", 1, "output blobs, but ", inputs_.size(),
                           " input and ", outputs_.size(), " output blobs specified."));
    }
    std::shared_ptr<Blob> x = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> rois = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> indices = getBlobAt(inputs_, 2);
    if (x && !x->isFloatingPoint()) {
        fail(concatMessage("Unexpected input[", 0,
                           "] datatype. Expected is float32|float64|float16|bfloat16, but actual "
                           "is ",
                           util::datatypeName(x->getDatatype()), " ."));
    }
    // Regions must have the same datatype as X, even though compute reads both as float32.
    if (x && rois && rois->getDatatype() != x->getDatatype()) {
        fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                           util::datatypeName(x->getDatatype()), " but actual is ",
                           util::datatypeName(rois->getDatatype()), " ."));
    }
    if (indices && indices->getDatatype() != util::kDatatypeInt64) {
        fail(concatMessage("Unexpected input[", 2, "] datatype. Expected is ",
                           util::datatypeName(util::kDatatypeInt64), " but actual is ",
                           util::datatypeName(indices->getDatatype()), " ."));
    }
}

// Pairs row i of the regions with element i of the image indices, so both must have the same
// length: [5, 4] with [5] gives 5.
uint32_t RoiAlignLayer::regionCount() {
    if (inputs_.size() != 3) {
        fail(concatMessage("Expected ", 3, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    const Shape& rois = lockBlob(inputs_, 1)->getShape();
    const Shape& indices = lockBlob(inputs_, 2)->getShape();
    // Comes before the rank checks, so an empty input means zero regions whatever its rank is.
    if (rois.isEmpty() || indices.isEmpty()) return 0;
    if (rois.rank() != 2) fail("Unexpected RoI(input[1]) dim.");
    if (indices.rank() != 1) fail("Unexpected Indices(input[2]) dim.");
    if (rois.dims()[1] != 4) fail("Unexpected RoI(input[1]) columns.");
    if (indices.dims()[0] != rois.dims()[0]) fail("num_rois are mismatch.");
    return indices.dims()[0];
}

// For X [2, 256, 50, 50], five regions and a 7 x 7 output the result is [5, 256, 7, 7]. The rank
// of X is checked even with zero regions, so compute can index its four dimensions after calling
// this.
OutputShapeInfoList RoiAlignLayer::inferOutputShapes() {
    const uint32_t regions = regionCount();
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    // The kernels address X as [N, C, H, W].
    if (x.rank() != 4) fail("Unexpected X(input[0]) dim.");
    return {OutputShapeInfo(Shape(regions, x.dims()[1], static_cast<uint32_t>(outputHeight),
                                  static_cast<uint32_t>(outputWidth)))};
}

DatatypeList RoiAlignLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> x = getBlobAt(inputs_, 0);
    return makeDatatypeList({x ? x->getDatatype() : util::kDatatypeFloat32});
}

void RoiAlignLayer::compute() {
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> roisBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> indicesBlob = lockBlob(inputs_, 2);
    std::shared_ptr<Blob> yBlob = lockBlob(outputs_, 0);
    // Repeats the shape checks on the current inputs, which the raw pointer arithmetic below
    // depends on.
    const Shape outShape = inferOutputShapes().front().shape;
    // Reached with no regions or with an X of no channels; no tensor is requested for reading or
    // writing.
    if (outShape.isEmpty()) {
        yBlob->clearShape(outShape);
        return;
    }
    const Shape& xs = xBlob->getShape();
    const int64_t images = xs.dims()[0];
    const int64_t channels = xs.dims()[1];
    const int64_t height = xs.dims()[2];
    const int64_t width = xs.dims()[3];
    // Must follow the test for an empty output, so that zero regions are still accepted on an
    // image without pixels. With regions present, the sample tables would point at pixel -1.
    if (height == 0 || width == 0) fail("X(input[0]) has no pixels to sample.");

    auto x = xBlob->getTensorForRead(util::kDatatypeFloat32);
    auto roisTensor = roisBlob->getTensorForRead(util::kDatatypeFloat32);
    auto indexTensor = indicesBlob->getTensorForRead(util::kDatatypeFloat32);
    const float* rois = roisTensor->getDataAs<float>();
    const float* batch = indexTensor->getDataAs<float>();
    const uint32_t regions = outShape.dims()[0];

    // Every region's image and sampling is checked before any output is written.
    const float offset = outputHalfPixel == 0 ? 0.5f : 0.0f;
    // The aligned mode goes with the half pixel shift: a box from 2 to 9 at scale 0.5 runs from
    // 0.5 to 4.0. The shift leaves the extent unchanged.
    const bool aligned = outputHalfPixel == 0;
    struct Region {
        int64_t image;
        roi_align::AxisSampling x, y;
    };
    // Filled here on the calling thread and only read by the parallel tasks afterwards.
    std::vector<Region> plan(regions);
    // Samples of all regions: at most 2^32 regions of 2^28 samples each.
    uint64_t samples = 0;
    for (uint32_t i = 0; i < regions; ++i) {
        const float b = std::trunc(batch[i]);
        // Written as a negated range test so that NaN fails as well.
        if (!(b >= 0.0f && b < static_cast<float>(images))) {
            fail(concatMessage("batch_indices[", i, "] = ", batch[i], " is outside [0, ", images,
                               ")."));
        }
        const float* r = rois + static_cast<size_t>(i) * 4;
        Region& g = plan[i];
        g.image = static_cast<int64_t>(b);
        // Columns 0 and 2 are the x edges and go with the output width; columns 1 and 3 are the y
        // edges and go with the height.
        g.x = roi_align::axisSampling(spatialScale * r[0] - offset, spatialScale * r[2] - offset,
                                      outputWidth, aligned, samplingRatio);
        g.y = roi_align::axisSampling(spatialScale * r[1] - offset, spatialScale * r[3] - offset,
                                      outputHeight, aligned, samplingRatio);
        // Counts over all bins of the axis: 4 samples per bin and 7 bins give 28.
        const int64_t nx = g.x.perBin * outputWidth;
        const int64_t ny = g.y.perBin * outputHeight;
        // The order matters: the product is formed only once both factors are at most 2^22, so it
        // stays within 2^44 and cannot overflow.
        if (nx > roi_align::kMaxAxisSamples || ny > roi_align::kMaxAxisSamples ||
            nx * ny > roi_align::kMaxRegionSamples) {
            fail(concatMessage("RoI(input[1]) row ", i, " needs too many samples."));
        }
        samples += static_cast<uint64_t>(nx * ny);
    }

    auto y = yBlob->getTensorForWrite(util::kDatatypeFloat32);
    const float* in = x->getDataAs<float>();
    float* out = y->getMutableDataAs<float>();
    const int64_t ph = outputHeight;
    const int64_t pw = outputWidth;
    const bool average = averageMode == 1;
    // Handles the regions from first up to but not including last. Each region writes only its own
    // block of channels * ph * pw values, so tasks need no locking.
    const auto regionStep = [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            const Region& g = plan[i];
            const std::vector<roi_align::SamplePoint> tx =
                roi_align::sampleTable(g.x, outputWidth, width);
            const std::vector<roi_align::SamplePoint> ty =
                roi_align::sampleTable(g.y, outputHeight, height);
            // Samples per bin here, unlike the totals of the same names in the planning loop.
            const int64_t nx = g.x.perBin;
            const int64_t ny = g.y.perBin;
            // Includes samples outside the image, which therefore pull an average towards 0.
            const float count = static_cast<float>(nx * ny);
            for (int64_t c = 0; c < channels; ++c) {
                const float* plane = in + (g.image * channels + c) * height * width;
                // Region 2, channel 1 of 3 with 7 x 7 bins starts at (2 * 3 + 1) * 49 = 343.
                float* dst = out + ((static_cast<int64_t>(i) * channels + c) * ph) * pw;
                for (int64_t by = 0; by < ph; ++by) {
                    for (int64_t bx = 0; bx < pw; ++bx) {
                        float value = average
                                          ? 0.0f
                                          : (aligned ? 0.0f : std::numeric_limits<float>::lowest());
                        for (int64_t iy = 0; iy < ny; ++iy) {
                            const roi_align::SamplePoint& sy =
                                ty[static_cast<size_t>(by * ny + iy)];
                            const float* rowL = plane + sy.low * width;
                            const float* rowH = plane + sy.high * width;
                            for (int64_t ix = 0; ix < nx; ++ix) {
                                const roi_align::SamplePoint& sx =
                                    tx[static_cast<size_t>(bx * nx + ix)];
                                if (average) {
                                    // The four weights sum to 1 for a sample that counts and to 0
                                    // for one outside. Weights 0.5 and 0.5 in y with 0.75 and 0.25
                                    // in x give 0.375 twice and 0.125 twice.
                                    value += (sy.lowWeight * sx.highWeight) * rowL[sx.high] +
                                             (sy.lowWeight * sx.lowWeight) * rowL[sx.low] +
                                             (sy.highWeight * sx.lowWeight) * rowH[sx.low] +
                                             (sy.highWeight * sx.highWeight) * rowH[sx.high];
                                } else {
                                    // Compares the weighted corners one by one instead of adding
                                    // them: four corners of 4.0 with all axis weights at 0.5 give
                                    // 1.0 here, where the average mode would see 4.0.
                                    const float a = (sy.highWeight * sx.highWeight) * rowH[sx.high];
                                    const float b = (sy.highWeight * sx.lowWeight) * rowH[sx.low];
                                    const float cc = (sy.lowWeight * sx.highWeight) * rowL[sx.high];
                                    const float d = (sy.lowWeight * sx.lowWeight) * rowL[sx.low];
                                    const float ab = a > b ? a : b;
                                    const float cd = cc > d ? cc : d;
                                    const float s = ab > cd ? ab : cd;
                                    // A NaN term fails this comparison and leaves the value as it
                                    // was.
                                    if (s > value) value = s;
                                }
                            }
                        }
                        // Without samples the quotient would be 0 / 0, so the bin is set to 0.
                        if (average) value = count > 0.0f ? value / count : 0.0f;
                        dst[by * pw + bx] = value;
                    }
                }
            }
        }
    };
    // A sample reads four input values in every channel; regions weigh their
    // average sample count.
    const uint64_t regionSamples = regions == 0 ? 0 : (samples + regions - 1) / regions;
    // Below 2^28 * 4 * 2^32: no overflow.
    const uint64_t regionWork = regionSamples * 4 * static_cast<uint64_t>(channels);
    // The work estimate rounds up: 10 samples over 3 regions count as 4 each. The step captures
    // the plan and tensor pointers by reference, so they must outlive all tasks.
    tensor_op::parallelForElements(kernelContext(), regions, 1, regionStep, regionWork);
}

}  // namespace nodra::core
