/*
 * Runs a 1x1 expansion and the depthwise convolution behind it as a single layer, a few output
 * rows at a time. syncInnerLayers maps the outer blob slots onto the two kept convolutions, and
 * the shape methods pass the expansion's inferred shape through the intermediate blob before
 * asking the depthwise layer. computeCpu prepares both convolutions, lets planBands choose a band
 * height, then slides a window of intermediate rows down the image inside band_, carrying over the
 * rows that neighbouring bands share. When planBands leaves bandRows_ at 0, computeWhole runs the
 * stages one after the other instead.
 */
#include "core/graph/layer/expand_depthwise_layer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv.h"
#include "core/simd/conv_family_common.h"
#include "util/cache_warm.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

namespace {

// A band's scratch holds at most this many floats of the intermediate map (256 KiB,
// half a core's L2 on the benchmark host, the rest for the band's input rows, its
// output rows and the weights): mobilenet_v3_large's 112x112x64 and mobilenet_v2's
// 112x112x96 and 56x56x144 expansions before their depthwise layers (bench/notes/models.md).
constexpr uint64_t kBandMostFloats = uint64_t{1} << 16;
// Bands of whole multiples of this many output rows: the depthwise forms that take
// rows in pairs pair the same rows as over the whole plane.
constexpr int64_t kBandRowMultiple = 4;

}  // namespace

ExpandDepthwiseLayer::ExpandDepthwiseLayer(std::shared_ptr<ConvolutionLayer> expansion,
                                           std::shared_ptr<ConvolutionLayer> depthwise,
                                           std::shared_ptr<Blob> intermediate)
    : expansion_(std::move(expansion)),
      depthwise_(std::move(depthwise)),
      intermediate_(std::move(intermediate)) {
    // The constructor's parameters have been moved from by now, so the body must go through the
    // members. The fused layer takes the depthwise layer's name, since its output is the one that
    // stays visible.
    setup(depthwise_->getName(), depthwise_->getOnnxFlag(), depthwise_->getInstance().lock());
    const BlobList& first = expansion_->getInputs();
    const BlobList& second = depthwise_->getInputs();
    // Marks where the depthwise layer's slots begin in inputs_. With three inputs on each side the
    // layer gets 3 + 3 - 1 = 5 slots, because the depthwise data input is the internal blob and
    // needs none.
    expansionInputs_ = first.size();
    // Empty slots: the graph attaches the blobs (the fusion pass).
    setBlobCounts(first.size() + second.size() - 1, 1);
    depthwise_->getInputs()[0] = intermediate_;
    expansion_->getOutputs()[0] = intermediate_;
}

ExpandDepthwiseLayer::~ExpandDepthwiseLayer() = default;

// Must run before the inner layers are used, since the graph attaches blobs to the outer slots
// only.
void ExpandDepthwiseLayer::syncInnerLayers() {
    BlobList& first = expansion_->getInputs();
    BlobList& second = depthwise_->getInputs();
    for (size_t i = 0; i < first.size(); ++i) first[i] = inputs_[i];
    // The depthwise layer's index 0 is skipped. With three expansion inputs its weight (i = 1)
    // comes from outer slot 3 + 1 - 1 = 3 and its bias from slot 4.
    for (size_t i = 1; i < second.size(); ++i) second[i] = inputs_[expansionInputs_ + i - 1];
    second[0] = intermediate_;
    depthwise_->getOutputs()[0] = outputs_[0];
}

// The order matters: the depthwise layer can answer only once the intermediate blob carries the
// expansion's type and shape, so the expansion is checked and inferred first.
bool ExpandDepthwiseLayer::canInferOutputShape() {
    syncInnerLayers();
    if (!expansion_->canInferOutputShape()) return false;
    expansion_->checkBlobs();
    intermediate_->setDatatype(expansion_->inferOutputDatatypes().front());
    intermediate_->setShape(expansion_->inferOutputShapes().front().shape);
    return depthwise_->canInferOutputShape();
}

void ExpandDepthwiseLayer::checkBlobs() {
    syncInnerLayers();
    expansion_->checkBlobs();
    intermediate_->setDatatype(expansion_->inferOutputDatatypes().front());
    intermediate_->setShape(expansion_->inferOutputShapes().front().shape);
    depthwise_->checkBlobs();
}

// Forwards the depthwise layer's answer without syncing, so canInferOutputShape or checkBlobs must
// have run on the current blobs before.
OutputShapeInfoList ExpandDepthwiseLayer::inferOutputShapes() {
    return depthwise_->inferOutputShapes();
}

