// The operations through which the C interface and the subgraph layers reach a
// Graph: lookups over the blob index table, shapes, host data and input setters.
// Every setter un-consts the input it changes so that the folding stays consistent.
#include <algorithm>
#include <cstring>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/blob_optimizer.h"
#include "core/graph/graph.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/parallel_elements.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::exceptions::NodraDataRemoved;
using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraMemoryInsufficient;
using util::exceptions::NodraNotFound;
using util::exceptions::NodraUnsettledShape;

namespace {


// A settled shape without elements (an unsettled shape is not empty here).
bool settledEmpty(const Shape& shape) { return !shape.isUnsettled() && shape.isEmpty(); }

// The host side of this interface exchanges float32 whatever type the blob stores, so sizes are
// counted at 4 bytes an element: a 2 x 3 shape gives 24 bytes.
uint64_t floatBytes(const Shape& shape) { return shape.byteCount(sizeof(float)); }

// Whether new input data goes to the accelerator at once: the instance runs on a
// module and its preload flag is set.
bool preloadsInputs(const std::weak_ptr<NodraInstance>& instance) {
    // Locking once keeps the instance alive through both later checks. An expired instance answers
    // false, and the input then stays in host memory.
    std::shared_ptr<NodraInstance> locked = instance.lock();
    return locked && blob::lockAcceleratorModule(instance) && locked->getDnnPreloadFlag() != 0;
}

}  // namespace

// The index table is not updated when a blob is taken out of the blob manager, so the two lookups
// fail differently. If name 3 of 5 was removed, index 3 raises NodraNotFound while index 4 still
// finds its blob; only an index past the table is an invalid argument.
std::shared_ptr<Blob> Graph::getBlob(uint32_t i) const {
    if (i >= indexToName_.size()) throw NodraInvalidArgument("Blob index is out of range.");
    const std::string& name = indexToName_[i];
    if (!blobs_.hasBlob(name)) throw NodraNotFound("This blob is removed.");
    return blobs_.getBlob(name);
}

std::string Graph::getBlobName(uint32_t i) const {
    // Both lookup failures become one NodraNotFound that carries the index; any other exception
    // passes through.
    try {
        return getBlob(i)->getName();
    } catch (const NodraInvalidArgument&) {
    } catch (const NodraNotFound&) {
    }
    throw NodraNotFound("Blob index not found: " + std::to_string(i));
}

// Reads the table alone, so a blob removed since the last rebuildBlobIndex still yields an index,
// and getBlob then reports the removal.
int32_t Graph::findBlobIndex(const std::string& name) const {
    auto found = nameToIndex_.find(name);
    if (found == nameToIndex_.end()) throw NodraNotFound("not found blob name:" + name);
    return found->second;
}

// Input numbers and blob indices differ once an input has an initializer. With inputs a, w
// (initialized), b and output y the table is a, y-group and w in the order a, b, y, w: input 1 (w)
// is blob 3 and input 2 (b) is blob 1.
int32_t Graph::inputIndexToBlobIndex(uint32_t i) const {
    return findBlobIndex(blobs_.getInput(i)->getName());
}

int32_t Graph::outputIndexToBlobIndex(uint32_t i) const {
    return findBlobIndex(blobs_.getOutput(i)->getName());
}

uint32_t Graph::findInputIndexOfBlob(uint32_t i) const {
    return blobs_.findInputIndex(getBlob(i)->getName());
}

bool Graph::isGraphInputBlob(uint32_t i) const { return getBlob(i)->getFlags().graphInput; }

bool Graph::isGraphOutputBlob(uint32_t i) const { return getBlob(i)->getFlags().graphOutput; }

const Shape& Graph::getBlobShape(uint32_t i) {
    std::shared_ptr<Blob> blob = getBlob(i);
    const auto& flags = blob->getFlags();
    // Inputs and initializers own their shapes; any other blob's shape is derived, so pending
    // input shape changes are propagated before it is read.
    if (!flags.graphInput && !flags.initializer) reshapeAll(false);
    if (blob->isUnsettled()) throw NodraUnsettledShape("Unsettled blob shape.");
    // The reference outlives the local pointer because the blob manager still holds the blob.
    return blob->getShape();
}

