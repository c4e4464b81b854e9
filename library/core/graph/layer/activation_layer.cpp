/*
 * Computes an element-wise activation as a layer, on the CPU or on the accelerator. On the CPU,
 * computeCpu gets a kernel cached per shape, brings the input to the kernel's element type and
 * hands both tensors to computeActivationCpu, which spreads the kernel over the thread pool
 * between its prepare and finish. For the accelerator, isDnnSupported makes the argument object
 * and asks the module; computeDnn then updates or creates the handle and runs it. Handle and
 * arguments belong to the module and are given back through releaseDnn.
 */
#include "core/graph/layer/activation_layer.h"

#include <algorithm>
#include <limits>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_block_loop.h"
#include "core/graph/layer/element_types.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;

void releaseDnnActivationArgs(const std::shared_ptr<dnn::DnnAcceleratorModule>& module,
                              dnn::DnnActivationArgsRef& args) {
    // The caller's reference is emptied before the module is called, so it stays empty even if the
    // release throws, and a second call finds nothing to release.
    dnn::DnnActivationArgsRef held = std::move(args);
    args.reset();
    if (module && !held.expired()) module->releaseActivationArgs(held);
}

ActivationLayer::ActivationLayer() { setBlobCounts(1, 1); }

ActivationLayer::~ActivationLayer() {
    // Destructors are noexcept by default: an exception leaving this one would end the process.
    try {
        releaseDnn();
    } catch (...) {
        // The module no longer knows the handle or the arguments; nothing is held.
    }
}

void ActivationLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        // Checked before the counts, so a sequence input is reported as such even when the number
        // of blobs is wrong too. Null entries pass here and are caught below.
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.size() != 1 || outputs_.size() != 1 || !inputs_[0] || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                          " input and ", outputs_.size(), " output blobs specified."));
    }
}

OutputShapeInfoList ActivationLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList ActivationLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

InplaceBlobMap ActivationLayer::getInplaceBlobMap() {
    // Missing or null blobs give an empty map, not an exception: no takeover is offered.
    if (!canRunInPlace() || inputs_.empty() || outputs_.empty() || !inputs_[0] || !outputs_[0]) {
        return {};
    }
    return {{inputs_[0], outputs_[0]}};
}

bool ActivationLayer::prepareCpu() {
    // Inputs after the first (bounds, slopes) are read by the kernel's prepare: they
    // must hold data by then.
    for (size_t i = 1; i < inputs_.size(); ++i) {
        const std::shared_ptr<Blob>& input = inputs_[i];
        // An absent optional input does not hold the layer back; one that is present but has no
        // data yet does.
        if (input && !input->hasStaticData() && !input->isAllocated()) return false;
    }
    return true;
}

bool ActivationLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    // The output takes the empty shape itself, so later layers still see its dimensions. Returning
    // true ends the work here, before a kernel is made.
    lockBlob(outputs_, 0)->clearShape(input->getShape());
    return true;
}

bool ActivationLayer::isSimdTypeSupported(int32_t datatype, const Shape&) {
    return simd::Activation::isSupported(kernelContext(), datatype);
}

void ActivationLayer::prepareSimdActivation(int32_t datatype, const Shape& shape) {
    // The shape alone is the key. With the same shape and another element type the kernel stays,
    // so callers must ask the kernel for its type, as computeCpu does, and not assume the input's.
    if (simdActivation_ && simdShape_ == shape) return;
    // Cleared before the new kernel is made: if that throws, no kernel of the old shape is left
    // behind and the next call tries again.
    simdActivation_.reset();
    simdNormal_.reset();
    int32_t type = util::kDatatypeFloat32;
    // Float16 is kept only if this machine computes in it and the activation has a kernel for it;
    // every other type runs in float32.
    if (datatype == util::kDatatypeFloat16 && util::isComputeDataType(datatype) &&
        isSimdTypeSupported(datatype, shape)) {
        type = datatype;
    }
    std::shared_ptr<simd::Activation> kernel = makeSimdActivation(type, shape);
    if (!kernel) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("No CPU kernel for element type ",
                                              util::datatypeName(type), "."));
    }
    // Null for a kernel that is not element-wise. That is no error yet; computeActivationCpu is
    // where it is refused.
    simdNormal_ = std::dynamic_pointer_cast<simd::ActivationNormal>(kernel);
    simdActivation_ = std::move(kernel);
    simdShape_ = shape;
}

void ActivationLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    prepareSimdActivation(input->getDatatype(), input->getShape());
    const int32_t type = simdActivation_->getDatatype();
    // The type the data lies in chooses the path, while the kernel was chosen from the blob's
    // declared type.
    const int32_t held = heldDatatype(*input);
    if (isViewConvertible(held)) {
        // The views convert float16 to and from the kernel's type.
        std::shared_ptr<core::ConstTensor> source = input->getTensorForRead(type);
        std::shared_ptr<core::Tensor> target = output->getTensorForWrite(type);
        computeActivationCpu(*target, *source);
        return;
    }
    // Host data held in an integer type, bool or float64 (constants) is computed from
    // a float32 copy; the output is written as float32 like every computed tensor.
    const Shape& shape = input->getShape();
    const auto count = static_cast<size_t>(shape.elementCount());
    std::unique_ptr<core::Tensor> in = core::makeWorkTensor(shape, type, kernelContext());
    // Only the work tensor is written: an integer 3 becomes 3.0f there and the constant keeps its
    // own type.
    toFloats(input->getTensorForRead(held)->getData(), held, count, in->getMutableDataAs<float>());
    std::shared_ptr<core::Tensor> target = output->getTensorForWrite(type);
    computeActivationCpu(*target, *in);
}

void ActivationLayer::computeActivationCpu(core::Tensor& output,
                                           const core::ConstTensor& input) {
    const std::shared_ptr<simd::ActivationNormal>& kernel = simdNormal_;
    if (!kernel) {
        throw NodraInternalLogicError(
            concatMessage("Activation ", getTypeName(), ": not an element-wise kernel."));
    }
    kernel->prepare();

    ActivationBlockLoop loop;
    loop.elementSize = static_cast<int32_t>(util::datatypeByteSize(kernel->getDatatype()));
    loop.activation = kernel;
    const uint64_t count = output.getShape().elementCount();
    // Only the element counts must agree, not the dimensions: {2, 3} and {6} pass.
    if (input.getShape().elementCount() != count) {
        throw NodraInvalidLayer(name_, getDisplayType(), "input and output sizes differ.");
    }

    if (count == 0) {
        // Pairs with the prepare above even though there is nothing to compute.
        kernel->finish();
        return;
    }
    const size_t size = static_cast<size_t>(loop.elementSize);
    const auto* src = static_cast<const uint8_t*>(input.getData());
    auto* dst = static_cast<uint8_t*>(output.getMutableData());
    const auto s = reinterpret_cast<uintptr_t>(src);
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t bytes = static_cast<uintptr_t>(count) * size;
    // Equal addresses are an in-place run and pass. For 16 bytes at 100, an output at 108 is
    // refused (108 < 116), while one at 116 only touches the end and passes. Integers are compared
    // because ordering pointers into unrelated buffers is not defined by the language.
    if (s != d && s < d + bytes && d < s + bytes) {
        // Partly overlapping ranges would have tasks read what others write.
        throw NodraInternalLogicError("Activation: input and output overlap.");
    }
    // A task may cover more elements than one block loop call takes (2^31 - 1):
    // it goes through its range in pieces of whole blocks.
    const int64_t piece = std::numeric_limits<int32_t>::max() / loop.blockElements() *
                          static_cast<int64_t>(loop.blockElements());
    // With float32 a block has 1024 elements and a piece 2097151 * 1024 = 2147482624, so a range
    // of 3000000000 takes two calls, the second of 852517376. Locals are captured by reference, so
    // all tasks must be done before this method returns.
    const auto body = [&](int64_t first, int64_t last) {
        // Each task sets pointers of its own; writing them into the shared loop would be a race.
        ActivationBlockLoop part = loop;
        for (int64_t at = first; at < last; at += piece) {
            const int64_t n = std::min(piece, last - at);
            part.src = src + static_cast<size_t>(at) * size;
            part.dst = dst + static_cast<size_t>(at) * size;
            // The pointers already stand at the piece, so its range starts at 0 and fits the
            // 32-bit indexes.
            part(0, static_cast<int32_t>(n));
        }
    };
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    // With the instance or its pool gone, the calling thread does the whole range itself.
    std::shared_ptr<util::ThreadPool> pool = instance ? instance->getThreadPool().lock() : nullptr;
    const auto total = static_cast<int64_t>(count);
    if (pool) {
        util::parallelFor(*pool, int64_t{0}, total, static_cast<int64_t>(loop.grain()), body);
    } else {
        body(0, total);
    }
    kernel->finish();
}