DatatypeList ExpandDepthwiseLayer::inferOutputDatatypes() {
    return depthwise_->inferOutputDatatypes();
}

void ExpandDepthwiseLayer::clearCache() {
    expansion_->clearCache();
    depthwise_->clearCache();
    // The band copies and the planned flag go together: with the flag still set, planBands would
    // return early and computeCpu would dereference empty kinds.
    for (BandKind& kind : kinds_) kind = BandKind{};
    bandsPlanned_ = false;
}

void ExpandDepthwiseLayer::warmCaches() const noexcept {
    LayerBase::warmCaches();
    expansion_->warmCaches();
    depthwise_->warmCaches();
}

std::string ExpandDepthwiseLayer::getTypeName() {
    return expansion_->getTypeName() + "+" + depthwise_->getTypeName();
}

// Works on a copy of the padding vector, so the source layer keeps its own top padding; strides,
// dilations, bottom padding and group carry over unchanged.
std::shared_ptr<ConvolutionLayer> ExpandDepthwiseLayer::copyOf(const ConvolutionLayer& layer,
                                                               int32_t padTop) const {
    std::vector<int32_t> padsBegin = layer.getPadsBegin();
    padsBegin[0] = padTop;
    auto copy = std::make_shared<ConvolutionLayer>(
        layer.getOutputChannels(), static_cast<uint32_t>(layer.getKernelShape().size()),
        layer.getKernelShape().data(), layer.getStrides().data(), padsBegin.data(),
        layer.getPadsEnd().data(), layer.getDilations().data(), layer.getGroup(),
        ConvolutionLayer::kNotSet);
    copy->setup(layer.getName(), layer.getOnnxFlag(), layer.getInstance().lock());
    copy->getInputs() = layer.getInputs();
    copy->getOutputs() = layer.getOutputs();
    if (layer.getFusedActivation()) copy->setFusedActivation(layer.getFusedActivation());
    return copy;
}

// The intermediate rows [i0, i1) that output rows [o0, o1) read.
struct ExpandDepthwiseLayer::RowSpan {
    int64_t i0, i1;
};

// Clips the kernel's reach to the intermediate map. For a 3x3 kernel with stride 1 and top pad 1,
// reach is 3: output rows [0, 4) read [0, 5), the row at -1 being padding, and output rows [4, 8)
// read [3, 9).
ExpandDepthwiseLayer::RowSpan ExpandDepthwiseLayer::inputRows(int64_t o0, int64_t o1) const {
    const int64_t sh = depthwise_->getStrides()[0];
    const int64_t pt = depthwise_->getPadsBegin()[0];
    const int64_t reach = (depthwise_->getKernelShape()[0] - 1) * depthwise_->getDilations()[0] + 1;
    const int64_t hin = intermediate_->getShape().dims()[2];
    return {std::max<int64_t>(o0 * sh - pt, 0),
            std::min<int64_t>((o1 - 1) * sh - pt + reach, hin)};
}

