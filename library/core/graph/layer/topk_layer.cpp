#include "core/graph/layer/topk_layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// The selection order: a before b. Values by the direction, NaN above every number,
// equal values (and NaN among themselves) by lower index. A strict total order, so
// the kept set and its order do not depend on the algorithm that sorts.
template <bool kLargest>
struct Before {
    bool operator()(const TopKEntry& a, const TopKEntry& b) const {
        const bool aNan = std::isnan(a.value);
        const bool bNan = std::isnan(b.value);
        if (aNan || bNan) {
            if (aNan && bNan) return a.index < b.index;
            return kLargest ? aNan : bNan;
        }
        if (a.value != b.value) return kLargest ? a.value > b.value : a.value < b.value;
        return a.index < b.index;
    }
};

// The first k of the line in order into entries[0, k). Few kept entries of a long
// line: a heap of the k best so far, which an element enters only when it comes
// before the heap's last (n log k at worst, about n comparisons of plain values for
// most lines); otherwise all entries, a linear-time selection and a sort of the
// kept part.
template <bool kLargest>
void orderFirst(const float* line, uint64_t n, uint64_t stride, uint64_t k, TopKEntry* entries) {
    const Before<kLargest> before;
    if (k * 64 <= n) {
        for (uint64_t i = 0; i < k; ++i) entries[i] = {line[i * stride], static_cast<int64_t>(i)};
        std::make_heap(entries, entries + k, before);
        // The heap's last kept value. A later index never wins a tie, so only a
        // strictly better value enters: for largest a greater value or a NaN (nothing
        // once the last kept is NaN), for smallest a smaller value, or any number
        // while the last kept is NaN.
        float last = entries[0].value;
        for (uint64_t i = k; i < n && !(kLargest && std::isnan(last)); ++i) {
            const float v = line[i * stride];
            if (kLargest) {
                if (v <= last) continue;  // false for a NaN v: it enters
            } else if (!(v < last) && (!std::isnan(last) || std::isnan(v))) {
                continue;
            }
            std::pop_heap(entries, entries + k, before);
            entries[k - 1] = {v, static_cast<int64_t>(i)};
            std::push_heap(entries, entries + k, before);
            last = entries[0].value;
        }
        std::sort_heap(entries, entries + k, before);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) entries[i] = {line[i * stride], static_cast<int64_t>(i)};
    if (k < n) std::nth_element(entries, entries + k, entries + n, before);
    std::sort(entries, entries + k, before);
}

}  // namespace

void selectTopK(const float* line, uint64_t n, uint64_t stride, uint64_t k, bool largest,
                bool sorted, TopKEntry* scratch, float* values, float* indices,
                uint64_t outStride) {
    if (k == 0) return;
    if (largest) {
        orderFirst<true>(line, n, stride, k, scratch);
    } else {
        orderFirst<false>(line, n, stride, k, scratch);
    }
    for (uint64_t j = 0; j < k; ++j) {
        const TopKEntry& entry = sorted ? scratch[j] : scratch[k - 1 - j];
        values[j * outStride] = entry.value;
        indices[j * outStride] = static_cast<float>(entry.index);
    }
}

TopKLayer::TopKLayer(int32_t version, int32_t axis, int64_t k, bool largest, bool sorted)
    : version_(version), axis_(axis), k_(k), largest_(largest), sorted_(sorted) {}

void TopKLayer::clearCache() {
    if (version_ > 9) k_ = -1;
}

uint64_t TopKLayer::lineWork(uint64_t n, uint64_t k) {
    // k <= n, both below 2^63 as element counts; the order term is at most 64 * k.
    const uint64_t order = k * static_cast<uint64_t>(64 - __builtin_clzll(k | 1));
    return n > ~uint64_t{0} - order ? ~uint64_t{0} : n + order;
}

bool TopKLayer::canInferOutputShape() {
    if (version_ <= 9) return true;
    std::shared_ptr<Blob> kBlob = getBlobAt(inputs_, 1);
    if (k_ >= 0 && (!kBlob || kBlob->isConstant())) return true;
    // A missing or sequence K is refused by checkBlobs, which runs next.
    if (!kBlob || kBlob->isSequence()) return true;
    if (!kBlob->hasStaticData()) return false;
    const Shape& shape = kBlob->getShape();
    if (shape.rank() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected K(input:1) dim.");
    }
    if (shape.elementCount() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected K(input:1) shape.");
    }
    k_ = readInt64Values(*kBlob, 1)[0];
    return true;
}