const Shape& Graph::getInputShape(uint32_t i) const { return blobs_.getInput(i)->getShape(); }

std::vector<Shape> Graph::getInputSequenceShapes(uint32_t i) const {
    return blobs_.getInput(i)->getSequenceShapes();
}

Shape Graph::getOutputShape(uint32_t i) {
    // Propagation comes first so that the answer matches the input shapes set last. The output may
    // still be unsettled afterwards, which raises instead of returning a partial shape.
    reshapeAll(false);
    std::shared_ptr<Blob> output = blobs_.getOutput(i);
    if (output->isUnsettled()) throw NodraUnsettledShape("Unsettled output shape.");
    return output->getShape();
}

std::vector<Shape> Graph::getOutputSequenceShapes(uint32_t i) {
    reshapeAll(false);
    std::shared_ptr<Blob> output = blobs_.getOutput(i);
    if (output->isUnsettled()) throw NodraUnsettledShape("Unsettled output shape.");
    return output->getSequenceShapes();
}

int32_t Graph::getOutputDatatype(uint32_t i) const { return blobs_.getOutput(i)->getDatatype(); }

bool Graph::isInputSequence(uint32_t i) const { return blobs_.getInput(i)->isSequence(); }

bool Graph::isOutputSequence(uint32_t i) const { return blobs_.getOutput(i)->isSequence(); }

// Unlike getOutputShape this does not reshape: it answers for the shapes propagated last.
bool Graph::isOutputUnsettled(uint32_t i) const { return blobs_.getOutput(i)->isUnsettled(); }

void Graph::keepAfterRun(uint32_t i) {
    uint8_t& kept = getBlob(i)->getFlags().keptAfterRun;
    // Marking a blob twice must not discard a valid plan, so the reset below happens only on the
    // first call.
    if (kept) return;
    kept = 1;
    // A plan made without the mark may share the blob's buffer with a later blob.
    if (blobOptimizer_) blobOptimizer_->resetPlan();
}

void Graph::getBlobData(void* destination, uint64_t size, uint32_t i) const {
    std::shared_ptr<Blob> blob = getBlob(i);
    // A blob's data may be gone after its last reader has run; keepAfterRun, called before the
    // run, prevents that.
    if (blob->isRemoved()) throw NodraDataRemoved("This blob is removed.");
    const Shape& shape = blob->getShape();
    if (shape.isEmpty()) return;
    const uint64_t bytes = floatBytes(shape);
    // A larger destination is accepted and only the first `bytes` bytes are written; a smaller one
    // is refused before anything is copied.
    if (size < bytes) throw NodraMemoryInsufficient("Unexpected data length.");
    auto tensor = blob->getTensorForRead(util::kDatatypeFloat32);
    std::memcpy(destination, tensor->getData(), bytes);
}

// The caller writes through the returned pointer after this method has ended, so the folding is
// invalidated in advance. Call it again before each refill: an input not set since the previous
// run counts as constant, and a write through an old pointer would leave the layers folded on it
// with stale results.
void* Graph::refInputBuffer(uint32_t i, uint64_t* size) {
    std::shared_ptr<Blob> input = blobs_.getInput(i);
    constants_.invalidateBlob(input);
    input->clearComputed();
    auto tensor = input->getTensorForWrite(util::kDatatypeFloat32);
    if (size) *size = floatBytes(input->getShape());
    return tensor->getMutableData();
}

const void* Graph::refOutputBuffer(uint32_t i, uint64_t* size) const {
    std::shared_ptr<Blob> output = blobs_.getOutput(i);
    auto tensor = output->getTensorForRead(util::kDatatypeFloat32);
    if (size) *size = floatBytes(output->getShape());
    return tensor->getData();
}

