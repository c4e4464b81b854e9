/*
 * Turns per-prior location offsets and class confidences into a list of detections, one row of
 * seven values for a box that survives thresholding and overlap suppression. The Caffe builder
 * collects the settings and checkBlobs rejects unsupported ones. measureInputs then derives the
 * batch and prior counts that rowCapacity needs, so it runs first in both inferOutputShapes and
 * compute. The inferred shape is an upper bound: compute decodes the boxes of an image, filters
 * them class by class, and finally shrinks the output to the rows it wrote.
 */
#include "core/graph/layer/detection_output_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/non_max_suppression_layer.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

DetectionOutputLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    // Deployed SSD descriptions mark this layer "include { phase: TEST }"; that rule is
    // the inference phase itself and is accepted, any other phase refused.
    parseNode(*this, kFormatCaffe, layer, {"detection_output_param", "include"});
    // An include block without a phase counts as TEST.
    if (layer.count("include") > 0) {
        IPTree& include = layer.getChild("include");
        IPTree::checkKeywords(include, {"phase"});
        if (include.getString("phase", "TEST") != "TEST") {
            throw NodraBroken("DetectionOutput can only be included in the TEST phase.");
        }
    }
    // Without a parameter block the builder's defaults stand; checkBlobs and measureInputs judge
    // them later.
    if (layer.count("detection_output_param") == 0) return;
    IPTree& param = layer.getChild("detection_output_param");
    IPTree::checkKeywords(
        param, {"num_classes", "background_label_id", "code_type", "confidence_threshold",
                "keep_top_k", "nms_param", "share_location", "variance_encoded_in_target"});
    numClasses = param.getUInt("num_classes", numClasses);
    backgroundLabelId = param.getInt("background_label_id", backgroundLabelId);
    keepTopK = param.getIntList("keep_top_k");
    // An enumerator name such as CENTER_SIZE does not read as a number and keeps the
    // default, which is that coding.
    const uint32_t code = param.getUInt("code_type", static_cast<uint32_t>(codeType));
    // Clamped before the cast so that a huge code cannot turn into a negative one: 4294967295
    // becomes 2147483647 and not -1.
    codeType = static_cast<int32_t>(std::min<uint32_t>(code, std::numeric_limits<int32_t>::max()));
    shareLocation = param.getBool("share_location", shareLocation);
    confidenceThreshold = param.getFloat("confidence_threshold", confidenceThreshold);
    varianceEncodedInTarget = param.getBool("variance_encoded_in_target", varianceEncodedInTarget);
    if (param.count("nms_param") == 0) return;
    IPTree& nms = param.getChild("nms_param");
    IPTree::checkKeywords(nms, {"nms_threshold", "top_k"});
    nmsThreshold = nms.getFloat("nms_threshold", nmsThreshold);
    topK = nms.getInt("top_k", topK);
}

std::shared_ptr<LayerBase> DetectionOutputLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DetectionOutputLayer>(
        numClasses, backgroundLabelId, keepTopK, codeType, shareLocation, confidenceThreshold,
        varianceEncodedInTarget, nmsThreshold, topK);
    initLayer(*layer, instance);
    return layer;
}

DetectionOutputLayer::DetectionOutputLayer(uint32_t numClasses, int32_t backgroundLabelId,
                                           std::vector<int32_t> keepTopK, int32_t codeType,
                                           bool shareLocation, float confidenceThreshold,
                                           bool varianceEncodedInTarget, float nmsThreshold,
                                           int32_t topK)
    : numClasses_(numClasses),
      backgroundLabelId_(backgroundLabelId),
      keepTopK_(std::move(keepTopK)),
      codeType_(codeType),
      shareLocation_(shareLocation),
      confidenceThreshold_(confidenceThreshold),
      varianceEncodedInTarget_(varianceEncodedInTarget),
      numLocClasses_(shareLocation ? 1 : numClasses),
      nmsThreshold_(nmsThreshold),
      topK_(topK) {}

void DetectionOutputLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void DetectionOutputLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    // The number of slots is not enough, because a slot may be empty; the count of present inputs
    // must be 3 as well.
    if (inputs_.size() != 3 || getPresentInputs().size() != 3) {
        fail(concatMessage("Expected ", 3, " input blobs, but ", getPresentInputs().size(),
                           " blobs specified."));
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    // Written as a negated comparison so that a NaN threshold, for which the comparison is false,
    // is refused too.
    if (!(nmsThreshold_ >= 0.0f)) fail("NMS Threshold must be non negative");
    if (codeType_ != kCodeTypeCenterSize) fail("Currently support CodeType CENTER_SIZE only");
    if (varianceEncodedInTarget_) fail("Currently variance_encoded_in_target is not supported");
}

// Checks the three shapes against each other and stores batch_ and numPriors_ after the last check
// has passed. The raw pointer arithmetic in compute has no bounds tests of its own and rests on
// these element counts.
void DetectionOutputLayer::measureInputs() {
    const Shape& loc = lockBlob(inputs_, 0)->getShape();
    const Shape& conf = lockBlob(inputs_, 1)->getShape();
    const Shape& prior = lockBlob(inputs_, 2)->getShape();
    // Priors: [.., 2, 4P], the boxes in the first row and their variances in the second.
    if (prior.rank() < 2 || prior.dim(-2) != 2 || prior.dim(-1) % 4 != 0 ||
        prior.elementCount() != static_cast<uint64_t>(prior.dim(-1)) * 2) {
        fail(
            concatMessage("The prior input must hold 2 rows of 4 values per prior, but its "
                          "shape is ",
                          prior.toString(), "."));
    }
    // A prior input [1, 2, 400] gives 100 priors. Unless the input is empty, the count test above
    // forces the leading axes to 1, so the images of a batch share one set of priors.
    const uint64_t priors = prior.dim(-1) / 4;
    if (loc.rank() < 1 || conf.rank() < 1 || loc.dim(0) != conf.dim(0)) {
        fail(concatMessage("The location ", loc.toString(), " and confidence ", conf.toString(),
                           " inputs must have the same batch size."));
    }
    const uint64_t batch = loc.dim(0);
    // batch < 2^32 and priors < 2^30, so batch * priors * 4 cannot wrap; the further
    // factor is tested before it is multiplied.
    const auto fits = [](uint64_t a, uint64_t b) {
        return b == 0 || a <= std::numeric_limits<uint64_t>::max() / b;
    };
    const uint64_t boxes = batch * priors;  // both below 2^32
    // With 2 images, 100 priors and 21 classes, the location input must hold 800 values when
    // locations are shared and 16800 otherwise; the confidence input must hold 4200.
    if (!fits(boxes * 4, numLocClasses_) || loc.elementCount() != boxes * 4 * numLocClasses_) {
        fail(concatMessage("The location input ", loc.toString(), " must hold ", batch, " x ",
                           priors, " x ", numLocClasses_, " x 4 values."));
    }
    if (!fits(boxes, numClasses_) || conf.elementCount() != boxes * numClasses_) {
        fail(concatMessage("The confidence input ", conf.toString(), " must hold ", batch, " x ",
                           priors, " x ", numClasses_, " values."));
    }
    batch_ = static_cast<uint32_t>(batch);
    numPriors_ = static_cast<uint32_t>(priors);
}

