#include "core/graph/layer/gather_layer.h"

#include <cstring>
#include <limits>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace dm = data_movement;

namespace {

constexpr uint64_t kParallelElements = 4096;

}  // namespace

GatherLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "axis") failUnknownAttribute(name);
        axis = attribute.getInt("i", 0);
    });
}

std::shared_ptr<LayerBase> GatherLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GatherLayer>(axis);
    initLayer(*layer, instance);
    return layer;
}

GatherLayer::GatherLayer(int32_t axis) : axis_(axis) {}

GatherLayer::~GatherLayer() = default;

void GatherLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

uint32_t GatherLayer::normalisedAxis(uint32_t rank) const {
    return static_cast<uint32_t>(axis_ < 0 ? static_cast<int64_t>(axis_) + rank : axis_);
}

void GatherLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 2) {
        fail(util::concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    const int32_t type = lockBlob(inputs_, 1)->getDatatype();
    if (type != util::kDatatypeInt32 && type != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1,
                                 "] datatype. Expected is int32|int64, but actual is ",
                                 util::datatypeName(type), " ."));
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
}

OutputShapeInfoList GatherLayer::inferOutputShapes() {
    if (inputs_.size() != 2) {
        fail(util::concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    const Shape& data = lockBlob(inputs_, 0)->getShape();
    const Shape& indices = lockBlob(inputs_, 1)->getShape();
    if (dm::isEmptyRankZero(data)) return {OutputShapeInfo(Shape::makeEmpty())};
    const int64_t r = data.rank();
    if (axis_ < -r || axis_ > r - 1) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    }
    const uint32_t a = normalisedAxis(data.rank());
    std::vector<int32_t> dims;
    for (uint32_t i = 0; i < a; ++i) dims.push_back(static_cast<int32_t>(data.dims()[i]));
    if (dm::isEmptyRankZero(indices)) {
        dims.push_back(0);
    } else {
        for (uint32_t d : indices.dims()) dims.push_back(static_cast<int32_t>(d));
    }
    for (uint32_t i = a + 1; i < data.rank(); ++i) {
        dims.push_back(static_cast<int32_t>(data.dims()[i]));
    }
    return {OutputShapeInfo(Shape(dims))};
}

DatatypeList GatherLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

bool GatherLayer::skipCompute() {
    const Shape& data = lockBlob(inputs_, 0)->getShape();
    const Shape& indices = lockBlob(inputs_, 1)->getShape();
    if (!data.isEmpty() && !indices.isEmpty()) return false;
    const Shape output = inferOutputShapes().front().shape;
    // Indices into an axis without positions: every index is out of range.
    if (!indices.isEmpty() && !output.isEmpty()) fail("indices[0] is invalid");
    lockBlob(outputs_, 0)->clearShape(output);
    return true;
}

void GatherLayer::validateIndices(int64_t d) {
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    if (indicesValidated_ && indices->isConstant()) return;
    auto values = indices->getTensorForRead(util::kDatatypeFloat32);
    const float* v = values->getDataAs<float>();
    const uint64_t n = values->getShape().elementCount();
    for (uint64_t i = 0; i < n; ++i) {
        if (dm::resolveIndex(dm::saturatingInt64(v[i]), d) < 0) {
            fail(util::concatMessage("indices[", i, "] is invalid"));
        }
    }
    indicesValidated_ = true;
}

bool GatherLayer::aliasSingleIndex() {
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& shape = data->getShape();
    if (shape.rank() == 0 || normalisedAxis(shape.rank()) != 0) return false;
    if (indices->getShape().elementCount() != 1) return false;
    const int64_t d = shape.dim(0);
    validateIndices(d);
    const float v = indices->getTensorForRead(util::kDatatypeFloat32)->getDataAs<float>()[0];
    const int64_t s = dm::resolveIndex(dm::saturatingInt64(v), d);
    lockBlob(outputs_, 0)->shareReadonlyAt(*data, static_cast<uint64_t>(s) * shape.countFrom(1));
    return true;
}

void GatherLayer::computeCpu() {
    if (aliasSingleIndex()) return;
    std::shared_ptr<Blob> dataBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indicesBlob = lockBlob(inputs_, 1);
    const Shape& shape = dataBlob->getShape();
    const uint32_t a = normalisedAxis(shape.rank());
    const uint64_t d = shape.dim(static_cast<int32_t>(a));
    const uint64_t outer = shape.countTo(static_cast<int32_t>(a));
    const uint64_t inner = shape.countFrom(static_cast<int32_t>(a + 1));
    validateIndices(static_cast<int64_t>(d));

    auto indexTensor = indicesBlob->getTensorForRead(util::kDatatypeFloat32);
    const uint64_t n = indexTensor->getShape().elementCount();
    std::vector<uint64_t> slices(n);
    const float* iv = indexTensor->getDataAs<float>();
    for (uint64_t i = 0; i < n; ++i) {
        slices[i] = static_cast<uint64_t>(
            dm::resolveIndex(dm::saturatingInt64(iv[i]), static_cast<int64_t>(d)));
    }

    const int32_t type = util::selectComputeDataType(dataBlob->getDatatype());
    const uint64_t elementSize = util::datatypeByteSize(type);
    auto in = dataBlob->getTensorForRead(type);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(type);
    const auto* src = static_cast<const uint8_t*>(in->getData());
    auto* dst = static_cast<uint8_t*>(out->getMutableData());
    const uint64_t rowBytes = inner * elementSize;
    const uint64_t* slice = slices.data();

    auto body = [=](uint64_t first, uint64_t last) {
        for (uint64_t j = first; j < last; ++j) {
            const uint64_t o = j / n;
            const uint64_t b = j % n;
            std::memcpy(dst + j * rowBytes, src + (o * d + slice[b]) * rowBytes, rowBytes);
        }
    };
    const uint64_t blocks = outer * n;
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    if (pool && blocks * inner > kParallelElements &&
        blocks <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        const auto grain =
            static_cast<int64_t>(inner > 256 ? 16 : (inner + kParallelElements - 1) / inner);
        // Rows of inner elements; tasks of at least util::kMinTaskElements.
        util::parallelForWork(*pool, 0, static_cast<int64_t>(blocks), grain, inner,
                              util::kMinTaskElements, [&body](int64_t first, int64_t last) {
                                  body(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
                              });
    } else {
        body(0, blocks);
    }
}

bool GatherLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& shape = data->getShape();
    if (shape.isEmpty()) return false;
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const uint32_t a = normalisedAxis(shape.rank());
    // Half precision holds every index of an axis of up to 2048 slices exactly.
    if (instance && instance->isAcceleratorFp16() && shape.dim(static_cast<int32_t>(a)) > 2048) {
        return false;
    }
    const Shape output = inferOutputShapes().front().shape;
    if (shape.rank() > 4 || output.rank() > 4) return false;
    auto acceptable = [](const Blob& blob) {
        return !blob.hasStaticData() || blob.hasDnnData() || blob.isConstant();
    };
    // Integer indices given as a graph input stay in host memory (the preload flag
    // uploads float data only) and are uploaded at each run like any new input.
    if (!acceptable(*data) || !(acceptable(*indices) || indices->getFlags().graphInput)) {
        return false;
    }
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor dataRec = data->getSettledDims();
    const dnn::DnnShapeDescriptor indicesRec = indices->getSettledDims();
    const int64_t fromEnd = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - shape.rank();
    return module->isGatherSupported(&outRec, &dataRec, &indicesRec, dm::axisBit(fromEnd));
}

void GatherLayer::computeDnn() {
    if (aliasSingleIndex()) return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& shape = data->getShape();
    validateIndices(shape.dim(static_cast<int32_t>(normalisedAxis(shape.rank()))));
    dnn::DnnMemoryRef outMem = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    dnn::DnnMemoryRef dataMem = data->getDnnMemoryForRead();
    dnn::DnnMemoryRef indicesMem = indices->getDnnMemoryForRead();
    rebindOrCreateDnnHandle(
        module->updateGatherHandle(getDnnHandle(), outMem, dataMem, indicesMem),
        [&] {
            const int64_t fromEnd = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - shape.rank();
            return module->createGatherHandle(outMem, dataMem, indicesMem, dm::axisBit(fromEnd));
        },
        getDisplayType(), "Cannot create gather handle.");
    module->runGather(getDnnHandle());
}

}  // namespace nodra::core
