/*
 * Takes a layer through one inference and decides whether it runs on the accelerator module or on
 * the CPU. run() checks the inputs, then reshapes or, when the recorded shapes still match, only
 * prepares, and afterwards computes and finishes the outputs; isConstantFoldable() takes similar
 * steps on the CPU alone. A null entry in a blob list is an operand left out, so the loops test
 * the pointer before using it. In DNNLayerBase, prepare() settles the dnn_ flag and compute()
 * follows it. The module is looked up again through the weak instance pointer and may be gone by
 * then.
 */
#include "core/graph/layer_base.h"

#include <limits>
#include <typeinfo>

#include "core/graph/blob.h"
#include "runtime/nodra_instance.h"
#include "util/cache_warm.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidState;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;

LayerBase::LayerBase() = default;
LayerBase::~LayerBase() = default;

void LayerBase::setup(const std::string& name, int32_t onnx,
                      const std::shared_ptr<NodraInstance>& instance) {
    if (&name != &name_) name_ = name;
    onnx_ = onnx;
    instance_ = instance;
}

void LayerBase::setBlobCounts(size_t inputCount, size_t outputCount) {
    inputs_.assign(inputCount, nullptr);
    outputs_.assign(outputCount, nullptr);
}

// Positions shift when an entry is null: inputs {a, null, c} give {a, c}, so c moves from index 2
// to 1.
BlobList LayerBase::getPresentInputs() const {
    BlobList present;
    present.reserve(inputs_.size());
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input) present.push_back(input);
    }
    return present;
}

// Callers must read the returned reference, not `scratch`, which stays untouched when no input is
// null. The result refers to either inputs_ or `scratch` and is valid only while that list is
// unchanged.
const BlobList& LayerBase::presentInputs(BlobList& scratch) const {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (!input) {
            scratch = getPresentInputs();
            return scratch;
        }
    }
    return inputs_;
}

// An output entry left empty (an optional output nobody reads) is skipped.
void LayerBase::finishOutputs() {
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (output) output->finishUpdate();
    }
}

namespace {

// The recorded type of a blob entry left empty.
constexpr int32_t kAbsentBlob = std::numeric_limits<int32_t>::min();

}  // namespace

void LayerBase::warmCaches() const noexcept {
    util::prefetchElements(inputs_);
    util::prefetchElements(outputs_);
    for (const std::shared_ptr<Blob>& blob : inputs_) {
        if (blob) blob->warmCaches();
    }
    for (const std::shared_ptr<Blob>& blob : outputs_) {
        if (blob) blob->warmCaches();
    }
    // The recorded shapes themselves are read only when a stamp has changed.
    util::prefetchElements(reshapedStamps_);
    util::prefetchElements(reshapedTypes_);
}

bool LayerBase::run() {
    if (!checkInputsReady()) return false;
    // Same input shapes and types as the last reshape, whose output shapes still
    // stand: its checks and shapes would come out the same, only prepare is left.
    const bool shapesKnown = reshapeRecorded_ && sameAsRecordedReshape();
    // Both branches end in one prepare(), since reshape() calls it itself after setting the
    // shapes.
    if (shapesKnown ? !prepare() : !reshape()) return false;
    // Outputs of no element skip the kernel but are still finished below.
    if (!clearEmptyOutputs()) compute();
    finishOutputs();
    return true;
}

// Works in two passes so that nothing changes unless all present outputs qualify: with output
// shapes {0, 3} and {2} the second one answers false before the first is cleared.
bool LayerBase::clearEmptyOutputs() {
    bool any = false;
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (!output) continue;
        if (output->isSequence() || output->isUnsettled() || !output->getShape().isEmpty()) {
            return false;
        }
        any = true;
    }
    // With no output present there is nothing to clear, and the caller goes on to compute().
    if (!any) return false;
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (!output) continue;
        // A copy, so that clearShape does not get a reference into the blob it is changing.
        const Shape shape = output->getShape();
        output->clearShape(shape);
    }
    return true;
}

