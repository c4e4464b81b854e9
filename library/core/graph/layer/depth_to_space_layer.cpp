/*
 * Moves blocks of channels into the height and width of a 4-D tensor, and parses the ONNX node
 * that requests it. checkBlobs and inferOutputShapes establish what computeCpu relies on: a block
 * size of at least 2, a channel count that is a whole number of blocks, and rank 4. skipCompute
 * settles an empty input; otherwise computeCpu phrases the move as a 5-D view for
 * runViewTranspose, while computeDnn gives the accelerator module the same block size and mode.
 */
#include "core/graph/layer/depth_to_space_layer.h"

#include <limits>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/transpose.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// The transpose kernels index with 32-bit integers.
constexpr uint64_t kMaxTransposeElements = uint64_t{1} << 31;

// extent * factor as a shape extent; NodraInvalidLayer when it does not fit 32 bits.
uint32_t scaledExtent(LayerBase& layer, const std::string& type, uint32_t extent, uint32_t factor) {
    // Both factors are below 2^32, so the 64-bit product cannot wrap and the test sees the true
    // value. For example 3000000000 * 2 gives 6000000000 and is refused, where a 32-bit product
    // would pass as 1705032704.
    const uint64_t value = uint64_t{extent} * factor;
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw NodraInvalidLayer(layer.getName(), type,
                                concatMessage("Output extent ", value, " exceeds 32 bits."));
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

void checkTransposeSize(LayerBase& layer, const Shape& shape) {
    // An empty shape passes because its count is 0; skipCompute deals with such inputs separately.
    if (shape.elementCount() >= kMaxTransposeElements) {
        throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(),
                                concatMessage("Input of ", shape.elementCount(),
                                              " elements is too large (2^31 at most)."));
    }
}

void runViewTranspose(LayerBase& layer, Blob& output, Blob& input, const Shape& inView,
                      const std::vector<int32_t>& perm) {
    // The shapes given to the kernel merely describe the elements of the two blobs, whose own
    // shapes stay as they are. This relies on the output blob holding as many elements as inView.
    const KernelContext context = layer.kernelContext();
    int32_t type = util::selectComputeDataType(input.getDatatype());
    if (!simd::Transpose::isSupported(context, type)) type = util::kDatatypeFloat32;
    // Axes of extent 1 dropped and neighbours that stay neighbours merged: the kernel
    // sees the fewest axes (a batch of 1, a single channel block).
    std::vector<int32_t> outExtents;
    std::vector<int32_t> inExtents;
    std::vector<int32_t> reduced;
    // For example the view [1, 2, 2, 5, 7] with perm {0, 3, 1, 4, 2} loses its leading 1 and
    // becomes [2, 2, 5, 7] with perm {2, 0, 3, 1}, giving the output extents [5, 2, 7, 2].
    simd::Transpose::simplifyPermutation(outExtents, inExtents, reduced, inView.dims().data(),
                                         perm.data(), static_cast<int32_t>(perm.size()));
    if (reduced.empty()) {  // a single element
        outExtents = inExtents = {1};
        reduced = {0};
    }
    std::shared_ptr<simd::Transpose> kernel =
        simd::Transpose::create(context, Shape(outExtents), Shape(inExtents), type, reduced);
    // A null kernel stops here, before the blobs are fetched and the pointer is dereferenced.
    if (!kernel) throw NodraInternalLogicError("Unsupported data type");
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(type);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(type);
    kernel->run(*destination, *source);
}

DepthToSpaceLayer::DepthToSpaceLayer(std::vector<int32_t> dims, int32_t dcr, int32_t blocksize)
    : dims_(std::move(dims)), blocksize_(blocksize), dcr_(dcr) {}

DepthToSpaceLayer::DepthToSpaceLayer(const std::string& name,
                                     const std::weak_ptr<NodraInstance>& instance,
                                     std::vector<int32_t> dims, int32_t dcr, int32_t blocksize)
    : DepthToSpaceLayer(std::move(dims), dcr, blocksize) {
    // The weak instance is locked just for this call; if it has expired, setup receives a null
    // pointer.
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(1, 1);
}

// Zero and negative sizes fail here too, including the 0 that a node without a blocksize attribute
// leaves in the builder. Both callers need this ahead of their division by the squared block size.
void DepthToSpaceLayer::checkBlocksize() {
    if (blocksize_ < 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                onnx_ != kFormatCaffe ? "blocksize must be greater than 1."
                                                      : "Pixel shuffler R must be greater than 1.");
    }
}

void DepthToSpaceLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    const bool onnx = onnx_ != kFormatCaffe;
    // A second input is optional, and a present one must be int64. The computation itself works
    // from input 0.
    if (onnx && inputs_.size() > 1) {
        std::shared_ptr<Blob> second = getBlobAt(inputs_, 1);
        if (second && second->getDatatype() != util::kDatatypeInt64) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                              util::datatypeName(util::kDatatypeInt64), " but actual is ",
                              util::datatypeName(second->getDatatype()), " ."));
        }
    }
    checkBlocksize();
    // A rank below 3 fails here with "Axis is out of range.".
    const uint32_t channels = lockBlob(inputs_, 0)->getShape().dim(-3);
    // Squared in 64 bits, because 65536 * 65536 would become 0 in 32 bits and the division below
    // would fail. With a block size of 2 the square is 4: 12 channels pass, while 0, 3 (less than
    // one block) and 10 (remainder 2) are refused.
    const uint64_t square = uint64_t{static_cast<uint32_t>(blocksize_)} * blocksize_;
    // A channel count that is not a whole number of blocks has no depth-to-space
    // layout (the batches of the CRD view would not line up): refused like too few.
    if (channels / square == 0 || channels % square != 0) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            onnx ? "DepthToSpace CH Size Invalid." : "PixelShuffler CH Size Invalid.");
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList DepthToSpaceLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    if (x.rank() != 4) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Inputs other than 4D are not supported.");
    }
    checkBlocksize();  // the shape is also asked outside the graph's checked order
    const uint32_t b = static_cast<uint32_t>(blocksize_);
    const std::string type = getDisplayType();
    // An input [1, 12, 5, 7] with block size 2 gives [1, 3, 10, 14], with 420 elements on both
    // sides.
    return {Shape(x.dim(0), static_cast<uint32_t>(x.dim(1) / (uint64_t{b} * b)),
                  scaledExtent(*this, type, x.dim(2), b), scaledExtent(*this, type, x.dim(3), b))};
}

// The elements are moved and not altered, so the type passes through, even where runViewTranspose
// carries the data as float32.
DatatypeList DepthToSpaceLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

bool DepthToSpaceLayer::prepareCpu() {
    if (!dims_.empty()) workingDims_ = dims_;
    return true;
}

// A zero batch or spatial extent can get this far, whereas zero channels fail in checkBlobs. The
// inferred output shape keeps the zero, so there is nothing to transpose.
bool DepthToSpaceLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(inferOutputShapes().front().shape);
    return true;
}

void DepthToSpaceLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& x = input->getShape();
    const uint32_t b = static_cast<uint32_t>(blocksize_);
    const uint32_t n = x.dim(0);
    const uint32_t h = x.dim(2);
    const uint32_t w = x.dim(3);
    // b * b fits 32 bits because checkBlobs accepted the channel count as a non-zero multiple of
    // it.
    const uint32_t c = x.dim(1) / (b * b);
    // Below 2^31 elements every merged extent fits 32 bits.
    checkTransposeSize(*this, x);
    using Dims = std::vector<uint32_t>;
    // The view splits the channels so that block row i and block column j are axes 1 and 2; the
    // permutation puts i right after the height and j right after the width. With 8 channels and b
    // = 2 there are 2 output channels: input channel 5 lands at c = 1, i = 0, j = 1 in CRD order,
    // but at c = 1, i = 1, j = 0 in DCR order.
    if (dcr_ == 0) {
        // [N * C', b, b, H, W] -> [N * C', H, b, W, b]
        runViewTranspose(*this, *output, *input, Shape(Dims{n * c, b, b, h, w}), {0, 3, 1, 4, 2});
    } else {
        // [N, b, b, C' * H, W] -> [N, C' * H, b, W, b]
        runViewTranspose(*this, *output, *input, Shape(Dims{n, b, b, c * h, w}), {0, 3, 1, 4, 2});
    }
}

bool DepthToSpaceLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    // A 16-bit float represents whole numbers without gaps up to 2048, so larger integer elements
    // could change on such an accelerator.
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    // inferOutputShapes throws for a rank other than 4, so such an input surfaces here as an error
    // and not as false.
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isDepthToSpaceSupported(&outRec, &inRec, blocksize_, dcr_ != 0 ? 1 : 0);
}

void DepthToSpaceLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef destination = output->getDnnMemoryForWrite();
    dnn::DnnMemoryRef source = input->getDnnMemoryForRead();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    // The update of the existing handle is evaluated first, and creation is handed over as a
    // callback. Block size and mode are passed at creation alone, so a rebound handle keeps the
    // values it was made with.
    rebindOrCreateDnnHandle(
        module->updateDepthToSpaceHandle(getDnnHandle(), destination, source),
        [&] {
            return module->createDepthToSpaceHandle(destination, source, blocksize_,
                                                    dcr_ != 0 ? 1 : 0);
        },
        getTypeName(), "Cannot create handle.");
    module->runDepthToSpace(getDnnHandle());
}

// ---- builder

DepthToSpaceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    // Absent attributes leave the builder's defaults: DCR order, and a block size of 0 that
    // checkBlocksize refuses later.
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "blocksize") {
            blocksize = attribute.getInt("i", 0);
        } else if (name == "mode") {
            const std::string mode = attribute.getString("s", "");
            if (mode == "DCR") {
                dcr = 1;
            } else if (mode == "CRD") {
                dcr = 0;
            } else {
                // A mode attribute without text reads as an empty string and is refused here,
                // unlike a node that has no mode attribute.
                throw NodraLayerInitializeFailed(
                    concatMessage("Unknown mode '", mode, "' is found. Expected DCR or CRD."));
            }
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> DepthToSpaceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DepthToSpaceLayer>(dims, dcr, blocksize);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
