#include "core/graph/layer/loop_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <set>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/element_types.h"
#include "core/tensor_op/copy.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraException;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraInvalidState;

namespace {

constexpr const char* kRankMismatch = "Mismatch input and output dimension of loop graph.";

// A condition value continues the loop unless it is +0.0 or -0.0 (NaN continues).
bool loopContinues(float value) { return !(value == 0.0f); }

// A shape a graph input can be given: settled, and a scalar or of rank 1 or more (an
// empty value keeps the input's shape and arrives as an empty tensor).
bool hasInputForm(const Shape& shape) {
    return !shape.isUnsettled() && (shape.isScalar() || shape.rank() != 0);
}

}  // namespace

LoopLayer::LoopLayer(std::unique_ptr<Graph> body, int32_t n, int32_t k)
    : body_(std::move(body)), n_(n), k_(k) {
    if (!body_ || n < 0 || k < 0) throw NodraInternalLogicError("Loop needs a body graph.");
    // The iteration number and the condition reach the body as scalars when it
    // declares them so (as the operator does), else as [1].
    counterShape_ = body_->getInputShape(0).isScalar() ? Shape::makeScalar() : Shape(1u);
    conditionShape_ = body_->getInputShape(1).isScalar() ? Shape::makeScalar() : Shape(1u);
    // The outer blobs on which the body's condition and carried outputs depend.
    std::set<std::string> names;
    for (int32_t i = 0; i <= n_; ++i) {
        const std::shared_ptr<Blob> output =
            body_->getBlobManager().getOutput(static_cast<uint32_t>(i));
        names.insert(output->getName());
        for (const std::shared_ptr<Blob>& blob : body_->getDependBlobs(output)) {
            names.insert(blob->getName());
        }
    }
    for (const auto& [name, blob] : body_->getBlobManager().outerScopeBlobs()) {
        if (names.count(name) != 0) controlBlobs_.push_back(blob);
    }
    controlNames_ = std::move(names);
}

LoopLayer::~LoopLayer() = default;

void LoopLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

int64_t LoopLayer::tripCountOf(const std::shared_ptr<Blob>& blob) {
    if (!blob) return std::numeric_limits<int64_t>::max();
    const std::vector<int64_t> values = readAsInt64s(*blob);
    if (values.empty()) throw NodraInvalidState("Loop trip count has no element.");
    return values.front();
}

LoopLayer::Control LoopLayer::readControl() {
    Control control;
    control.tripCount = tripCountOf(getBlobAt(inputs_, 0));
    if (const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 1)) {
        control.hasCondition = true;
        control.condition = loopContinues(readFirstAsFloat(*cond));
    }
    return control;
}

void LoopLayer::adoptCarriedDatatypes() {
    const graph::BlobManager& bodyBlobs = body_->getBlobManager();
    for (size_t i = 2; i - 2 < static_cast<size_t>(n_) && i < inputs_.size(); ++i) {
        if (inputs_[i] && !inputs_[i]->isSequence()) {
            bodyBlobs.getInput(static_cast<uint32_t>(i))->setDatatype(inputs_[i]->getDatatype());
        }
    }
}

BlobList LoopLayer::collectCarriedInputs() {
    BlobList carried;
    for (size_t i = 2; i < inputs_.size() && carried.size() < static_cast<size_t>(n_); ++i) {
        carried.push_back(inputs_[i]);
    }
    return carried;
}

void LoopLayer::setBodyInputShapes() {
    body_->setInputShape(0, counterShape_);
    body_->setInputShape(1, conditionShape_);
    for (size_t i = 2; i - 2 < static_cast<size_t>(n_) && i < inputs_.size(); ++i) {
        const std::shared_ptr<Blob>& input = inputs_[i];
        if (!input) continue;
        const auto j = static_cast<uint32_t>(i);
        if (input->isSequence()) {
            body_->setInputSequenceShapes(j, input->getSequenceShapes());
        } else if (!input->isUnsettled() && hasInputForm(input->getShape())) {
            body_->setInputShape(j, input->getShape());
        }
    }
}