// The flag is dropped first and set again only at the end, so an early return leaves no valid
// record, even with the arrays partly filled; run() tests the flag before comparing.
void LayerBase::recordReshape() {
    reshapeRecorded_ = false;
    if (!reshapeFollowsInputShapes() || isDnnEnabled()) return;
    // One flat index covers both lists, inputs first: with 2 inputs and 1 output, entry 2 is
    // outputs_[0]. sameAsRecordedReshape() relies on the same layout.
    const size_t count = inputs_.size() + outputs_.size();
    reshapedShapes_.resize(count);
    reshapedStamps_.resize(count);
    reshapedTypes_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const bool input = i < inputs_.size();
        const std::shared_ptr<Blob>& blob = input ? inputs_[i] : outputs_[i - inputs_.size()];
        reshapedTypes_[i] = kAbsentBlob;
        if (!blob) continue;
        if (blob->isSequence() || blob->isUnsettled()) return;
        reshapedShapes_[i] = blob->getShape();
        reshapedStamps_[i] = blob->getShapeStamp();
        // For an output only its presence and shape count, so its type is recorded as 0 and a
        // change of its element type does not void the record.
        reshapedTypes_[i] = input ? blob->getDatatype() : 0;
    }
    reshapeRecorded_ = true;
}

// The outputs are compared as well as the inputs, because run() skips setting their shapes on a
// match; an output reshaped elsewhere in the meantime must force a full reshape.
bool LayerBase::sameAsRecordedReshape() const {
    const size_t count = inputs_.size() + outputs_.size();
    if (reshapedShapes_.size() != count) return false;
    for (size_t i = 0; i < count; ++i) {
        const bool input = i < inputs_.size();
        const std::shared_ptr<Blob>& blob = input ? inputs_[i] : outputs_[i - inputs_.size()];
        if (!blob) {
            if (reshapedTypes_[i] != kAbsentBlob) return false;
            continue;
        }
        if (blob->isSequence() || reshapedTypes_[i] != (input ? blob->getDatatype() : 0)) {
            return false;
        }
        // An equal stamp is taken as proof that the shape is unchanged and still settled, so a
        // blob has to get a new stamp on either change.
        if (blob->getShapeStamp() == reshapedStamps_[i]) continue;
        if (blob->isUnsettled() || blob->getShape() != reshapedShapes_[i]) return false;
        // The shape is equal under a new stamp; keeping that stamp lets the next run take the
        // shortcut above.
        reshapedStamps_[i] = blob->getShapeStamp();
    }
    return true;
}

bool LayerBase::reshape() {
    // Cleared before anything can throw, so a failed check or inference cannot leave an older
    // record in force.
    reshapeRecorded_ = false;
    if (!inputsSettled() || !canInferOutputShape()) {
        // Unsettling the outputs passes the stop on: a layer that reads them fails its own
        // checkInputsReady().
        for (const std::shared_ptr<Blob>& output : outputs_) {
            if (output) output->unsettleShape();
        }
        return false;
    }
    checkBlobs();
    OutputShapeInfoList infos = inferOutputShapes();
    // One entry is needed per output slot, empty slots included: three slots with the middle one
    // null still take three infos, because the loop below pairs them by index.
    if (infos.size() != outputs_.size()) {
        throw NodraLayerInitializeFailed("Unexpected output num inside the layer " + name_);
    }
    for (size_t i = 0; i < outputs_.size(); ++i) {
        const std::shared_ptr<Blob>& output = outputs_[i];
        if (!output) continue;
        const OutputShapeInfo& info = infos[i];
        if (info.hasShape) {
            output->setShape(info.shape);
        } else if (info.isSequence) {
            output->makeSequenceWithShapes(info.elementShapes);
        } else {
            output->unsettleShape();
        }
    }
    // Recorded before prepare(), since the record covers the shape part alone; if prepare() fails,
    // the next run with the same shapes only has to prepare again.
    recordReshape();
    return prepare();
}

bool LayerBase::inputsSettled() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isUnsettled()) return false;
    }
    return true;
}

bool LayerBase::checkInputsReady() {
    // The in-place pairs matter only for an input whose buffer is gone; most runs have
    // none, and building the map for every layer and run would cost an allocation.
    InplaceBlobMap inplace;
    bool inplaceKnown = false;
    bool ready = true;
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (!input) continue;
        if (!input->isComputedConstant()) ready = false;
        // An input whose buffer the layer's own output took over was last written
        // through that output; that is not a stale input.
        if (input->isRemoved()) {
            if (!inplaceKnown) {
                inplace = getInplaceBlobMap();
                inplaceKnown = true;
            }
            // A pair in the map is not enough. The input counts as ready only if the two blobs
            // share the main buffer at this moment.
            auto taken = inplace.find(input);
            const bool sharedWithOutput = taken != inplace.end() && taken->second &&
                                          Blob::sharesMainBuffer(*input, *taken->second);
            if (!sharedWithOutput) ready = false;
        }
        if (input->isUnsettled()) return false;
    }
    return ready;
}

