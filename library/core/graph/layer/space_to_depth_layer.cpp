/*
 * Moves each blocksize by blocksize square of pixels into the channel axis, so [N, C, H, W]
 * becomes [N, C*b*b, H/b, W/b]. The builder stores the blocksize unchecked; checkBlobs and
 * inferOutputShapes refuse bad values before anything is divided by it. The CPU path expresses the
 * move as one five-axis transpose, while the accelerator path rebinds or creates a module handle
 * and runs it. Empty inputs only have their output shape set.
 */
#include "core/graph/layer/space_to_depth_layer.h"

#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

SpaceToDepthLayer::SpaceToDepthLayer(int32_t blocksize) : blocksize_(blocksize) {}

// The blocksize is used as an unsigned divisor, so this must come before any cast or division: 0
// would divide by zero, and -2 would turn into 4294967294.
void SpaceToDepthLayer::checkBlocksize() {
    if (blocksize_ < 2) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Blocksize must be greater than 1.");
    }
}

void SpaceToDepthLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    // The layer reads input 0; a node without it is refused before any shape is read.
    if (inputs_.empty() || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Input blob is required.");
    }
    // Checked here as well as during inference so that a bad blocksize is reported ahead of a
    // wrong rank.
    checkBlocksize();
    // Inference also enforces rank 4, which the dimension reads below rely on.
    const Shape out = inferOutputShapes().front().shape;
    const Shape& in = lockBlob(inputs_, 0)->getShape();
    const uint32_t b = static_cast<uint32_t>(blocksize_);
    const uint64_t square = uint64_t{b} * b;
    const auto fail = [this](const char* message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    // Inference rounds down, so divisibility has to be tested here: width 5 with blocksize 2 would
    // infer width 2 and silently drop a column.
    if (in.dim(-1) % b != 0) fail("Input width must be multiple of blocksize.");
    if (in.dim(-1) / b != out.dim(-1)) fail("Mismatch input and output widths.");
    if (in.dim(-2) % b != 0) fail("Input height must be multiple of blocksize.");
    if (in.dim(-2) / b != out.dim(-2)) fail("Mismatch input and output heights.");
    // Works back from the inferred channels: 3 input channels with blocksize 2 give 12, which
    // divides by 4 and returns 3.
    if (out.dim(-3) % square != 0) fail("Output channel must be multiple of square of blocksize.");
    if (out.dim(-3) / square != in.dim(-3)) fail("Mismatch input and output channels.");
    if (out.countTo(-3) != in.countTo(-3)) fail("Mismatch input and output numbers.");
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

// For input [1, 3, 4, 6] and blocksize 2 the result is [1, 12, 2, 3]. Height and width that don't
// divide evenly are rounded down here and left for checkBlobs to refuse.
OutputShapeInfoList SpaceToDepthLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    if (x.rank() != 4)
        throw NodraInvalidLayer(name_, getDisplayType(), "Input shape must be 4 dims.");
    checkBlocksize();
    const uint32_t b = static_cast<uint32_t>(blocksize_);
    // The product is taken in 64 bits so the limit test sees its real size: 2^30 channels with
    // blocksize 2 give 2^32, which would wrap to 0 in 32 bits.
    const uint64_t channels = uint64_t{x.dim(1)} * b * b;
    if (channels > std::numeric_limits<uint32_t>::max()) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Output extent ", channels, " exceeds 32 bits."));
    }
    return {Shape(x.dim(0), static_cast<uint32_t>(channels), x.dim(2) / b, x.dim(3) / b)};
}

DatatypeList SpaceToDepthLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

// An empty input has no elements to move, but the output must still get its shape: [0, 3, 4, 4]
// with blocksize 2 gives [0, 12, 2, 2]. Returning true reports that the work is done.
bool SpaceToDepthLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(inferOutputShapes().front().shape);
    return true;
}

void SpaceToDepthLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& x = input->getShape();
    checkTransposeSize(*this, x);
    const uint32_t b = static_cast<uint32_t>(blocksize_);
    const uint32_t n = x.dim(0);
    const uint32_t c = x.dim(1);
    const uint32_t h = x.dim(2) / b;
    const uint32_t w = x.dim(3) / b;
    // [N, C * H', b, W', b] -> [N, b, b, C * H', W']: the channel and the block row
    // stay adjacent in the merged axis.
    using Dims = std::vector<uint32_t>;
    // A 1x1x4x4 input holding 0 to 15 with blocksize 2 is viewed as [1, 2, 2, 2, 2]. The first
    // output channel becomes 0, 2, 8, 10, the second 1, 3, 9, 11 and the third 4, 6, 12, 14.
    // Channels are thus grouped by position in the block first and by source channel second;
    // another permutation would change that order.
    runViewTranspose(*this, *output, *input, Shape(Dims{n, c * h, b, w, b}), {0, 2, 4, 1, 3});
}

bool SpaceToDepthLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    // Half precision holds whole numbers exactly only up to 2048, so 32-bit and 64-bit integers
    // are refused on an FP16 accelerator. If the instance is gone, this test is skipped.
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isSpaceToDepthSupported(&outRec, &inRec, blocksize_);
}

void SpaceToDepthLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef destination = output->getDnnMemoryForWrite();
    dnn::DnnMemoryRef source = input->getDnnMemoryForRead();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    // The update is attempted on the current handle before the helper is entered, and its result
    // is passed in along with a way to create a new one. The blocksize goes in only at creation;
    // an update changes just the memory.
    rebindOrCreateDnnHandle(
        module->updateSpaceToDepthHandle(getDnnHandle(), destination, source),
        [&] { return module->createSpaceToDepthHandle(destination, source, blocksize_); },
        getTypeName(), "Cannot create handle.");
    // The handle is fetched again because the step above may have replaced it.
    module->runSpaceToDepth(getDnnHandle());
}

SpaceToDepthLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "blocksize") failUnknownAttribute(name);
        // An attribute without an "i" value gives 0, which checkBlocksize refuses later.
        blocksize = attribute.getInt("i", 0);
    });
}

std::shared_ptr<LayerBase> SpaceToDepthLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // The blocksize is handed over as parsed; a bad one surfaces when the layer is checked or its
    // shape inferred, not here.
    auto layer = std::make_shared<SpaceToDepthLayer>(blocksize);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