void LoopLayer::checkBlobs() {
    setBodyInputShapes();
    body_->clearNonConstantBlobs();
    body_->reshapeOuterScope();
    const size_t n = static_cast<size_t>(n_);
    if (inputs_.size() < n + 2) {
        fail(concatMessage("Invalid input blob count. Expected ", n + 2, " or more blobs."));
    }
    if (const std::shared_ptr<Blob> m = getBlobAt(inputs_, 0);
        m && m->getDatatype() != util::kDatatypeInt64) {
        fail(concatMessage("Unexpected input[", 0, "] datatype. Expected is ", "int64",
                           " but actual is ", util::datatypeName(m->getDatatype()), " ."));
    }
    if (const std::shared_ptr<Blob> cond = getBlobAt(inputs_, 1); cond && !cond->isBool()) {
        fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is bool, but actual is ",
                           util::datatypeName(cond->getDatatype()), " ."));
    }
    // Without a condition a constant trip count is the number of iterations a run
    // takes: one past the limit is refused while the graph is built.
    if (const std::shared_ptr<Blob> m = getBlobAt(inputs_, 0);
        m && m->isConstant() && m->isInUse() && !getBlobAt(inputs_, 1)) {
        const int64_t limit = maxRunIterations();
        const int64_t count = tripCountOf(m);
        if (count > limit) {
            fail(concatMessage("The trip count ", count, " is above the limit of ", limit,
                               " iterations (NODRA_LOOP_MAX_ITERATIONS)."));
        }
    }
    const size_t expected = n + static_cast<size_t>(k_);
    if (outputs_.size() != expected) {
        fail(concatMessage("Expected ", expected, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    for (uint32_t k = 1; k <= static_cast<uint32_t>(n_); ++k) {
        if (body_->isOutputUnsettled(k)) continue;
        const bool inSequence = body_->isInputSequence(k + 1);
        if (inSequence != body_->isOutputSequence(k))
            fail("Unexpected sequence or non-sequence blob.");
        if (inSequence) {
            const std::vector<Shape> in = body_->getInputSequenceShapes(k + 1);
            const std::vector<Shape> out = body_->getOutputSequenceShapes(k);
            if (!in.empty() && !out.empty() && in.front().rank() != out.front().rank()) {
                fail(kRankMismatch);
            }
        } else if (body_->getInputShape(k + 1).rank() != body_->getOutputShape(k).rank()) {
            fail(kRankMismatch);
        }
    }
}

OutputShapeInfoList LoopLayer::inferOutputShapes() {
    OutputShapeInfoList infos(static_cast<size_t>(n_));
    for (int32_t j = 0; j < k_; ++j) {
        if (!counted_) {
            infos.emplace_back();
            continue;
        }
        try {
            const Shape scan = body_->getOutputShape(static_cast<uint32_t>(n_ + 1 + j));
            std::vector<uint32_t> dims{static_cast<uint32_t>(iterationCount_)};
            dims.insert(dims.end(), scan.dims().begin(), scan.dims().end());
            infos.emplace_back(Shape(dims));
        } catch (...) {
            // A scan value whose shape is not known yet: the run sets the output.
            infos.emplace_back();
        }
    }
    return infos;
}

DatatypeList LoopLayer::inferOutputDatatypes() {
    DatatypeList types;
    for (uint32_t i = 1; i <= static_cast<uint32_t>(n_ + k_); ++i) {
        types.push_back(body_->getOutputDatatype(i));
    }
    return types;
}

bool LoopLayer::runLoop(int64_t limit) {
    setBodyInputShapes();
    Control control = readControl();
    BlobList carried = collectCarriedInputs();
    const KernelContext context = kernelContext();
    const size_t n = carried.size();
    const size_t k = static_cast<size_t>(k_);
    // Per scan output: its shape (that of the first iteration) and one float32 row per
    // iteration.
    std::vector<Shape> scanShapes;
    std::vector<std::vector<std::vector<float>>> scans(k);

    float iteration = 0.0f;
    float condition = 1.0f;
    const ConstTensor iterationTensor(&iteration, counterShape_, util::kDatatypeFloat32, context);
    const ConstTensor conditionTensor(&condition, conditionShape_, util::kDatatypeFloat32, context);
    const graph::BlobManager& bodyBlobs = body_->getBlobManager();

    for (int64_t i = 0; i < control.tripCount && control.condition; ++i) {
        if (i >= limit) return false;
        iteration = static_cast<float>(i);
        condition = 1.0f;
        body_->setInputTensor(0, iterationTensor);
        body_->setInputTensor(1, conditionTensor);
        for (size_t j = 0; j < n; ++j) {
            const std::shared_ptr<Blob>& v = carried[j];
            const auto slot = static_cast<uint32_t>(j + 2);
            // A body that passes its input through: the value is already there.
            if (!v || v == bodyBlobs.getInput(slot)) continue;
            if (v->isSequence()) {
                if (i > 0) body_->setInputSequenceShapes(slot, v->getSequenceShapes());
                body_->setInputSequence(slot, v);
                continue;
            }
            if (hasInputForm(v->getShape())) body_->setInputShape(slot, v->getShape());
            if (v->isEmpty()) {
                body_->setInputTensor(slot, ConstTensor(nullptr, v->getShape(), 0, context));
            } else {
                body_->setInputTensor(slot, *v->getTensorForRead(util::kDatatypeFloat32));
            }
        }
        body_->predict();
        body_->detachSequenceOutputs();
        if (control.hasCondition) {
            control.condition = loopContinues(readFirstAsFloat(*bodyBlobs.getOutput(0)));
        }
        for (size_t j = 0; j < n; ++j)
            carried[j] = bodyBlobs.getOutput(static_cast<uint32_t>(j + 1));
        for (size_t s = 0; s < k; ++s) {
            const auto index = static_cast<uint32_t>(n_ + 1 + static_cast<int32_t>(s));
            if (body_->isOutputSequence(index)) throw NodraInvalidState("Scan output is sequence.");
            const std::shared_ptr<Blob> o = bodyBlobs.getOutput(index);
            if (scanShapes.size() == s) {
                scanShapes.push_back(o->getShape());
            } else if (o->getShape() != scanShapes[s]) {
                // Rows of one scan output are stacked with the first row's width.
                fail(kRankMismatch);
            }
            std::vector<float> row;
            if (!o->isEmpty()) {
                const uint64_t count = o->getShape().elementCount();
                const std::shared_ptr<ConstTensor> data =
                    o->getTensorForRead(util::kDatatypeFloat32);
                const auto* values = static_cast<const float*>(data->getData());
                row.assign(values, values + count);
            }
            scans[s].push_back(std::move(row));
        }
    }

    // Final carried values: copies (a sequence shares its element blobs).
    for (size_t j = 0; j < n && j < outputs_.size(); ++j) {
        const std::shared_ptr<Blob>& out = outputs_[j];
        const std::shared_ptr<Blob>& v = carried[j];
        if (!out || !v) continue;
        if (v->isSequence()) {
            out->setDatatype(v->getDatatype());
            out->makeSequenceWithShapes(v->getSequenceShapes());
            for (const std::shared_ptr<Blob>& element : v->getSequenceBlobs()) {
                out->appendSequenceBlob(element);
            }
        } else if (v->getShape().isEmpty()) {
            out->clearShape(v->getShape());
        } else {
            out->setDatatype(v->getDatatype());
            out->setShape(v->getShape());
            const int32_t type = util::selectComputeDataType(v->getDatatype());
            const std::shared_ptr<ConstTensor> from = v->getTensorForRead(type);
            tensor_op::copy(*out->getTensorForWrite(type), *from);
        }
    }

    // Scan outputs: the iterations' values stacked along a new first axis.
    for (size_t s = 0; s < k && static_cast<size_t>(n_) + s < outputs_.size(); ++s) {
        const std::shared_ptr<Blob>& out = outputs_[static_cast<size_t>(n_) + s];
        if (!out) continue;
        const int32_t type = body_->getOutputDatatype(static_cast<uint32_t>(n_ + 1) + s);
        const size_t count = scans[s].size();
        if (count == 0) {
            out->clearShape(Shape::makeEmpty());
        } else {
            if (count > std::numeric_limits<uint32_t>::max()) {
                fail("Loop ran more iterations than a scan output can hold.");
            }
            std::vector<uint32_t> dims{static_cast<uint32_t>(count)};
            dims.insert(dims.end(), scanShapes[s].dims().begin(), scanShapes[s].dims().end());
            const Shape shape(dims);
            if (shape.isEmpty()) {
                out->clearShape(shape);
            } else {
                // Checked: throws when the stacked count passes 2^64-1.
                const uint64_t total = shape.elementCount();
                const uint64_t width = total / count;
                out->setShape(shape);
                const std::shared_ptr<Tensor> dst = out->getTensorForWrite(util::kDatatypeFloat32);
                auto* rows = dst->getMutableDataAs<float>();
                for (size_t r = 0; r < count; ++r) {
                    if (scans[s][r].size() != width) fail(kRankMismatch);
                    std::memcpy(rows + r * width, scans[s][r].data(), width * sizeof(float));
                }
            }
        }
        out->setDatatype(type);
    }
    return true;
}

int64_t LoopLayer::maxRunIterations() {
    const char* text = std::getenv("NODRA_LOOP_MAX_ITERATIONS");
    if (text == nullptr) return kDefaultMaxRunIterations;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1) return kDefaultMaxRunIterations;
    return value;
}

void LoopLayer::compute() {
    const int64_t limit = maxRunIterations();
    if (!runLoop(limit)) {
        fail(concatMessage("The loop stopped at its limit of ", limit,
                           " iterations (NODRA_LOOP_MAX_ITERATIONS)."));
    }
}

void LoopLayer::runControlPart() {
    // Only the layers that compute the condition and the carried values: the scan
    // values may read outer blobs that hold no value yet.
    body_->reshapeAll(false);
    body_->clearNonConstantBlobs();
    body_->computeConstants();
    // The inputs hold this iteration's values (as a run marks them).
    for (const std::shared_ptr<Blob>& input : body_->getBlobManager().getInputs()) {
        if (input && !input->isUnsettled()) input->finishUpdate();
    }
    Graph::ConstantComputer& constants = body_->getConstantComputer();
    for (const std::shared_ptr<LayerBase>& layer : body_->getLayerManager().layers()) {
        if (constants.isFolded(layer) || constants.isPermanentlyFolded(layer)) continue;
        const bool control =
            std::any_of(layer->getOutputs().begin(), layer->getOutputs().end(),
                        [this](const std::shared_ptr<Blob>& output) {
                            return output && controlNames_.count(output->getName()) != 0;
                        });
        if (control) body_->executeLayer(layer);
    }
}

bool LoopLayer::countIterations() {
    setBodyInputShapes();
    Control control = readControl();
    BlobList carried = collectCarriedInputs();
    const KernelContext context = kernelContext();
    float iteration = 0.0f;
    float condition = 1.0f;
    const ConstTensor iterationTensor(&iteration, counterShape_, util::kDatatypeFloat32, context);
    const ConstTensor conditionTensor(&condition, conditionShape_, util::kDatatypeFloat32, context);
    const graph::BlobManager& bodyBlobs = body_->getBlobManager();
    for (const std::shared_ptr<Blob>& v : carried) {
        if (v && v->isSequence()) return false;  // counted at run time
    }

    int64_t count = 0;
    while (count < control.tripCount && control.condition) {
        // A large count is left to the run: the build does not unroll it.
        if (count >= kMaxBuildIterations) return false;
        iteration = static_cast<float>(count);
        condition = 1.0f;
        body_->setInputTensor(0, iterationTensor);
        body_->setInputTensor(1, conditionTensor);
        for (size_t j = 0; j < carried.size(); ++j) {
            const auto slot = static_cast<uint32_t>(j + 2);
            if (!carried[j] || carried[j] == bodyBlobs.getInput(slot)) continue;
            // The value may change its dimensions from one iteration to the next.
            if (hasInputForm(carried[j]->getShape())) {
                body_->setInputShape(slot, carried[j]->getShape());
            }
            body_->copyBlobData(slot, carried[j]);
        }
        try {
            runControlPart();
        } catch (const NodraException&) {
            return false;  // the body cannot run yet; the run counts
        }
        if (control.hasCondition) {
            control.condition = loopContinues(readFirstAsFloat(*bodyBlobs.getOutput(0)));
        }
        for (size_t j = 0; j < carried.size(); ++j) {
            carried[j] = bodyBlobs.getOutput(static_cast<uint32_t>(j + 1));
        }
        ++count;
    }
    body_->computeConstants();
    iterationCount_ = count;
    counted_ = true;
    return true;
}

bool LoopLayer::isConstantFoldable() {
    if (counted_ || countGivenUp_) return false;
    if (allInputsConstant(inputs_)) {
        if (!checkInputsReady() || !reshape()) return false;
        if (!runLoop(kMaxBuildIterations)) {
            countGivenUp_ = true;
            return false;
        }
        finishOutputs();
        for (const std::shared_ptr<Blob>& output : outputs_) {
            if (output) output->setConstant(true);
        }
        return true;
    }
    const bool controlConstant =
        std::all_of(controlBlobs_.begin(), controlBlobs_.end(),
                    [](const std::shared_ptr<Blob>& blob) { return blob->isConstant(); });
    std::set<size_t> control;
    for (size_t i = 0; i < static_cast<size_t>(n_) + 2; ++i) control.insert(i);
    if (!controlConstant || !allInputsConstant(inputs_, control)) return false;
    if (!countIterations()) countGivenUp_ = true;
    return false;
}

BlobList LoopLayer::getOuterScopeOutputs() { return body_->getBlobManager().getOutputs(); }

BlobList LoopLayer::getOuterScopeInputs() { return body_->getOuterScopeInputs(); }

}  // namespace nodra::core