// A layer without any present input passes this first loop and can be folded too.
bool LayerBase::isConstantFoldable() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && !input->isConstant()) return false;
    }
    // Has to come before reshape(), whose prepare() would otherwise choose the accelerator path.
    // Both ways out below call enableDnn() again.
    disableDnn();
    if (!checkInputsReady() || !reshape()) {
        enableDnn();
        return false;
    }
    if (!clearEmptyOutputs()) compute();
    finishOutputs();
    enableDnn();
    // Marked only after computing and finishing, so that layers reading these outputs can be
    // folded in turn.
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (output) output->setConstant(true);
    }
    clearCache();
    return true;
}

DNNLayerBase::DNNLayerBase() = default;

// Virtual calls made from here reach the versions of this class, not overrides in derived layers,
// whose parts are already destroyed. The catch keeps an exception from leaving the destructor,
// which would end the program.
DNNLayerBase::~DNNLayerBase() {
    try {
        releaseDnnHandle();
    } catch (...) {
        // The module refused to destroy a handle it no longer knows; nothing is held.
    }
}

std::string DNNLayerBase::getDisplayType() {
    std::string type = getTypeName();
    if (dnn_ && !computedWhileBuilding_) type += "_DNN";
    return type;
}

std::string DNNLayerBase::describeDnnPath() {
    if (!dnn_ || computedWhileBuilding_ || handle_.expired()) return {};
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    return module ? module->describeHandle(handle_) : std::string();
}

// The handle is released only on the change from on to off, so a repeated call does nothing.
void DNNLayerBase::disableDnn() {
    if (dnn_) {
        dnn_ = false;
        releaseDnn();
    }
}

// Passing false also switches the accelerator path off; it comes back only with a later
// enableDnn().
void DNNLayerBase::setForceCpu(bool value) {
    forceCpu_ = value;
    disableDnn();
}

void DNNLayerBase::enableDnn() {
    if (forceCpu_ || !getDnnModule()) return;
    // Drops the reason of an earlier fallback, which no longer applies once the path is on again.
    logText_.clear();
    dnn_ = true;
}

std::shared_ptr<dnn::DnnAcceleratorModule> DNNLayerBase::getDnnModule() {
    return blob::lockAcceleratorModule(instance_);
}

void DNNLayerBase::releaseDnnHandle() {
    if (handle_.expired()) {
        handle_.reset();
        return;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    dnn::DnnHandleRef handle = handle_;
    // The member is emptied before destroyHandle is called, so if that throws, the layer no longer
    // refers to the handle and will not try to destroy it twice.
    handle_.reset();
    if (module && !handle.expired()) module->destroyHandle(handle);
}

// The old handle is destroyed before the new one is stored, so the argument must not be the handle
// already held.
void DNNLayerBase::setDnnHandle(dnn::DnnHandleRef handle) {
    releaseDnnHandle();
    handle_ = std::move(handle);
}

void DNNLayerBase::keepCreatedDnnHandle(dnn::DnnHandleRef handle, const std::string& type,
                                        const char* message) {
    // Thrown from within computeDnn(), this reaches the catch in compute(), which moves the layer
    // to the CPU. The previous handle is still held at this point.
    if (handle.expired()) throw NodraUnsupportedDnnLayer(type, message);
    setDnnHandle(std::move(handle));
}

// Clearing dnn_ in the loop does not end it: a later unsettled input still makes the result false,
// and the last fallback reason is the one kept in the log text. fallbackToCpu() by default writes
// only that text, so the flag is cleared separately.
bool DNNLayerBase::prepare() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        dnn_ = false;
        return prepareCpu();
    }
    if (!dnn_) return prepareCpu();

    size_t index = 0;
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (!input) {
            ++index;
            continue;
        }
        if (input->isUnsettled()) return false;
        if (input->isSequence()) {
            // The module holds tensors only.
            fallbackToCpu("cannot alloc input blob.");
            dnn_ = false;
            ++index;
            continue;
        }
        const Shape& shape = input->getShape();
        // Tested before the module is asked, so canAllocateMemory is not given a shape without
        // elements.
        if (shape.isEmpty()) {
            if (acceptsEmptyInputs()) continue;
            // Only the CPU path reads inputs of no element (as tensors without data).
            fallbackToCpu("empty input blob.");
            dnn_ = false;
            ++index;
            continue;
        }
        if (!module->canAllocateMemory(shape.toDimXYZW(), getInputAllocFlag(index))) {
            fallbackToCpu("cannot alloc input blob.");
            dnn_ = false;
        }
        ++index;
    }
    if (!dnn_) return prepareCpu();
    if (!prepareDnn()) return false;
    if (!isDnnSupported()) {
        dnn_ = false;
        fallbackToCpu("current dnn module is not supported this layer.");
        return prepareCpu();
    }
    return true;
}