bool ActivationLayer::queryDnnSupport(const dnn::DnnActivationArgsRef& args) {
    // No argument object: the module has no operation for this activation.
    if (args.expired()) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    dnn::DnnShapeDescriptor outputDims{1, {}};
    dnn::DnnShapeDescriptor inputDims{1, {}};
    if (!inputs_.empty() && inputs_[0]) {
        const std::shared_ptr<Blob>& output = getBlobAt(outputs_, 0);
        OutputShapeInfoList shapes = inferOutputShapes();
        // The inferred shape comes first, then the dimensions the output blob has settled on, then
        // the placeholder above.
        outputDims = !shapes.empty() && shapes[0].hasShape
                         ? Blob::dimsOf(shapes[0].shape)
                         : (output ? output->getSettledDims() : outputDims);
        inputDims = inputs_[0]->getSettledDims();
    }
    return module->isActivationSupported(&outputDims, &inputDims, args);
}

bool ActivationLayer::isDnnSupported() {
    // The module exchanges float32 values; other element types stay on the CPU.
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    if (input && !isViewConvertible(input->getDatatype())) return false;
    // The object made for the query is kept for later queries and made again once the module has
    // dropped it.
    if (dnnArgs_.expired()) {
        dnnArgs_.reset();
        dnnArgs_ = makeDnnArgs();
    }
    return queryDnnSupport(dnnArgs_);
}

void ActivationLayer::releaseDnn() {
    // The handle goes first, as it was created with the arguments released after it.
    releaseDnnHandle();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    releaseDnnActivationArgs(module, dnnArgs_);
}

void ActivationLayer::prepareActivationHandle(dnn::DnnMemoryRef output, dnn::DnnMemoryRef input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    // A new argument object every time, so that a changed parameter source is seen.
    dnn::DnnActivationArgsRef args = makeDnnArgs();
    if (args.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator arguments.");
    }
    // When the module can update the handle, the new arguments served only for that call and are
    // given back; those the handle was created with stay in dnnArgs_. Otherwise the old ones are
    // released and a new handle is created.
    if (module->updateActivationHandle(getDnnHandle(), output, input, args)) {
        releaseDnnActivationArgs(module, args);
        return;
    }
    releaseDnnActivationArgs(module, dnnArgs_);
    // Stored before the handle is created: if creation fails, releaseDnn still finds the arguments
    // and gives them back.
    dnnArgs_ = args;
    dnn::DnnHandleRef handle = module->createActivationHandle(output, input, dnnArgs_);
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator handle.");
    }
    setDnnHandle(handle);
}

void ActivationLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    // Sharing is tested on the buffer as well as on the blob, since two blobs can lie in the same
    // memory after an in-place takeover. The module is then given an empty input reference and
    // only the output memory.
    const bool inPlace = input == output || Blob::sharesMainBuffer(*input, *output);
    dnn::DnnMemoryRef inputMemory;
    if (!inPlace) inputMemory = input->getDnnMemoryForRead();
    dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    prepareActivationHandle(outputMemory, inPlace ? dnn::DnnMemoryRef() : inputMemory);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    module->runActivation(getDnnHandle());
}

}  // namespace nodra::core
