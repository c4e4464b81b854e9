// The half-range rule of a graph on an FP16 accelerator record: the device stores
// tensors in half precision, whose largest finite value is 65504. When a prediction
// from finite float inputs gives a non-finite value in a float graph output, the
// graph runs again checking the float outputs of each layer as it finishes; the
// first device layer holding a non-finite value (its values left the half range, or
// it read a half input that had) runs on the CPU from then on, in float, and the
// check repeats until no device layer gives a non-finite value. A moved layer whose
// float outputs are non-finite on the CPU as well gives such values by itself (a Log
// of zero): it goes back to the device and is not checked again. Layers moved stay
// on the CPU for the network's life (they show without "_DNN" in the summary): the
// values that overflowed once come again with inputs of the same scale. The check
// costs one scan of the outputs per prediction, and runs again only where they hold
// a non-finite value.
#include <cmath>

#include "core/graph/blob.h"
#include "core/graph/blob_optimizer.h"
#include "core/graph/graph.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"

namespace nodra::core {

namespace {

// Whether a float32 tensor among `blobs` holds a NaN or an infinity.
bool holdsNonFinite(const BlobList& blobs) {
    for (const std::shared_ptr<Blob>& blob : blobs) {
        if (!blob || blob->isSequence() || blob->getDatatype() != util::kDatatypeFloat32) continue;
        const Shape& shape = blob->getShape();
        if (shape.isEmpty()) continue;
        const std::shared_ptr<ConstTensor> tensor = blob->getTensorForRead(util::kDatatypeFloat32);
        const float* values = tensor->getDataAs<float>();
        for (uint64_t i = 0, count = shape.elementCount(); i < count; ++i) {
            if (!std::isfinite(values[i])) return true;
        }
    }
    return false;
}

}  // namespace

void Graph::noteHalfRangeOverflow(const std::shared_ptr<LayerBase>& layer) {
    if (!halfRangeCheck_ || halfRangeOverflow_) return;
    // The layer on trial is checked on the CPU; the others on the device only.
    if (layer != halfRangeTrial_ &&
        (!layer->isDnnEnabled() || halfRangeOwnValues_.count(layer.get()) != 0)) {
        return;
    }
    if (holdsNonFinite(layer->getOutputs())) halfRangeOverflow_ = layer;
}

void Graph::moveHalfRangeOverflowsToCpu() {
    if (parameter_->subgraph != 0) return;
    const std::shared_ptr<NodraInstance> instance = instance_.lock();
    if (!instance || !instance->isAcceleratorFp16()) return;
    if (!holdsNonFinite(blobs_.getOutputs()) || holdsNonFinite(blobs_.getInputs())) return;
    for (;;) {
        // The inputs hold the prediction's data still: run from them again (an input
        // left marked computed would be taken for a constant and folded).
        for (const std::shared_ptr<Blob>& input : blobs_.getInputs()) {
            if (input) input->clearComputed();
        }
        halfRangeCheck_ = true;
        halfRangeOverflow_.reset();
        try {
            run(nullptr, 0);
        } catch (...) {
            halfRangeCheck_ = false;
            halfRangeTrial_.reset();
            throw;
        }
        halfRangeCheck_ = false;
        const std::shared_ptr<LayerBase> layer = std::move(halfRangeOverflow_);
        halfRangeOverflow_.reset();
        // No device layer overflowed: the outputs of this run stand (the layer on
        // trial, if any, stays on the CPU).
        if (!layer) {
            halfRangeTrial_.reset();
            return;
        }
        if (layer == halfRangeTrial_) {
            halfRangeOwnValues_.insert(layer.get());
            layer->setForceCpu(false);
            halfRangeTrial_.reset();
        } else {
            layer->setForceCpu(true);
            halfRangeTrial_ = layer;
        }
        if (blobOptimizer_) blobOptimizer_->resetPlan();
        reshapeAll(true);
    }
}

}  // namespace nodra::core