// Only switches the path and prepares it. Running computeCpu() is left to the caller, which may
// rethrow instead.
void DNNLayerBase::computeCpuAfterFallback(const std::string& reason) {
    fallbackToCpu(reason);
    dnn_ = false;
    releaseDnn();
    // Now on the CPU path: prepareCpu.
    prepare();
}

void DNNLayerBase::compute() {
    if (skipCompute()) return;
    if (!dnn_) {
        computeCpu();
        return;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        // The instance released its accelerator since the layer was prepared.
        computeCpuAfterFallback("accelerator module is not available.");
        computeCpu();
        return;
    }
    try {
        for (const std::shared_ptr<Blob>& output : outputs_) {
            if (!output) continue;
            // Output shapes are known only after reshape(), so they are checked here; prepare()
            // looks at the inputs alone. The throw lands in the catch below like a failure of the
            // operator itself.
            if (output->isSequence() ||
                !module->canAllocateMemory(output->getShape().toDimXYZW(), false)) {
                throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot alloc output buffer.");
            }
        }
        // Gives up this function's own reference, so that it does not keep the module alive during
        // the call.
        module.reset();
        computeDnn();
        return;
    } catch (NodraDnnError& error) {
        module.reset();
        computeCpuAfterFallback(error.message());
        const bool unsupported = dynamic_cast<NodraUnsupportedDnnLayer*>(&error) != nullptr;
        std::shared_ptr<NodraInstance> instance = instance_.lock();
        // The instance has separate switches for unsupported layers and for other accelerator
        // errors. The fallback is already done when the error is passed on, so the layer stays on
        // the CPU path; without an instance the error is not passed on.
        if (instance &&
            (unsupported ? instance->isDnnUnsupportedFatal() : instance->isDnnErrorFatal())) {
            throw;
        }
    }
    computeCpu();
}

std::shared_ptr<Blob> getBlobAt(const BlobList& blobs, size_t index) {
    if (index >= blobs.size()) return nullptr;
    return blobs[index];
}

std::shared_ptr<Blob> lockBlob(const BlobList& blobs, size_t index) {
    std::shared_ptr<Blob> blob = getBlobAt(blobs, index);
    if (blob) return blob;
    // An entry that is there but empty is an operand the model left out (an empty
    // name, or fewer operands than the layer's list holds), which is allowed only
    // where the operator makes it optional: a broken model.
    if (index < blobs.size()) {
        throw NodraBroken(
            concatMessage("Operand ", index, " is left out, but the layer needs it."));
    }
    throw NodraInvalidState("Blob lock failed/out of index.");
}

// Unlike lockBlob, a first entry that exists but is null is returned as null, not raised.
std::shared_ptr<Blob> lockFirstBlob(const BlobList& blobs) {
    if (blobs.empty()) throw NodraInvalidState("Blob lock failed/out of index.");
    return blobs.front();
}

namespace {

// Serves both the set and the initializer list. An index past the end or a null entry does not
// count against the result: indices {1, 2} on two inputs test only input 1.
template <typename Indices>
bool allConstantAt(const BlobList& inputs, const Indices& indices) {
    if (indices.size() == 0) {
        for (const std::shared_ptr<Blob>& input : inputs) {
            if (input && !input->isConstant()) return false;
        }
        return true;
    }
    for (size_t i : indices) {
        if (i < inputs.size() && inputs[i] && !inputs[i]->isConstant()) return false;
    }
    return true;
}

}  // namespace

bool allInputsConstant(const BlobList& inputs, const std::set<size_t>& indices) {
    return allConstantAt(inputs, indices);
}

bool allInputsConstant(const BlobList& inputs, std::initializer_list<size_t> indices) {
    return allConstantAt(inputs, indices);
}

KernelContext LayerBase::kernelContext() const { return kernelContextOf(instance_); }

}  // namespace nodra::core