void ExpandDepthwiseLayer::planBands() {
    const Shape& xShape = inputs_[0]->getShape();
    const Shape& yShape = outputs_[0]->getShape();
    // A negative result is cached too: bandRows_ stays 0 for the same shapes without the forms
    // being compared again.
    if (bandsPlanned_ && xShape == plannedX_ && yShape == plannedY_) return;
    bandsPlanned_ = false;
    bandRows_ = 0;
    const Shape& midShape = intermediate_->getShape();
    const int64_t cin = xShape.dims()[1];
    const int64_t channels = midShape.dims()[1];
    const int64_t win = midShape.dims()[3];
    const int64_t hout = yShape.dims()[2];
    const int64_t wout = yShape.dims()[3];
    const int64_t sh = depthwise_->getStrides()[0];
    const int64_t pt = depthwise_->getPadsBegin()[0];
    const int64_t reach = (depthwise_->getKernelShape()[0] - 1) * depthwise_->getDilations()[0] + 1;
    // The output rows of a band: as many as keep its intermediate rows within
    // kBandMostFloats, a multiple of kBandRowMultiple, at least so many that the
    // bands after the first start below the top pad.
    const int64_t rowFloats = channels * win;
    // Solves (rows - 1) * sh + reach <= budget for rows. With 64 channels of width 112 a row takes
    // 7168 floats, so 9 rows fit; a 3x3 kernel with stride 1 gives (9 - 3) / 1 + 1 = 7.
    int64_t rows = (static_cast<int64_t>(kBandMostFloats) / rowFloats - reach) / sh + 1;
    // Rounds down to the multiple, so 7 becomes 4. On very wide maps the value above can be zero
    // or negative; the floor of 4 then wins even if the band exceeds the budget. The loop after it
    // matters because only the first band's depthwise copy has top padding.
    rows = std::max<int64_t>(rows / kBandRowMultiple * kBandRowMultiple, kBandRowMultiple);
    while (rows * sh < pt) rows += kBandRowMultiple;
    plannedX_ = xShape;
    plannedY_ = yShape;
    bandsPlanned_ = true;
    // A single band would cover the whole output, so bandRows_ stays 0 and the whole map runs.
    if (rows >= hout) return;

    // The whole map's forms, which every band's must be.
    simd::Convolution& wholeFirst = *expansion_->simdConvolution_;
    simd::Convolution& wholeSecond = *depthwise_->simdConvolution_;
    const std::string firstForm = wholeFirst.planForm(midShape, xShape);
    const std::string secondForm = wholeSecond.planForm(yShape, midShape);
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    // The first, second and last band starts: 0, 4 and 12 for 14 output rows in bands of 4. With 6
    // output rows they are 0, 4 and 4, and computeCpu picks the last kind for the band at 4.
    const int64_t starts[3] = {0, rows, (hout - 1) / rows * rows};
    for (int k = 0; k < 3; ++k) {
        BandKind& kind = kinds_[k];
        const int64_t o0 = starts[k];
        const RowSpan span = inputRows(o0, std::min(hout, o0 + rows));
        // The first intermediate row that the band before has not computed. Where that band read
        // [0, 5) and this one reads [3, 9), it is 5: newRows has 4 rows while mid has 6.
        const int64_t fresh = k == 0 ? span.i0 : inputRows(o0 - rows, o0).i1;
        kind.x = Shape(1, u32(cin), u32(span.i1 - fresh), u32(win));
        kind.newRows = Shape(1, u32(channels), u32(span.i1 - fresh), u32(win));
        kind.mid = Shape(1, u32(channels), u32(span.i1 - span.i0), u32(win));
        kind.y = Shape(1, u32(channels), u32(std::min(hout, o0 + rows) - o0), u32(wout));
        if (!kind.expansion) kind.expansion = copyOf(*expansion_, 0);
        // Only the first band touches the top edge. Later bands find the rows above them already
        // in the scratch, so padding there would shift their output.
        if (!kind.depthwise) {
            kind.depthwise = copyOf(*depthwise_, k == 0 ? static_cast<int32_t>(pt) : 0);
        }
        kind.expansion->getInputs() = expansion_->getInputs();
        kind.depthwise->getInputs() = depthwise_->getInputs();
        // simdConvolution_ is dereferenced for its form just below, so both copies have to be
        // prepared first.
        kind.expansion->prepareCpuConvolution();
        kind.depthwise->prepareCpuConvolution();
        // A band that plans another kernel form could sum in another order than the unfused pair.
        // One mismatch in any kind gives up banding, as bandRows_ is assigned only after all three
        // have passed.
        if (firstForm != kind.expansion->simdConvolution_->planForm(kind.newRows, kind.x) ||
            secondForm != kind.depthwise->simdConvolution_->planForm(kind.y, kind.mid)) {
            return;
        }
    }
    bandRows_ = rows;
}

void ExpandDepthwiseLayer::computeWhole() {
    const Shape& midShape = intermediate_->getShape();
    // The intermediate blob holds only a shape, so the full map lives in a work tensor for the
    // length of this call.
    std::unique_ptr<Tensor> mid =
        makeWorkTensor(midShape, util::kDatatypeFloat32, kernelContext());
    std::shared_ptr<ConstTensor> x = inputs_[0]->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> y = outputs_[0]->getTensorForWrite(util::kDatatypeFloat32);
    expansion_->simdConvolution_->compute(*mid, *x);
    depthwise_->simdConvolution_->compute(*y, *mid);
}