// Copies at most the input's float32 size and never changes its shape, so setInputShape has to
// come first when the size differs.
void Graph::setInputBlobData(uint32_t i, const void* source, uint64_t length) {
    std::shared_ptr<Blob> input = blobs_.getInput(i);
    constants_.invalidateBlob(input);
    input->clearComputed();
    // Float data (float32, float16, float64: the values arrive as float32 anyway) is
    // uploaded at once with the preload flag; integer and bool inputs stay in host
    // memory, where the device's storage type cannot round them.
    const int32_t type = input->getDatatype();
    const bool preload = preloadsInputs(instance_) &&
                         (type == util::kDatatypeFloat32 || type == util::kDatatypeFloat16 ||
                          type == util::kDatatypeFloat64);
    if (preload) input->reset();
    auto tensor = input->getTensorForWrite(util::kDatatypeFloat32);
    // The smaller size wins: for a 2 x 3 input (24 bytes), a length of 16 fills the first four
    // floats, and a length of 40 is cut to 24.
    const uint64_t bytes = std::min(floatBytes(input->getShape()), length);
    if (bytes == 0) return;
    // An image input (224 x 224 x 3 floats: 600 KB) took 60-90 us to copy on the
    // calling thread alone, as long as a layer on 8 threads: large inputs are
    // copied in 64-byte lines on the instance's pool, in tasks of plain copies.
    constexpr uint64_t kLine = 64;
    auto* to = static_cast<unsigned char*>(tensor->getMutableData());
    const auto* from = static_cast<const unsigned char*>(source);
    // The line count is rounded up and the last line is clipped. For 1000 bytes there are (1000 +
    // 63) / 64 = 16 lines; the last begins at 960 and copies min(1024, 1000) - 960 = 40 bytes.
    // Without the clip it would read and write past both buffers.
    tensor_op::parallelForElements(
        tensor->getOwner(), (bytes + kLine - 1) / kLine, 1,
        [to, from, bytes](uint64_t first, uint64_t last) {
            const uint64_t begin = first * kLine;
            std::memcpy(to + begin, from + begin, std::min(last * kLine, bytes) - begin);
        },
        kLine / sizeof(float), util::kMinTaskCopyElements);
    // This has to follow the copy, since the host tensor is the source of what the device
    // receives.
    if (preload) input->keepOnlyDnn();
}

void Graph::setInputShape(uint32_t i, const Shape& shape) {
    // Rank 0 is accepted only for a true scalar.
    if (!shape.isScalar() && shape.rank() == 0) {
        throw NodraInvalidArgument("shape argument is invalid.");
    }
    std::shared_ptr<Blob> input = blobs_.getInput(i);
    // Setting the shape an input already has does nothing, so layers folded on it stay folded and
    // no reshape is requested.
    if (input->isUnsettled() || input->getShape() != shape) {
        reshapeNeeded_ = 1;
        constants_.invalidateBlob(input);
        input->setShape(shape);
    }
}

void Graph::setInputSequenceShapes(uint32_t i, const std::vector<Shape>& shapes) {
    std::shared_ptr<Blob> input = blobs_.getInput(i);
    bool differs = !input->isSequence() || input->isUnsettled();
    if (!differs) {
        const std::vector<Shape>& current = input->getSequenceShapes();
        // The sizes are compared first because this form of std::equal reads as many elements from
        // `shapes` as `current` holds.
        differs = current.size() != shapes.size() ||
                  !std::equal(current.begin(), current.end(), shapes.begin());
    }
    if (differs) {
        reshapeNeeded_ = 1;
        constants_.invalidateBlob(input);
        input->makeSequenceWithShapes(shapes);
    }
}