// Upper bound on the output rows. With 2 images, 100 priors and 21 classes the full count is 4200.
// A first keep_top_k value of 50 lowers it to 2 * 50 = 100; a value of -1 with top_k 10 gives 10 *
// 21 = 210 per image, hence 420. Other settings keep the full count, and so does an empty
// keep_top_k list.
uint32_t DetectionOutputLayer::rowCapacity() const {
    // batch * priors * classes is the confidence count, checked against it.
    const uint64_t all = static_cast<uint64_t>(batch_) * numPriors_ * numClasses_;
    uint64_t rows = all;
    const int32_t keep = keepTopK_.empty() ? 0 : keepTopK_.front();
    if (keep > 0) {
        rows = std::min<uint64_t>(static_cast<uint64_t>(batch_) * static_cast<uint32_t>(keep), all);
    } else if (keep == -1 && topK_ > 0 && batch_ != 0) {
        // top_k boxes of every class of every image, tested against the whole count
        // before it is multiplied by the batch.
        const uint64_t perImage = static_cast<uint64_t>(topK_) * numClasses_;
        // perImage stays below 2^63, but its product with the batch might wrap, so it is compared
        // with one image's share first. The batch_ != 0 condition above keeps this division valid.
        rows = perImage > all / batch_ ? all : perImage * batch_;
    }
    // The row count becomes a 32-bit shape extent, so a larger bound is cut to the highest value
    // that fits.
    return static_cast<uint32_t>(std::min<uint64_t>(rows, std::numeric_limits<uint32_t>::max()));
}

OutputShapeInfoList DetectionOutputLayer::inferOutputShapes() {
    measureInputs();
    return {
        OutputShapeInfo(Shape(std::vector<int64_t>{1, 1, static_cast<int64_t>(rowCapacity()), 7}))};
}

// The declared type follows the confidence input, while compute reads its inputs and writes its
// rows as float32.
DatatypeList DetectionOutputLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 1)->getDatatype()};
}

