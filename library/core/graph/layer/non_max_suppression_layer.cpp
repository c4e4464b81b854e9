/*
 * Selects boxes by greedy non-maximum suppression and wraps that routine as an ONNX graph layer.
 * canInferOutputShape validates the inputs and stores the counts that inferOutputShapes and
 * compute rely on, so it has to run before them. compute converts a batch's boxes to intervals
 * once, runs selectCandidates for each class on them, and gathers the surviving indices as rows.
 * The inferred shape is an upper bound, which compute replaces by the number of rows found. Stored
 * counts are reused while the input shapes stay the same and the box limit is absent or constant.
 */
#include "core/graph/layer/non_max_suppression_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedOperation;
using util::ptree::IPTree;

// Center (5, 5) with width 4 and height 2 gives x 3..7, y 4..6 and area 8. The area comes from the
// given sizes, not from the rounded edges.
NmsBox makeBoxFromCenter(float cx, float cy, float w, float h) {
    const float halfW = w * 0.5f;
    const float halfH = h * 0.5f;
    return NmsBox{cx - halfW, halfW + cx, cy - halfH, halfH + cy, w * h};
}

NmsBox makeBoxFromCorners(float xa, float ya, float xb, float yb) {
    // The area is taken before the swaps, hence the absolute values. Corners (3, 4) and (1, 2)
    // give area 4, then x 1..3 and y 2..4.
    NmsBox box{xa, xb, ya, yb, std::fabs(xb - xa) * std::fabs(yb - ya)};
    if (!(xa < xb)) std::swap(box.x1, box.x2);
    if (!(ya < yb)) std::swap(box.y1, box.y2);
    return box;
}

// Boxes 0..2 x 0..2 and 1..3 x 0..2 share 1 x 2 = 2; the union is 4 + 4 - 2 = 6 and the result
// about 0.33. The tests are written as negated comparisons so that a NaN width, height or union
// also ends in 0 instead of reaching the division. Boxes that merely touch have width 0 and do not
// overlap.
float nmsOverlap(const NmsBox& a, const NmsBox& b) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    if (!(w > 0.0f)) return 0.0f;
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    if (!(h > 0.0f)) return 0.0f;
    const float inter = h * w;
    const float unionArea = a.area + b.area - inter;
    if (!(a.area > 0.0f) || !(b.area > 0.0f) || !(unionArea > 0.0f)) return 0.0f;
    return inter / unionArea;
}

namespace {

// Infinite coordinates pass; selectCandidates looks for those separately when it chooses how to
// compare.
bool isNumericBox(const NmsBox& box) {
    return !std::isnan(box.x1) && !std::isnan(box.x2) && !std::isnan(box.y1) &&
           !std::isnan(box.y2) && !std::isnan(box.area);
}

}  // namespace