void Graph::setInputTensor(uint32_t i, const core::ConstTensor& tensor) {
    std::shared_ptr<Blob> destination = blobs_.getInput(i);
    const Shape& shape = tensor.getShape();
    // Two empty shapes need not agree in every dimension: 0 x 4 given to a 0 x 3 input ends here
    // instead of raising below, as there are no elements to copy.
    if (settledEmpty(shape) && settledEmpty(destination->getShape())) {
        destination->clearShape(shape);
        return;
    }
    // A tensor never reshapes the input; the caller sets the shape beforehand. The check precedes
    // the invalidation, so a refused tensor leaves the folding and the old data as they were.
    if (shape != destination->getShape()) throw NodraInvalidArgument("Unexpected tensor shape.");
    constants_.invalidateBlob(destination);
    destination->clearComputed();

    const bool preload = preloadsInputs(instance_);
    if (preload) destination->reset();
    // The target is requested in the tensor's own type, so integers do not pass through float32 as
    // they do in setInputBlobData.
    auto target = destination->getTensorForWrite(tensor.getDatatype());
    tensor_op::copy(*target, tensor);
    if (preload) destination->keepOnlyDnn();
}

void Graph::copyBlobData(uint32_t i, const std::shared_ptr<Blob>& source) {
    std::shared_ptr<Blob> destination = blobs_.getInput(i);
    const Shape& shape = source->getShape();
    if (settledEmpty(shape) && settledEmpty(destination->getShape())) {
        destination->clearShape(shape);
        return;
    }
    if (shape != destination->getShape()) throw NodraInvalidArgument("Unexpected tensor shape.");
    constants_.invalidateBlob(destination);
    destination->clearComputed();

    std::shared_ptr<dnn::DnnAcceleratorModule> module = blob::lockAcceleratorModule(instance_);
    // Device memory belongs to one module, so the direct transfer needs the very same module on
    // both sides and a source that has device data. Otherwise the copy goes through host tensors.
    if (module && source->hasDnnData() &&
        blob::lockAcceleratorModule(source->getInstance()) == module) {
        // Both networks run on this module: the copy stays on the device.
        module->transferMemory(destination->getDnnMemoryForWrite(),
                               source->getDnnMemoryForRead(), 0);
        return;
    }
    // Both tensors are requested in one compute type, so the copy below has equal types on each
    // side.
    const int32_t datatype = util::selectComputeDataType(source->getDatatype());
    auto from = source->getTensorForRead(datatype);
    auto to = destination->getTensorForWrite(datatype);
    tensor_op::copy(*to, *from);
}

void Graph::setInputSequence(uint32_t i, const std::shared_ptr<Blob>& source) {
    std::shared_ptr<Blob> input = blobs_.getInput(i);
    const bool comparable = input->isSequence() && !input->isUnsettled() &&
                            source->isSequence() && !source->isUnsettled();
    // The input must already be a settled sequence with exactly the source's element shapes.
    // Nothing downstream changes shape, which is why no reshape is requested here;
    // setInputSequenceShapes is the call that changes them.
    if (!comparable) throw NodraInvalidArgument("Unexpected sequence shape.");
    const std::vector<Shape> shapes = source->getSequenceShapes();
    const std::vector<Shape>& current = input->getSequenceShapes();
    if (current.size() != shapes.size() ||
        !std::equal(current.begin(), current.end(), shapes.begin())) {
        throw NodraInvalidArgument("Unexpected sequence shape.");
    }
    constants_.invalidateBlob(input);
    input->clearComputed();
    // The sequence is set up from the shapes before the elements are appended in the source's
    // order.
    input->makeSequenceWithShapes(shapes);
    for (const std::shared_ptr<Blob>& element : source->getSequenceBlobs()) {
        input->appendSequenceBlob(element);
    }
}

void Graph::setForceCpuByPrefix(const std::string& prefix) {
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        // Runs skip folded layers, so they are left alone; one that is unfolded later keeps the
        // setting it had.
        if (constants_.isFolded(layer)) continue;
        const std::string& name = layer->getName();
        // A plain prefix test: "conv1" also matches "conv10", and an empty prefix matches every
        // layer that is not folded. The flag is only ever turned on here.
        if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            layer->setForceCpu(true);
        }
    }
}

}  // namespace nodra::core
