/*
 * Normalizes the input over all dimensions from the axis to the end, then applies a scale and an
 * optional bias of that trailing shape. checkBlobs validates the axis first, because the shape
 * checks and inferOutputShapes slice the dimensions with it. computeCpu picks an element type the
 * SIMD kernel supports and attaches the tensors to a kernel made for that run. computeDnn binds
 * device memory to a handle kept between runs, with the axis encoded by axisCode. Mean and
 * InvStdDev are optional, and each path passes them on only where the output exists.
 */
#include "core/graph/layer/layer_normalization_layer.h"

#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "dnn/dnn_accelerator_module.h"
#include "core/simd/layer_norm.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

LayerNormalizationLayer::LayerNormalizationLayer(const std::string& name,
                                                 std::weak_ptr<NodraInstance> instance,
                                                 int32_t axis, float epsilon, int32_t stashType)
    : axis_(axis), stashType_(stashType), epsilon_(epsilon) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(2, 1);
}

LayerNormalizationLayer::~LayerNormalizationLayer() = default;

// Encodes the axis by its distance from the end, one bit per position: axis 1 at rank 3 becomes -2
// and gives 2, the same as axis -2 at any rank. An axis further than four from the end, or one not
// below the rank, gives 0.
uint8_t LayerNormalizationLayer::axisCode(int32_t axis, int32_t rank) {
    const int64_t a = axis >= 0 ? int64_t{axis} - rank : int64_t{axis};
    switch (a) {
        case -1: return 1;
        case -2: return 2;
        case -3: return 4;
        case -4: return 8;
        default: return 0;
    }
}

void LayerNormalizationLayer::checkWeight(size_t index, const Shape& normalized,
                                          const char* lengthText, const char* shapeText) {
    const Shape& weight = lockBlob(inputs_, index)->getShape();
    // Length and shape are tested separately so that each has its own message. For a normalized
    // shape of [4, 5], a weight of [4, 4] fails here, while [5, 4] passes and fails the shape test
    // below.
    if (weight.elementCount() != normalized.elementCount()) {
        throw NodraInvalidLayer(name_, getDisplayType(), lengthText);
    }
    // The trailing dimensions must equal the normalized shape; leading ones are
    // allowed as long as the element counts agree.
    std::vector<uint32_t> trailing;
    // A weight of lower rank leaves trailing empty, which cannot match because the normalized
    // shape has at least one dimension. So [20] is refused for [4, 5] despite its equal count,
    // while [1, 4, 5] is accepted.
    if (weight.rank() >= normalized.rank()) {
        trailing.assign(weight.dims().end() - normalized.rank(), weight.dims().end());
    }
    if (Shape(trailing) != normalized) {
        throw NodraInvalidLayer(name_, getDisplayType(), shapeText);
    }
}

