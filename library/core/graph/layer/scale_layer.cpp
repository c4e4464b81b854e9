/*
 * Multiplies the input by one factor per channel and, if asked, adds one bias per channel. The
 * configured axes become an outer, channels and inner split of the shape in viewOf, on which both
 * the input checks and the CPU loop rest. The work runs either over rows on the thread pool or
 * through an accelerator handle that is updated or created on each run. Both paths allow the
 * output to share the input's memory.
 */
#include "core/graph/layer/scale_layer.h"

#include <algorithm>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "dnn/dnn_accelerator_module.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

ScaleLayer::ScaleLayer(bool biasTermValue, int32_t axisValue, int32_t numAxesValue)
    : biasTerm(biasTermValue), axis(axisValue), numAxes(numAxesValue) {}

// Folds the shape into three extents. [2, 3, 4, 5] with axis 1 and numAxes 1 gives outer 2,
// channels 3 and inner 20; numAxes -1 takes all axes from the first on, so channels is 60 and
// inner 1. With numAxes 0 no axis is taken and channels stays 1, a single factor for the whole
// input.
ScaleLayer::View ScaleLayer::viewOf(const Shape& shape) {
    const auto rank = static_cast<int64_t>(shape.rank());
    // A negative axis counts from the end: -3 at rank 4 is axis 1.
    const int64_t first = axis < 0 ? axis + rank : axis;
    const int64_t last = numAxes < 0 ? rank : first + numAxes;
    // Also refuses a shape of rank 0, as no axis can lie inside it.
    if (first < 0 || first >= rank || numAxes < -1 || last > rank) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Axis is out of range.");
    }
    View view{1, 1, 1};
    for (int64_t a = 0; a < rank; ++a) {
        const uint64_t extent = shape.dim(static_cast<int32_t>(a));
        (a < first ? view.outer : a < last ? view.channels : view.inner) *= extent;
    }
    return view;
}

// The input count is settled first, since the later checks fetch inputs 0 and 1.
void ScaleLayer::checkBlobs() {
    const std::string type = getDisplayType();
    normalization::checkNoSequence(inputs_, name_, type);
    if (inputs_.size() < 2 || inputs_.size() > 3) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("Expected ", 2, "-", 3, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    if (x->getShape().rank() > 4) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("Input blob with 5 or more dimensions is not supported currently. "
                          "blob name:",
                          x->getName()));
    }
    const uint64_t channels = viewOf(x->getShape()).channels;
    // Compares element counts only, so a weight of shape [3] or [1, 3, 1, 1] serves equally for 3
    // channels.
    if (lockBlob(inputs_, 1)->getShape().elementCount() != channels) {
        throw NodraInvalidLayer(name_, type, "Invalid weight axis(see param) shape.");
    }
    // With the bias term on, a missing third input ends in the same error as one of the wrong
    // size. With it off, a third input is ignored.
    if (biasTerm) {
        std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
        if (!bias || bias->getShape().elementCount() != channels) {
            throw NodraInvalidLayer(name_, type, "Invalid bias axis(see param) shape.");
        }
    }
}

// Shape and datatype both follow the first input, as sharing its buffer requires.
OutputShapeInfoList ScaleLayer::inferOutputShapes() { return {lockBlob(inputs_, 0)->getShape()}; }

DatatypeList ScaleLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

// Offers the output as a replacement for the input in the same memory. The CPU loop allows this
// because each output element depends only on the input element at the same position.
InplaceBlobMap ScaleLayer::getInplaceBlobMap() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> output = getBlobAt(outputs_, 0);
    if (!input || !output) return {};
    return {{input, output}};
}