uint32_t TopKLayer::resolvedAxis(const Shape& input) {
    const int64_t rank = input.rank();
    if (axis_ < -rank || axis_ >= rank) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    return static_cast<uint32_t>(axis_ < 0 ? axis_ + rank : axis_);
}

void TopKLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    const size_t expected = version_ <= 9 ? 1 : 2;
    const size_t present = getPresentInputs().size();
    if (present != expected || inputs_.size() != expected || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", expected, " input blobs, but ", present,
                                              " blobs specified."));
    }
    if (expected == 2 && inputs_[1]->getDatatype() != util::kDatatypeInt64) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                          " but actual is ", util::datatypeName(inputs_[1]->getDatatype()), " ."));
    }
    if (outputs_.size() != 2) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected output blob count.");
    }
    const Shape& input = inputs_[0]->getShape();
    if (input.isEmpty()) return;
    const uint32_t axis = resolvedAxis(input);
    if (k_ < 0 || static_cast<uint64_t>(k_) > input.dims()[axis]) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Invalid K value.");
    }
}

OutputShapeInfoList TopKLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    const uint32_t axis = resolvedAxis(input);
    const uint32_t extent = input.dims()[axis];
    if (k_ < 0 || static_cast<uint64_t>(k_) > extent) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("K(input1) value=", k_, "is not in range(0..", extent,
                          "). [input shape: ", input.toString(), ", axis: ", axis_, "]"));
    }
    std::vector<int64_t> dims(input.dims().begin(), input.dims().end());
    dims[axis] = k_;
    const Shape output(dims);
    return {output, output};
}

DatatypeList TopKLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype(), util::kDatatypeInt64};
}

void TopKLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    const Shape shape = input.getShape();
    if (k_ == 0 || shape.isEmpty()) {
        const OutputShapeInfoList infos = inferOutputShapes();
        for (size_t i = 0; i < outputs_.size(); ++i) {
            if (outputs_[i]) outputs_[i]->clearShape(infos[i].shape);
        }
        return;
    }
    const uint32_t axis = resolvedAxis(shape);
    const uint64_t n = shape.dims()[axis];
    const uint64_t k = static_cast<uint64_t>(k_);
    const uint64_t outer = shape.countTo(static_cast<int32_t>(axis));
    const uint64_t inner = shape.countFrom(static_cast<int32_t>(axis) + 1);
    const uint64_t lines = outer * inner;
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    // An output the node leaves out is written to a scratch tensor.
    std::shared_ptr<Tensor> outs[2];
    std::vector<float> unused;
    float* targets[2] = {nullptr, nullptr};
    for (size_t i = 0; i < 2; ++i) {
        if (outputs_[i]) {
            outs[i] = outputs_[i]->getTensorForWrite(util::kDatatypeFloat32);
            targets[i] = outs[i]->getMutableDataAs<float>();
        }
    }
    for (float*& target : targets) {
        if (!target) {
            unused.resize(static_cast<size_t>(outer * k * inner));
            target = unused.data();
        }
    }
    const float* in = source->getDataAs<float>();
    const bool largest = largest_;
    const bool sorted = sorted_;
    auto body = [&](uint64_t first, uint64_t last) {
        std::vector<TopKEntry> scratch(static_cast<size_t>(n));
        for (uint64_t line = first; line < last; ++line) {
            const uint64_t o = line / inner;
            const uint64_t i = line % inner;
            const uint64_t outOffset = o * k * inner + i;
            selectTopK(in + o * n * inner + i, n, inner, k, largest, sorted, scratch.data(),
                       targets[0] + outOffset, targets[1] + outOffset, inner);
        }
    };
    tensor_op::parallelForElements(kernelContext(), lines, 1, body, lineWork(n, k));
}

TopKLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    version_ = opset <= 9 ? 1 : (opset <= 12 ? 10 : opset);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis_ = attribute.getInt("i", 0);
        } else if (name == "k") {
            k_ = attribute.getInt64("i", 0);
        } else if (name == "largest") {
            largest_ = attribute.getInt("i", 0);
        } else if (name == "sorted") {
            sorted_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> TopKLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<TopKLayer>(version_, axis_, k_, largest_ != 0, sorted_ != 0);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
