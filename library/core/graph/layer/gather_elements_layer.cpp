#include "core/graph/layer/gather_elements_layer.h"

#include <cstring>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace dm = data_movement;

GatherElementsLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "axis") failUnknownAttribute(name);
        axis = attribute.getInt("i", 0);
    });
}

std::shared_ptr<LayerBase> GatherElementsLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GatherElementsLayer>(axis);
    initLayer(*layer, instance);
    return layer;
}

GatherElementsLayer::GatherElementsLayer(int32_t axis) : axis_(axis) {}

GatherElementsLayer::~GatherElementsLayer() = default;

void GatherElementsLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

uint32_t GatherElementsLayer::normalisedAxis(uint32_t rank) const {
    const int64_t r = rank;
    return static_cast<uint32_t>((r + axis_) % r);
}

void GatherElementsLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 2) {
        fail(util::concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const int32_t type = indices->getDatatype();
    if (type != util::kDatatypeInt32 && type != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1,
                                 "] datatype. Expected is int32|int64, but actual is ",
                                 util::datatypeName(type), " ."));
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
    const Shape& d = data->getShape();
    const Shape& i = indices->getShape();
    if (d.rank() == 0 || i.rank() == 0) fail("rank of data or indices is 0");
    // The kernel addresses the data with the indices' coordinates: ranks must agree,
    // and outside the axis the indices must stay within the data.
    const int64_t r = d.rank();
    if (axis_ < -r) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    }
    if (i.rank() != d.rank()) fail("rank of data and indices is not equal");
    const uint32_t a = normalisedAxis(d.rank());
    for (uint32_t k = 0; k < d.rank(); ++k) {
        if (k != a && i.dims()[k] > d.dims()[k]) {
            fail(util::concatMessage("dimension ", k, " of indices exceeds that of data"));
        }
    }
}

OutputShapeInfoList GatherElementsLayer::inferOutputShapes() {
    return {OutputShapeInfo(lockBlob(inputs_, 1)->getShape())};
}

DatatypeList GatherElementsLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

bool GatherElementsLayer::skipCompute() {
    const Shape& data = lockBlob(inputs_, 0)->getShape();
    const Shape& indices = lockBlob(inputs_, 1)->getShape();
    if (!data.isEmpty() && !indices.isEmpty()) return false;
    // Non-empty indices into data without positions along the axis.
    if (!indices.isEmpty()) fail("indices[0] is invalid");
    lockBlob(outputs_, 0)->clearShape(indices);
    return true;
}

std::vector<int64_t> GatherElementsLayer::resolvedIndices(int64_t d) {
    auto values = lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    const float* v = values->getDataAs<float>();
    const uint64_t n = values->getShape().elementCount();
    std::vector<int64_t> resolved(n);
    for (uint64_t i = 0; i < n; ++i) {
        resolved[i] = dm::resolveIndex(dm::saturatingInt64(v[i]), d);
        if (resolved[i] < 0) fail(util::concatMessage("indices[", i, "] is invalid"));
    }
    return resolved;
}

void GatherElementsLayer::computeCpu() {
    std::shared_ptr<Blob> dataBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indicesBlob = lockBlob(inputs_, 1);
    const Shape& dataShape = dataBlob->getShape();
    const Shape& indexShape = indicesBlob->getShape();
    const uint32_t r = dataShape.rank();
    const uint32_t a = normalisedAxis(r);
    const std::vector<int64_t> index = resolvedIndices(dataShape.dim(static_cast<int32_t>(a)));

    const int32_t type = util::selectComputeDataType(dataBlob->getDatatype());
    const uint64_t es = util::datatypeByteSize(type);
    auto in = dataBlob->getTensorForRead(type);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(type);
    const auto* src = static_cast<const uint8_t*>(in->getData());
    auto* dst = static_cast<uint8_t*>(out->getMutableData());

    // Odometer over the indices' coordinates; `base` is the data offset of the
    // position without its axis coordinate.
    const std::vector<uint32_t>& dims = indexShape.dims();
    const std::vector<uint64_t>& strides = dataShape.strides();
    std::vector<uint32_t> c(r, 0);
    uint64_t base = 0;
    const uint64_t n = index.size();
    for (uint64_t p = 0; p < n; ++p) {
        const uint64_t offset = base + static_cast<uint64_t>(index[p]) * strides[a];
        std::memcpy(dst + p * es, src + offset * es, es);
        for (uint32_t k = r; k-- > 0;) {
            if (k != a) base += strides[k];
            if (++c[k] < dims[k]) break;
            if (k != a) base -= static_cast<uint64_t>(dims[k]) * strides[k];
            c[k] = 0;
        }
    }
}

bool GatherElementsLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape output = inferOutputShapes().front().shape;
    if (output.rank() > 4) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor dataRec = data->getSettledDims();
    const dnn::DnnShapeDescriptor indicesRec = indices->getSettledDims();
    const int64_t fromEnd = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - output.rank();
    return module->isGatherElementsSupported(&outRec, &dataRec, &indicesRec,
                                             dm::axisBit(fromEnd));
}

void GatherElementsLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& shape = data->getShape();
    // The module trusts the indices: check them on the host first.
    resolvedIndices(shape.dim(static_cast<int32_t>(normalisedAxis(shape.rank()))));
    dnn::DnnMemoryRef dataMem = data->getDnnMemoryForRead();
    dnn::DnnMemoryRef indicesMem = indices->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    rebindOrCreateDnnHandle(
        module->updateGatherElementsHandle(getDnnHandle(), outMem, dataMem, indicesMem),
        [&] {
            const int64_t fromEnd = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - shape.rank();
            return module->createGatherElementsHandle(outMem, dataMem, indicesMem,
                                                      dm::axisBit(fromEnd));
        },
        getDisplayType(), "Cannot create gather handle.");
    module->runGatherElements(getDnnHandle());
}

}  // namespace nodra::core