void ExpandDepthwiseLayer::computeCpu() {
    syncInnerLayers();
    // Has to precede the tests below, which read the weight type from each simdConvolution_.
    expansion_->prepareCpuConvolution();
    depthwise_->prepareCpuConvolution();
    if (expansion_->simdConvolution_->getWeightDatatype() != util::kDatatypeFloat32 ||
        depthwise_->simdConvolution_->getWeightDatatype() != util::kDatatypeFloat32 ||
        simd::conv_common::poolThreads(kernelContext()) > 1) {
        computeWhole();
        return;
    }
    planBands();
    if (bandRows_ == 0) {
        computeWhole();
        return;
    }
    // planBands may have returned early on its cached plan, in which case this is the only prepare
    // call the copies get in this compute.
    for (BandKind& kind : kinds_) {
        kind.expansion->prepareCpuConvolution();
        kind.depthwise->prepareCpuConvolution();
    }
    const Shape& xShape = inputs_[0]->getShape();
    const Shape& yShape = outputs_[0]->getShape();
    const int64_t batch = xShape.dims()[0];
    const int64_t cin = xShape.dims()[1];
    const int64_t channels = yShape.dims()[1];
    const int64_t hin = xShape.dims()[2];
    const int64_t win = xShape.dims()[3];
    const int64_t hout = yShape.dims()[2];
    const int64_t wout = yShape.dims()[3];
    const int64_t rows = bandRows_;
    uint64_t floats = 0;
    // Sized for the tallest of the three kinds, since one buffer serves every band.
    for (const BandKind& kind : kinds_) floats = std::max(floats, kind.mid.elementCount());
    // The scratch only grows: smaller shapes reuse it, and the old buffer is let go before a
    // larger one is allocated.
    if (!band_ || bandFloats_ < floats) {
        band_.reset();
        simd::allocateAlignedFloats(band_, floats);
        bandFloats_ = floats;
    }

    std::shared_ptr<ConstTensor> x = inputs_[0]->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> y = outputs_[0]->getTensorForWrite(util::kDatatypeFloat32);
    const float* xData = x->getDataAs<float>();
    float* yData = y->getMutableDataAs<float>();
    float* band = band_.get();
    const TensorOwner owner = kernelContext();
    const int64_t xPlane = hin * win;
    const int64_t yPlane = hout * wout;
    const int64_t last = (hout - 1) / rows * rows;
    for (int64_t n = 0; n < batch; ++n) {
        // Each batch item starts afresh; intermediate rows of one image are never carried into the
        // next.
        RowSpan before{0, 0};
        int64_t beforeStride = 0;
        for (int64_t o0 = 0; o0 < hout; o0 += rows) {
            const BandKind& kind = kinds_[o0 == 0 ? 0 : o0 == last ? 2 : 1];
            const RowSpan span = inputRows(o0, std::min(hout, o0 + rows));
            // The distance in floats between two channel planes in the scratch. It follows the
            // band's height, so it can change from one band to the next, and the kept rows must be
            // moved to the new spacing.
            const int64_t stride = static_cast<int64_t>(kind.mid.strides()[1]);
            // The rows the band before computed too move to the top of each plane,
            // in an order that reads every plane's rows before another plane's
            // overwrites them (planes that grow go from the last, planes that shrink
            // from the first).
            const int64_t kept = o0 == 0 ? 0 : before.i1 - span.i0;
            if (kept > 0) {
                const size_t bytes = static_cast<size_t>(kept * win) * sizeof(float);
                // With the band before at [0, 5) and this one at [3, 9), two rows are kept and
                // each plane's copy starts 3 rows into its old position.
                const int64_t from = (span.i0 - before.i0) * win;
                for (int64_t i = 0; i < channels; ++i) {
                    const int64_t c = stride >= beforeStride ? channels - 1 - i : i;
                    // memmove, not memcpy: a plane's old and new places can overlap. Going from 5
                    // to 6 rows a plane, plane 4 moves its rows from 23-24 to 24-25, counted from
                    // the start of the scratch.
                    std::memmove(band + c * stride, band + c * beforeStride + from, bytes);
                }
            }
            // Starts at the row where the band before stopped. The view is shorter than the image,
            // so computeStrided is given the full plane size xPlane to step between channels.
            const ConstTensor in(xData + (n * cin * hin + span.i0 + kept) * win, kind.x,
                                 util::kDatatypeFloat32, owner);
            // Lies just below the kept rows of each plane, so that mid, which starts at the
            // scratch's beginning, sees kept and new rows as one run.
            const Tensor fresh(band + kept * win, kind.newRows, util::kDatatypeFloat32, owner);
            const Tensor mid(band, kind.mid, util::kDatatypeFloat32, owner);
            const Tensor out(yData + n * channels * yPlane + o0 * wout, kind.y,
                             util::kDatatypeFloat32, owner);
            // The expansion must come first because it fills the rows that the depthwise call
            // reads; if it declines, the depthwise call is skipped and the exception is thrown.
            if (!kind.expansion->simdConvolution_->computeStrided(fresh, stride, in, xPlane) ||
                !kind.depthwise->simdConvolution_->computeStrided(out, yPlane, mid, stride)) {
                throw util::exceptions::NodraInternalLogicError(
                    "The fused expansion and depthwise layer's algorithms take no bands.");
            }
            before = span;
            beforeStride = stride;
        }
    }
}

}  // namespace nodra::core