void DetectionOutputLayer::compute() {
    // Measured again so that the counts match the shapes present at this run; rowCapacity below
    // reads the fields this call sets.
    measureInputs();
    const uint32_t capacity = rowCapacity();
    const uint32_t priors = numPriors_;
    const std::shared_ptr<ConstTensor> locTensor =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    const std::shared_ptr<ConstTensor> confTensor =
        lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    const std::shared_ptr<ConstTensor> priorTensor =
        lockBlob(inputs_, 2)->getTensorForRead(util::kDatatypeFloat32);
    const float* loc = locTensor->getDataAs<float>();
    const float* conf = confTensor->getDataAs<float>();
    const float* priorData = priorTensor->getDataAs<float>();
    // The second row of the prior input starts after the 4 * priors box coordinates.
    const float* variances = priorData + static_cast<uint64_t>(priors) * 4;

    std::vector<NmsBox> priorBoxes(priors);
    for (uint32_t p = 0; p < priors; ++p) {
        const float* c = priorData + static_cast<uint64_t>(p) * 4;
        priorBoxes[p] = makeBoxFromCorners(c[0], c[1], c[2], c[3]);
    }

    // Location label l of the decoded lists: -1 when shared, else the class. A label
    // equal to the background label is not decoded.
    const auto decodedLabel = [this](uint32_t c) {
        return shareLocation_ ? -1 : static_cast<int64_t>(c);
    };
    std::vector<std::vector<NmsBox>> decoded(numLocClasses_);
    std::vector<float> scores(priors);
    // Limit on the boxes kept per class: the number of priors, or top_k when keep_top_k starts
    // with -1 and top_k is at least 1.
    uint32_t keepLimit = priors;
    if (!keepTopK_.empty() && keepTopK_.front() == -1) {
        keepLimit = topK_ >= 1 ? static_cast<uint32_t>(topK_) : priors;
    }
    const uint32_t preselect = topK_ > 0 ? static_cast<uint32_t>(topK_) : 0;

    // Rows are gathered in a vector because their number is not known until suppression has run
    // for the last class.
    std::vector<float> rows;
    uint64_t written = 0;
    for (uint32_t n = 0; n < batch_ && written < capacity; ++n) {
        for (uint32_t l = 0; l < numLocClasses_; ++l) {
            std::vector<NmsBox>& list = decoded[l];
            // The lists are reused from image to image. Clearing before the background test leaves
            // a skipped label empty instead of holding the previous image's boxes.
            list.clear();
            if (decodedLabel(l) == backgroundLabelId_) continue;
            list.resize(priors);
            for (uint32_t p = 0; p < priors; ++p) {
                // Locations are ordered by image, prior, location label and coordinate. With 100
                // priors and shared locations, prior 3 of image 1 starts at (100 + 3) * 4 = 412.
                // The variances below have no image index because the batch shares them.
                const float* d =
                    loc + ((static_cast<uint64_t>(n) * priors + p) * numLocClasses_ + l) * 4;
                const float* v = variances + static_cast<uint64_t>(p) * 4;
                const NmsBox& prior = priorBoxes[p];
                // The offsets move the prior's centre in units of its size and scale its sides
                // exponentially, both weighted by the variances. For a prior from 0.2 to 0.6 on
                // both axes, variances 0.1, 0.1, 0.2, 0.2 and offsets 1, 0, 0, 0, the centre x is
                // 0.4 * 0.1 + 0.4 = 0.44 and the half width 0.2, so x runs from 0.24 to 0.64 while
                // y stays put. The result is not clipped to the image.
                const float pw = prior.x2 - prior.x1;
                const float ph = prior.y2 - prior.y1;
                const float pcx = (prior.x1 + prior.x2) * 0.5f;
                const float pcy = (prior.y1 + prior.y2) * 0.5f;
                const float cx = pw * (v[0] * d[0]) + pcx;
                const float halfW = std::exp(v[2] * d[2]) * pw * 0.5f;
                const float cy = ph * (v[1] * d[1]) + pcy;
                const float halfH = std::exp(v[3] * d[3]) * ph * 0.5f;
                // Both x bounds come first, then both y bounds, then the area; the output rows
                // below use the order x1, y1, x2, y2 instead.
                list[p] = NmsBox{cx - halfW, cx + halfW, cy - halfH, cy + halfH,
                                 (halfH * 2.0f) * (halfW * 2.0f)};
            }
        }
        // The background class yields no rows. With shared locations the remaining classes of an
        // image use the one decoded list, otherwise each class has its own.
        for (uint32_t c = 0; c < numClasses_ && written < capacity; ++c) {
            if (static_cast<int64_t>(c) == backgroundLabelId_) continue;
            const std::vector<NmsBox>& boxes = decoded[shareLocation_ ? 0 : c];
            if (boxes.empty()) {
                throw NodraInvalidArgument("There are no inferences for current label.");
            }
            for (uint32_t p = 0; p < priors; ++p) {
                // Confidences of one prior lie side by side, so a class is gathered with a stride
                // of numClasses_ into the contiguous array that selectCandidates takes.
                scores[p] = conf[(static_cast<uint64_t>(n) * priors + p) * numClasses_ + c];
            }
            const std::vector<uint32_t> kept =
                selectCandidates(boxes, scores.data(), priors, confidenceThreshold_, nmsThreshold_,
                                 keepLimit, preselect);
            // The selected values are prior indices, valid for both boxes and scores. The scores
            // must be read here, since the next class overwrites the array.
            for (uint32_t k : kept) {
                // Keeps the row count within the capacity announced by inferOutputShapes.
                if (written >= capacity) break;
                const NmsBox& box = boxes[k];
                rows.insert(rows.end(), {static_cast<float>(n), static_cast<float>(c), scores[k],
                                         box.x1, box.y1, box.x2, box.y2});
                ++written;
            }
        }
    }
    const std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (written == 0) {
        // No detection is a valid result, given as an output with zero rows and no tensor to fill.
        output->clearShape(Shape(std::vector<int64_t>{1, 1, 0, 7}));
        return;
    }
    // The shape goes from the inferred bound to the real row count before the tensor is requested,
    // so that the tensor matches the 7 * written values copied into it.
    output->setShape(Shape(std::vector<int64_t>{1, 1, static_cast<int64_t>(written), 7}));
    const std::shared_ptr<Tensor> out = output->getTensorForWrite(util::kDatatypeFloat32);
    std::copy(rows.begin(), rows.end(), out->getMutableDataAs<float>());
}

}  // namespace nodra::core