void LayerNormalizationLayer::checkBlobs() {
    const std::string type = getDisplayType();
    normalization::checkNoSequence(inputs_, name_, type);
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    const auto rank = static_cast<int32_t>(x.rank());
    // Rank 3 allows -3 to 2. At rank 0 the two conditions together cover every axis, so a scalar
    // input is refused. The check has to precede the slicing of the dimensions below, which would
    // otherwise start outside them.
    if (axis_ < -rank || axis_ > rank - 1) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    normalization::checkSameDatatype(inputs_, name_, type);
    if (inputs_.empty() || inputs_.size() > 3) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("Expected ", 1, "-", 3, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    // For x = [2, 3, 4, 5] and axis -2 the tail is [4, 5], so scale and bias must hold 20 values
    // each.
    const std::vector<uint32_t> tail(x.dims().begin() + normalizedAxis(rank), x.dims().end());
    const Shape normalized(tail);
    checkWeight(1, normalized, "Invalid scale length.", "Invalid scale shape.");
    // The bias may be omitted; the scale was checked above without such a condition.
    if (getBlobAt(inputs_, 2)) {
        checkWeight(2, normalized, "Invalid bias length.", "Invalid bias shape.");
    }
    // The Mean and InvStdDev outputs are declared with the stash type: only the
    // floating-point codes make sense there (the values are float32 converted).
    if (stashType_ != util::kDatatypeFloat32 && stashType_ != util::kDatatypeFloat64 &&
        stashType_ != util::kDatatypeFloat16 && stashType_ != util::kDatatypeBfloat16) {
        throw NodraInvalidLayer(name_, type, concatMessage("invalid stash type ", stashType_));
    }
    if (outputs_.size() > 3) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("Expected ", 1, "-", 3, " output blobs, but ",
                                              outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList LayerNormalizationLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    const auto rank = static_cast<int32_t>(x.rank());
    OutputShapeInfoList shapes{x};
    Shape reduced = x;
    // Normalized dimensions become 1 instead of being dropped, so the rank is kept: [2, 3, 4, 5]
    // with axis 2 gives [2, 3, 1, 1] for Mean and InvStdDev.
    for (int32_t i = normalizedAxis(rank); i < rank; ++i) reduced.setDim(i, 1);
    // One entry per output position; an omitted Mean keeps its slot so that
    // InvStdDev stays at position 2.
    for (size_t i = 1; i < outputs_.size(); ++i) shapes.push_back(reduced);
    return shapes;
}

DatatypeList LayerNormalizationLayer::inferOutputDatatypes() {
    DatatypeList types{lockBlob(inputs_, 0)->getDatatype()};
    // Runs over output positions, as in inferOutputShapes, so an omitted Mean takes up an entry
    // here too and the two lists stay aligned.
    for (size_t i = 1; i < outputs_.size(); ++i) types.push_back(stashType_);
    return types;
}

void LayerNormalizationLayer::computeCpu() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    int32_t type = util::selectComputeDataType(x->getDatatype());
    // When the kernel has no version for the preferred type, everything is computed in float32.
    // The type is settled before any tensor is fetched, because input, output, scale and bias are
    // all requested in it.
    if (!simd::Layernorm::isSupported(kernelContext(), type)) type = util::kDatatypeFloat32;
    std::shared_ptr<core::ConstTensor> input = x->getTensorForRead(type);
    std::shared_ptr<core::Tensor> output = y->getTensorForWrite(type);
    // A new kernel is made for each run, so no scale, bias or statistics tensor attached in an
    // earlier run carries over.
    kernel_ = simd::Layernorm::create(kernelContext(), type, axis_, epsilon_);
    if (!kernel_) throw NodraInternalLogicError("Unsupported data type");

    // The tensors handed to the kernel must stay alive until run returns.
    std::shared_ptr<core::ConstTensor> scale;
    std::shared_ptr<core::ConstTensor> bias;
    std::shared_ptr<core::Tensor> mean;
    std::shared_ptr<core::Tensor> invStdDev;
    // Declared outside this block on purpose: a tensor local to it would be released before the
    // kernel runs.
    if (std::shared_ptr<Blob> blob = getBlobAt(inputs_, 1)) {
        scale = blob->getTensorForRead(type);
        kernel_->setScale(*scale);
    }
    if (std::shared_ptr<Blob> blob = getBlobAt(inputs_, 2)) {
        bias = blob->getTensorForRead(type);
        kernel_->setBias(*bias);
    }
    if (std::shared_ptr<Blob> blob = getBlobAt(outputs_, 1)) {
        // The statistics are requested in float32 whatever type the kernel computes in and
        // whatever stash type the output declares.
        mean = blob->getTensorForWrite(util::kDatatypeFloat32);
        kernel_->attachMean(*mean);
    }
    if (std::shared_ptr<Blob> blob = getBlobAt(outputs_, 2)) {
        invStdDev = blob->getTensorForWrite(util::kDatatypeFloat32);
        kernel_->attachInvStdDev(*invStdDev);
    }
    kernel_->run(*output, *input);
}

bool LayerNormalizationLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    const OutputShapeInfoList shapes = inferOutputShapes();
    // The module takes its descriptors by position, so an omitted input or output is passed as one
    // marked absent, which keeps the later ones in place.
    dnn::DnnShapeDescriptor absent{};
    absent.absent = 1;
    auto output = [&](size_t index) {
        // Both tests count: an omitted Mean has a shape entry but no blob, and with a single
        // output the shape list ends before index 1.
        return getBlobAt(outputs_, index) && index < shapes.size()
                   ? Blob::dimsOf(shapes[index].shape)
                   : absent;
    };
    auto input = [&](size_t index) {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, index);
        return blob ? blob->getSettledDims() : absent;
    };
    const auto rank = static_cast<int32_t>(x->getShape().rank());
    const dnn::DnnShapeDescriptor y = output(0), mean = output(1), invStdDev = output(2);
    const dnn::DnnShapeDescriptor data = input(0), scale = input(1), bias = input(2);
    return module->isLayerNormalizationSupported(&y, &mean, &invStdDev, &data, &scale, &bias,
                                                 axisCode(axis_, rank), epsilon_, stashType_);
}

void LayerNormalizationLayer::computeDnn() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> scale = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    // With rank limited to 4, each axis that checkBlobs accepts lies between -4 and -1 from the
    // end, so axisCode gives a nonzero code for it.
    if (x->getShape().rank() >= 5) {
        throw NodraUnsupportedDnnLayer("LayerNormalization", "ND LayerNormalization is not supported.");
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    // An omitted output yields a default-constructed reference, so the module calls keep the same
    // argument list however many outputs the model uses.
    auto written = [&](size_t index) {
        std::shared_ptr<Blob> blob = getBlobAt(outputs_, index);
        return blob ? blob->getDnnMemoryForWrite() : dnn::DnnMemoryRef();
    };
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    const dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
    const dnn::DnnMemoryRef mean = written(1);
    const dnn::DnnMemoryRef invStdDev = written(2);
    const dnn::DnnMemoryRef input = x->getDnnMemoryForRead();
    const dnn::DnnMemoryRef scaleMemory = scale->getDnnMemoryForRead();
    const dnn::DnnMemoryRef biasMemory = bias ? bias->getDnnMemoryForRead() : dnn::DnnMemoryRef();
    // The update is given only the memory references; axis code, epsilon and stash type reach the
    // module when a handle is created. The update call is an argument and so runs before the
    // helper, while creation waits in the lambda.
    rebindOrCreateDnnHandle(
        module->updateLayerNormalizationHandle(getDnnHandle(), output, mean, invStdDev, input,
                                               scaleMemory, biasMemory),
        [&] {
            const auto rank = static_cast<int32_t>(x->getShape().rank());
            return module->createLayerNormalizationHandle(
                output, mean, invStdDev, input, scaleMemory, biasMemory, axisCode(axis_, rank),
                epsilon_, stashType_);
        },
        getTypeName(), "Cannot create handle.");
    module->runLayerNormalization(getDnnHandle());
}

// ---- builder

LayerNormalizationLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 17);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else if (name == "epsilon") {
            epsilon = attribute.getFloat("f", 0.0f);
        } else if (name == "stash_type") {
            stashType = attribute.getInt("i", 0);
        } else {
            // An attribute that is not known is reported, so a misspelt name does not quietly
            // leave a default in force.
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> LayerNormalizationLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer =
        std::make_shared<LayerNormalizationLayer>(std::string(), instance, axis, epsilon, stashType);
    // Comes after the constructor's own setup call, which was given an empty name.
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