void ScaleLayer::computeCpu() {
    std::shared_ptr<core::Tensor> y =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> x =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> scale =
        lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> bias =
        biasTerm ? lockBlob(inputs_, 2)->getTensorForRead(util::kDatatypeFloat32) : nullptr;
    const View view = viewOf(x->getShape());
    // checkBlobs compared the counts on the settled shapes; the tensors in hand are
    // compared again before their pointers are walked.
    if (y->getShape().elementCount() != x->getShape().elementCount() ||
        scale->getShape().elementCount() != view.channels ||
        (bias && bias->getShape().elementCount() != view.channels)) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Invalid weight axis(see param) shape.");
    }
    const uint64_t rows = view.outer * view.channels;
    const uint64_t inner = view.inner;
    // Must come before the divisions below: inner is a divisor in rowsPerTask, and a channel count
    // of 0 would be one in the row loop.
    if (rows == 0 || inner == 0) return;
    const float* in = x->getDataAs<float>();
    float* out = y->getMutableDataAs<float>();
    const float* s = scale->getDataAs<float>();
    const float* b = bias ? bias->getDataAs<float>() : nullptr;
    // A row is one run of `inner` elements that share a channel. With 3 channels, row 4 belongs to
    // outer index 1 and channel 1. Rows do not overlap, so tasks can write without locks.
    const auto body = [&](int64_t first, int64_t last) {
        for (auto r = static_cast<uint64_t>(first); r < static_cast<uint64_t>(last); ++r) {
            const uint64_t c = r % view.channels;
            const float k = s[c];
            // Without a bias the loop still adds 0, which changes nothing but the sign of a
            // negative zero.
            const float add = b ? b[c] : 0.0f;
            const float* src = in + r * inner;
            float* dst = out + r * inner;
            for (uint64_t i = 0; i < inner; ++i) {
                const float product = k * src[i];
                dst[i] = product + add;
            }
        }
    };
    // About 32768 elements per task, so small tensors stay on the calling thread.
    const uint64_t rowsPerTask = (inner + 32767) / inner;
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    // A missing pool, or work that fits in one task, is handled on the calling thread.
    if (!pool || rowsPerTask >= rows) {
        body(0, static_cast<int64_t>(rows));
        return;
    }
    const uint64_t threads = std::max<uint64_t>(1, pool->getThreadNum());
    // Takes the larger of the minimum task size and an even share per thread. With inner 20 the
    // minimum is 1639 rows: 10000 rows on 4 threads give a grain of 2500, but 4000 rows keep 1639
    // instead of 1000.
    const uint64_t grain = std::max(rowsPerTask, (rows + threads - 1) / threads);
    util::parallelFor(*pool, int64_t{0}, static_cast<int64_t>(rows), static_cast<int64_t>(grain),
                      body);
}

// Only a factor along exactly one axis is offered to the module; other values of numAxes are left
// to the CPU path. The module then decides from the shapes, with a placeholder record standing for
// an absent bias.
bool ScaleLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module || numAxes != 1) return false;
    const Shape output = inferOutputShapes().front().shape;
    const dnn::DnnShapeDescriptor bias =
        biasTerm ? lockBlob(inputs_, 2)->getSettledDims() : dnn::absentDescriptor();
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor inRec = lockBlob(inputs_, 0)->getSettledDims();
    const dnn::DnnShapeDescriptor scaleRec = lockBlob(inputs_, 1)->getSettledDims();
    return module->isScaleSupported(&outRec, &inRec, &scaleRec,
                                    accelerationAxisMask(axis, static_cast<int32_t>(output.rank())),
                                    &bias);
}

// Passes the memories to the module and runs the handle. An empty memory reference marks what is
// not supplied: no bias, or an input that already lies in the output's buffer.
void ScaleLayer::computeDnn() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> scale = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = biasTerm ? lockBlob(inputs_, 2) : nullptr;
    // A handle keeps the weights it was made with only while they are constants.
    if (!scale->isConstant() || (bias && !bias->isConstant())) releaseDnnHandle();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
    dnn::DnnMemoryRef scaleMemory = scale->getDnnMemoryForRead();
    dnn::DnnMemoryRef biasMemory = bias ? bias->getDnnMemoryForRead() : dnn::DnnMemoryRef();
    // In place the output memory already holds the data.
    dnn::DnnMemoryRef input =
        x == y || Blob::sharesMainBuffer(*x, *y) ? dnn::DnnMemoryRef() : x->getDnnMemoryForRead();
    // The update of the present handle is attempted first, and its result is passed on together
    // with the function that can make a new one.
    rebindOrCreateDnnHandle(
        module->updateScaleHandle(getDnnHandle(), output, input, scaleMemory, biasMemory),
        [&] {
            return module->createScaleHandle(
                output, input, scaleMemory,
                accelerationAxisMask(axis, static_cast<int32_t>(y->getShape().rank())), biasMemory);
        },
        "Scale", "Cannot create handle.");
    // Asks for the handle again, because the step above may have replaced it.
    module->runScale(getDnnHandle());
}

// Without a scale_param block the members keep their defaults, and a key left out of the block
// keeps its own default too. The keyword check runs before any value is read.
ScaleLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "scale_param");
    if (layer.count("scale_param") > 0) {
        IPTree& param = layer.getChild("scale_param");
        IPTree::checkKeywords(param, {"bias_term", "axis", "num_axes", "filler", "bias_filler"});
        biasTerm = param.getBool("bias_term", biasTerm);
        axis = param.getInt("axis", axis);
        numAxes = param.getInt("num_axes", numAxes);
    }
}

// Does not check the axis values, since their valid range depends on the input's rank; viewOf
// refuses bad ones once a shape is known.
std::shared_ptr<LayerBase> ScaleLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ScaleLayer>(biasTerm, axis, numAxes);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