std::vector<uint32_t> selectCandidates(const std::vector<NmsBox>& boxes, const float* scores,
                                       uint32_t count, float scoreThreshold, float iouThreshold,
                                       uint32_t keepLimit, uint32_t topK) {
    struct Candidate {
        uint32_t index;
        float score;
    };
    std::vector<Candidate> candidates;
    // Bounds the loop by both sizes, so a count larger than the box list does not read past its
    // end.
    const uint32_t usable = static_cast<uint32_t>(std::min<size_t>(count, boxes.size()));
    for (uint32_t i = 0; i < usable; ++i) {
        // "Above the threshold" is false for a NaN score; a box with a NaN coordinate
        // has no defined overlap and is never selected either.
        if (!(scores[i] > scoreThreshold) || !isNumericBox(boxes[i])) continue;
        candidates.push_back({i, scores[i]});
    }
    // Candidates were gathered by ascending index, and the stable sort keeps that order among
    // equal scores. From here on, a position in this list is a rank: a smaller position means a
    // box that is considered earlier.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (topK != 0 && candidates.size() >= topK) candidates.resize(topK);

    // A kept box suppresses only boxes it overlaps by more than the threshold. When the
    // threshold is not negative and every coordinate is finite, a box that does not
    // intersect the kept one has overlap 0 and stays, so only the candidates whose
    // first interval can meet the kept box's are compared: the candidates sorted by
    // x1 and the widest first interval bound them with two binary searches. Otherwise
    // (and for few candidates) every later candidate is compared. Both give the same
    // selection: a candidate's removal depends only on it and the kept box.
    const size_t total = candidates.size();
    bool finite = true;
    // Starting at 0 keeps reversed intervals, whose x2 - x1 is negative, from lowering the bound.
    float widest = 0.0f;
    for (const Candidate& c : candidates) {
        const NmsBox& box = boxes[c.index];
        finite = finite && std::isfinite(box.x1) && std::isfinite(box.x2) &&
                 std::isfinite(box.y1) && std::isfinite(box.y2);
        widest = std::max(widest, box.x2 - box.x1);
    }
    const bool pruned = finite && std::isfinite(widest) && iouThreshold >= 0.0f && total > 32;
    // byX holds positions in candidates, not box indices, so that sweep can compare ranks.
    // sortedX1 repeats the x1 values in the same order, which lets the binary searches run over
    // plain floats.
    std::vector<uint32_t> byX;
    std::vector<float> sortedX1;
    if (pruned) {
        byX.resize(total);
        std::iota(byX.begin(), byX.end(), 0u);
        std::sort(byX.begin(), byX.end(), [&](uint32_t a, uint32_t b) {
            return boxes[candidates[a].index].x1 < boxes[candidates[b].index].x1;
        });
        sortedX1.resize(total);
        for (size_t i = 0; i < total; ++i) sortedX1[i] = boxes[candidates[byX[i]].index].x1;
    }

    std::vector<uint32_t> selected;
    std::vector<char> removed(total, 0);
    const auto sweep = [&](const NmsBox& kept, size_t a, size_t b) {
        // The search by x1 ignores rank, so it also returns the kept box itself and better ranked
        // ones. Those must not be marked by a lower ranked box; b <= a filters them out.
        if (b <= a || removed[b]) return;
        const float overlap = nmsOverlap(kept, boxes[candidates[b].index]);
        if (overlap > iouThreshold || std::isnan(overlap)) removed[b] = 1;
    };
    for (size_t a = 0; a < total; ++a) {
        // A removed box suppresses nothing itself. If A overlaps B and B overlaps C, but A and C
        // are apart, A removes B and C is still selected.
        if (removed[a]) continue;
        const NmsBox& kept = boxes[candidates[a].index];
        if (pruned) {
            // A box whose x1 is below `low` ends before kept.x1 (its width is at most
            // `widest`; the margins cover the rounding of the float widths and of
            // this bound), and one whose x1 is at least kept.x2 starts after it.
            const double low = static_cast<double>(kept.x1) -
                               static_cast<double>(widest) * (1.0 + 1e-6) -
                               std::fabs(static_cast<double>(kept.x1)) * 1e-6;
            const auto first = std::lower_bound(
                sortedX1.begin(), sortedX1.end(), low,
                [](float x, double bound) { return static_cast<double>(x) < bound; });
            // Searching from first keeps last from falling before it, even when a reversed kept
            // box has x2 below low; the loop then runs zero times.
            const auto last = std::lower_bound(first, sortedX1.end(), kept.x2);
            for (auto it = first; it < last; ++it) {
                sweep(kept, a, byX[static_cast<size_t>(it - sortedX1.begin())]);
            }
        } else {
            for (size_t b = a + 1; b < total; ++b) sweep(kept, a, b);
        }
        selected.push_back(candidates[a].index);
        // Checked after the push, so the limit must be at least 1 to be exact; compute returns
        // early when it is 0.
        if (selected.size() >= keepLimit) break;
    }
    return selected;
}

NonMaxSuppressionLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    // The attribute is an integer flag: any nonzero value selects the center format.
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "center_point_box") failUnknownAttribute(name);
        centerPointBox = attribute.getInt("i", 0) != 0;
    });
}

std::shared_ptr<LayerBase> NonMaxSuppressionLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<NonMaxSuppressionLayer>(centerPointBox);
    initLayer(*layer, instance);
    return layer;
}

NonMaxSuppressionLayer::NonMaxSuppressionLayer(bool centerPointBox)
    : centerPointBox_(centerPointBox) {}

void NonMaxSuppressionLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void NonMaxSuppressionLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    // This count check has to precede the datatype loop, which indexes a table of five entries by
    // input position.
    if (inputs_.size() < 2 || inputs_.size() > 5) {
        fail(concatMessage("Expected ", 2, "-", 5, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    static const int32_t kExpected[5] = {util::kDatatypeFloat32, util::kDatatypeFloat32,
                                         util::kDatatypeInt64, util::kDatatypeFloat32,
                                         util::kDatatypeFloat32};
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const std::shared_ptr<Blob>& input = inputs_[i];
        // A null entry stands for an omitted optional input and is skipped; the code that reads
        // the value supplies its default.
        if (!input || input->getDatatype() == kExpected[i]) continue;
        fail(concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                           util::datatypeName(kExpected[i]), " but actual is ",
                           util::datatypeName(input->getDatatype()), " ."));
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
}

// Looks at boxes and scores alone; the limit and the thresholds play no part in whether the result
// is empty.
bool NonMaxSuppressionLayer::anyInputEmpty() const {
    return lockBlob(inputs_, 0)->getShape().isEmpty() || lockBlob(inputs_, 1)->getShape().isEmpty();
}

// Runs from cheap to costly knowledge: the cached result, the limit's value, the thresholds'
// shapes, then the boxes and scores. Returning false means a value is not available yet, while a
// malformed input goes to fail.
bool NonMaxSuppressionLayer::canInferOutputShape() {
    checkBlobs();
    const std::shared_ptr<Blob> boxes = lockBlob(inputs_, 0);
    const std::shared_ptr<Blob> scores = lockBlob(inputs_, 1);
    const std::shared_ptr<Blob> limit = getBlobAt(inputs_, 2);
    // Of the input values only the limit affects the output shape, so a limit that is not constant
    // is read again on each call. Changed thresholds need no new inference, as compute reads them
    // itself.
    if (inputsValidated_ && (!limit || allInputsConstant(inputs_, {2})) &&
        boxes->getShape() == cachedBoxesShape_ && scores->getShape() == cachedScoresShape_) {
        return true;
    }
    // Cleared before the checks, so that an early return or an exception below leaves zero counts
    // and not those of an earlier input.
    numBatches_ = numClasses_ = numBoxes_ = maxOutputBoxesPerClass_ = 0;
    cachedBoxesShape_ = Shape();
    cachedScoresShape_ = Shape();

    // Accepts a scalar or a one-element vector; a [1, 1] tensor is refused because its rank is 2.
    const auto isSingle = [](const Shape& shape) {
        return shape.rank() <= 1 && shape.elementCount() == 1;
    };
    // Without the third input the limit stays 0, and the layer then yields no rows.
    int64_t requested = 0;
    if (limit) {
        if (!limit->hasStaticData()) return false;
        if (!isSingle(limit->getShape())) {
            fail("Unexpected 3rd input(max_output_boxes_per_class) shape.");
        }
        requested = readAsInt64s(*limit).front();
        if (requested < 0) {
            fail(concatMessage("max_output_boxes_per_class must not be negative, but is ",
                               requested, "."));
        }
    }
    const std::shared_ptr<Blob> iou = getBlobAt(inputs_, 3);
    if (iou && !isSingle(iou->getShape())) fail("Unexpected 4th input(iou_threshold) shape.");
    const std::shared_ptr<Blob> score = getBlobAt(inputs_, 4);
    if (score && !isSingle(score->getShape())) {
        fail("Unexpected 5th input(score_threshold) shape.");
    }
    // Comes before the rank checks, so empty boxes or scores of any rank are accepted. The counts
    // are still 0 and the output shape becomes [0, 3].
    if (anyInputEmpty()) return true;
    if (!boxes->hasStaticData() || !scores->hasStaticData()) return false;

    const Shape& b = boxes->getShape();
    const Shape& s = scores->getShape();
    // Boxes are [batches, boxes, 4] and scores [batches, classes, boxes]; the batch and box counts
    // have to agree between the two.
    if (b.rank() != 3 || b.dim(-1) != 4) fail("Unexpected 1st input(boxes) shape.");
    if (s.rank() != 3 || s.dim(-3) != b.dim(-3) || s.dim(-1) != b.dim(-2)) {
        fail("Unexpected 2nd input(scores) shape.");
    }
    // A class cannot keep more boxes than exist, so the limit is cut to the box count, and that
    // before the narrowing cast: a huge int64 limit would otherwise lose its upper bits. With 1
    // batch, 80 classes, 100 boxes and a limit of 200, perClass is 100 and rows is 8000.
    const uint32_t perClass = static_cast<uint32_t>(std::min<int64_t>(requested, s.dim(-1)));
    // The output holds perClass rows for every class of every batch; the row count is
    // a shape dimension and must fit in 32 bits.
    const uint64_t rows = static_cast<uint64_t>(perClass) * s.dim(-2) * b.dim(-3);
    if (rows > std::numeric_limits<uint32_t>::max()) {
        fail(concatMessage("The output of ", rows, " rows does not fit in a shape."));
    }
    // Stored after the last check that can fail, so the counts, the flag and the cached shapes
    // describe the same accepted input.
    maxOutputBoxesPerClass_ = perClass;
    numBatches_ = b.dim(-3);
    numClasses_ = s.dim(-2);
    numBoxes_ = b.dim(-2);
    inputsValidated_ = true;
    cachedBoxesShape_ = b;
    cachedScoresShape_ = s;
    return true;
}

OutputShapeInfoList NonMaxSuppressionLayer::inferOutputShapes() {
    int64_t rows = 0;
    if (!anyInputEmpty()) {
        // The most rows possible: a limit of 10 with 80 classes and 1 batch gives [800, 3].
        rows = static_cast<int64_t>(maxOutputBoxesPerClass_) * numClasses_ * numBatches_;
    }
    return {OutputShapeInfo(Shape(std::vector<int64_t>{rows, 3}))};
}

DatatypeList NonMaxSuppressionLayer::inferOutputDatatypes() { return {util::kDatatypeInt64}; }

void NonMaxSuppressionLayer::compute() {
    const std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape emptyRows(std::vector<int64_t>{0, 3});
    // Handles a limit of 0 here, because selectCandidates would still return one box for it.
    if (anyInputEmpty() ||
        static_cast<uint64_t>(numClasses_) * maxOutputBoxesPerClass_ * numBatches_ == 0) {
        output->clearShape(emptyRows);
        return;
    }
    if (!inputsValidated_) throw NodraUnsupportedOperation("Required data is not supplied.");
    const std::shared_ptr<Blob> boxesBlob = lockBlob(inputs_, 0);
    const std::shared_ptr<Blob> scoresBlob = lockBlob(inputs_, 1);
    const std::shared_ptr<ConstTensor> boxesTensor =
        boxesBlob->getTensorForRead(util::kDatatypeFloat32);
    const std::shared_ptr<ConstTensor> scoresTensor =
        scoresBlob->getTensorForRead(util::kDatatypeFloat32);
    // Defaults for omitted thresholds: an overlap of 0 lets any positive overlap suppress, and the
    // lowest finite float admits every finite score above it. A score of minus infinity is still
    // left out.
    float iouThreshold = 0.0f;
    float scoreThreshold = std::numeric_limits<float>::lowest();
    if (const std::shared_ptr<Blob> iou = getBlobAt(inputs_, 3)) {
        iouThreshold = readFirstAsFloat(*iou);
    }
    if (const std::shared_ptr<Blob> score = getBlobAt(inputs_, 4)) {
        scoreThreshold = readFirstAsFloat(*score);
    }

    const float* boxData = boxesTensor->getDataAs<float>();
    const float* scoreData = scoresTensor->getDataAs<float>();
    const uint64_t boxBatchStride = static_cast<uint64_t>(numBoxes_) * 4;
    const uint64_t scoreBatchStride = static_cast<uint64_t>(numClasses_) * numBoxes_;
    // Rows are collected first because their number is known only after the last class. Indices
    // are held as float32, exact up to 2^24.
    std::vector<float> rows;
    // Refilled for each batch and shared by all its classes, so the corner conversion is not
    // repeated per class.
    std::vector<NmsBox> boxes(numBoxes_);
    for (uint32_t b = 0; b < numBatches_; ++b) {
        const float* batch = boxData + boxBatchStride * b;
        for (uint32_t i = 0; i < numBoxes_; ++i) {
            // [y1, x1, y2, x2] (or [y, x, h, w]) passed with the axes exchanged; the
            // overlap treats both intervals alike, so the exchange changes no result.
            const float* d = batch + static_cast<uint64_t>(i) * 4;
            boxes[i] = centerPointBox_ ? makeBoxFromCenter(d[1], d[0], d[3], d[2])
                                       : makeBoxFromCorners(d[1], d[0], d[3], d[2]);
        }
        for (uint32_t c = 0; c < numClasses_; ++c) {
            // Scores are stored by batch, then class, then box. With 3 classes and 100 boxes,
            // class 2 of batch 1 starts at 300 + 200 = 500.
            const float* classScores =
                scoreData + scoreBatchStride * b + static_cast<uint64_t>(numBoxes_) * c;
            // The final 0 turns the topK cut off, so the score threshold alone decides which
            // numeric boxes compete.
            const std::vector<uint32_t> kept =
                selectCandidates(boxes, classScores, numBoxes_, scoreThreshold, iouThreshold,
                                 maxOutputBoxesPerClass_, 0);
            // Rows come out by batch, then class, then descending score, as kept is already in
            // selection order.
            for (uint32_t k : kept) {
                rows.insert(rows.end(),
                            {static_cast<float>(b), static_cast<float>(c), static_cast<float>(k)});
            }
        }
    }
    const uint64_t count = rows.size() / 3;
    if (count == 0) {
        output->clearShape(emptyRows);
        return;
    }
    // The output was sized for the most rows; keep the ones written.
    output->setShape(Shape(std::vector<int64_t>{static_cast<int64_t>(count), 3}));
    // Requested after setShape, so that the shape in force matches the count * 3 values copied
    // below.
    const std::shared_ptr<Tensor> out = output->getTensorForWrite(util::kDatatypeFloat32);
    std::copy(rows.begin(), rows.end(), out->getMutableDataAs<float>());
}

}  // namespace nodra::core
