#include "core/graph/layer/gather_nd_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace dm = data_movement;

namespace {

uint64_t product(const std::vector<uint32_t>& dims, size_t begin, size_t end) {
    uint64_t p = 1;
    for (size_t i = begin; i < end && i < dims.size(); ++i) p *= dims[i];
    return p;
}

// The shape of folded extents, or nullopt-like false when one does not fit the
// 32-bit extents of a Shape.
bool toShape(const std::vector<uint64_t>& dims, Shape& shape) {
    std::vector<int32_t> sizes;
    for (uint64_t d : dims) {
        if (d > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
        sizes.push_back(static_cast<int32_t>(d));
    }
    shape = Shape(sizes);
    return true;
}

}  // namespace

GatherNDLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (opset < 12 || name != "batch_dims") failUnknownAttribute(name);
        const int32_t value = attribute.getInt("i", 0);
        if (value < 0) {
            throw NodraLayerInitializeFailed(
                util::concatMessage("batch_dims is negative (", value, ")"));
        }
        batchDims = value;
    });
}

std::shared_ptr<LayerBase> GatherNDLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GatherNDLayer>(batchDims);
    initLayer(*layer, instance);
    return layer;
}

GatherNDLayer::GatherNDLayer(int32_t batchDims) : batchDims_(std::max(batchDims, 0)) {}

GatherNDLayer::~GatherNDLayer() = default;

void GatherNDLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void GatherNDLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 2) {
        fail(util::concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    if (indices->getDatatype() != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                 " but actual is ", util::datatypeName(indices->getDatatype()),
                                 " ."));
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
    const Shape& d = data->getShape();
    const Shape& i = indices->getShape();
    const uint32_t rd = d.rank();
    const uint32_t ri = i.rank();
    if (rd == 0 || ri == 0) fail("rank of data or indices is 0");
    const auto b = static_cast<uint32_t>(batchDims_);
    if (b >= std::min(ri, rd)) fail("batch_dims is not less than rank of data or indices");
    const uint32_t k = i.dims()[ri - 1];
    if (k == 0 || k > rd - b) fail("indices_shape[-1] is invalid");
    for (uint32_t j = 0; j < b; ++j) {
        if (i.dims()[j] != d.dims()[j]) {
            fail(util::concatMessage("dimension ", j,
                                     " of shape of data and indices is not equal (batch_dims = ",
                                     b, ")"));
        }
    }
}

OutputShapeInfoList GatherNDLayer::inferOutputShapes() {
    const Shape& d = lockBlob(inputs_, 0)->getShape();
    const Shape& i = lockBlob(inputs_, 1)->getShape();
    if (d.rank() == 0 && !d.isScalar()) return {OutputShapeInfo(Shape::makeEmpty())};
    std::vector<int32_t> dims;
    for (uint32_t j = 0; j + 1 < i.rank(); ++j) dims.push_back(static_cast<int32_t>(i.dims()[j]));
    const uint32_t k = i.rank() > 0 ? i.dims()[i.rank() - 1] : 0;
    for (uint64_t j = static_cast<uint64_t>(batchDims_) + k; j < d.rank(); ++j) {
        dims.push_back(static_cast<int32_t>(d.dims()[j]));
    }
    return {OutputShapeInfo(Shape(dims))};
}

DatatypeList GatherNDLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

void GatherNDLayer::refreshFoldedShapes() {
    foldedData_.clear();
    foldedIndices_.clear();
    foldedOutput_.clear();
    const std::vector<uint32_t>& D = lockBlob(inputs_, 0)->getShape().dims();
    const std::vector<uint32_t>& I = lockBlob(inputs_, 1)->getShape().dims();
    std::shared_ptr<Blob> output = getBlobAt(outputs_, 0);
    if (!output || output->isUnsettled() || I.empty()) return;
    const std::vector<uint32_t>& O = output->getShape().dims();
    const size_t b = static_cast<size_t>(batchDims_);
    const size_t rd = D.size();
    const size_t ri = I.size();
    const size_t k = I.back();
    if (b + k > rd || b >= ri) return;
    if (b > 0) foldedData_.push_back(product(D, 0, b));
    for (size_t j = b; j < b + k; ++j) foldedData_.push_back(D[j]);
    if (b + k < rd) foldedData_.push_back(product(D, b + k, rd));
    if (b > 0) foldedIndices_.push_back(product(I, 0, b));
    if (b + 1 < ri) foldedIndices_.push_back(product(I, b, ri - 1));
    foldedIndices_.push_back(k);
    const uint64_t batches = product(O, 0, b);
    if (b > 0) foldedOutput_.push_back(batches);
    if (b + 1 < ri) foldedOutput_.push_back(product(O, 0, ri - 1) / std::max<uint64_t>(batches, 1));
    if (b + k < rd) foldedOutput_.push_back(product(D, b + k, rd));
}

bool GatherNDLayer::prepareCpu() {
    refreshFoldedShapes();
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& shape = indices->getShape();
    if (shape.isEmpty()) return true;
    if (!indices->hasStaticData()) return false;
    if (indicesValidated_ && indices->isConstant()) return true;
    const std::vector<uint32_t>& D = lockBlob(inputs_, 0)->getShape().dims();
    const uint64_t k = shape.dims().back();
    auto values = indices->getTensorForRead(util::kDatatypeFloat32);
    const float* v = values->getDataAs<float>();
    const uint64_t count = shape.elementCount();
    for (uint64_t p = 0; p < count; ++p) {
        const int64_t d = D[static_cast<size_t>(batchDims_) + p % k];
        if (dm::resolveIndex(dm::saturatingInt64(v[p]), d) < 0) {
            fail(util::concatMessage("indices[", p, "] is invalid"));
        }
    }
    indicesValidated_ = true;
    return true;
}

bool GatherNDLayer::skipCompute() {
    const Shape output = inferOutputShapes().front().shape;
    if (!output.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(output);
    return true;
}

void GatherNDLayer::computeCpu() {
    std::shared_ptr<Blob> dataBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indicesBlob = lockBlob(inputs_, 1);
    const Shape& dataShape = dataBlob->getShape();
    const std::vector<uint32_t>& D = dataShape.dims();
    const std::vector<uint32_t>& I = indicesBlob->getShape().dims();
    const size_t b = static_cast<size_t>(batchDims_);
    const size_t rd = D.size();
    const size_t ri = I.size();
    const size_t k = I.back();
    const uint64_t batches = product(D, 0, b);
    const uint64_t tuples = product(I, b, ri - 1);
    const uint64_t slice = product(D, b + k, rd);
    const uint64_t batchStride = product(D, b, rd);

    const int32_t type = util::selectComputeDataType(dataBlob->getDatatype());
    const uint64_t es = util::datatypeByteSize(type);
    auto indexTensor = indicesBlob->getTensorForRead(util::kDatatypeFloat32);
    auto in = dataBlob->getTensorForRead(type);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(type);
    const float* iv = indexTensor->getDataAs<float>();
    const auto* src = static_cast<const uint8_t*>(in->getData());
    auto* dst = static_cast<uint8_t*>(out->getMutableData());
    const std::vector<uint64_t>& strides = dataShape.strides();
    const uint64_t sliceBytes = slice * es;

    uint64_t p = 0;  // flat position in the indices
    uint64_t written = 0;
    for (uint64_t n = 0; n < batches; ++n) {
        for (uint64_t t = 0; t < tuples; ++t) {
            uint64_t offset = n * batchStride;
            for (size_t j = 0; j < k; ++j, ++p) {
                const int64_t d = D[b + j];
                const int64_t s = dm::resolveIndex(dm::saturatingInt64(iv[p]), d);
                // Checked during preparation; kept so that no path reads out of bounds.
                if (s < 0) fail(util::concatMessage("indices[", p, "] is invalid"));
                offset += static_cast<uint64_t>(s) * strides[b + j];
            }
            std::memcpy(dst + written * es, src + offset * es, sliceBytes);
            written += slice;
        }
    }
}

bool GatherNDLayer::directForm() const {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> output = getBlobAt(outputs_, 0);
    const Shape& o = output->getShape();
    const uint64_t leading = o.rank() > 4 ? o.countTo(static_cast<int32_t>(o.rank() - 4)) : 1;
    return data->getShape().rank() <= 4 && leading == 1;
}

bool GatherNDLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    if (foldedData_.empty() || foldedData_.size() > 4) return false;
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const std::vector<uint32_t>& D = data->getShape().dims();
    const size_t b = static_cast<size_t>(batchDims_);
    const size_t k = indices->getShape().dims().back();
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    if (instance && instance->isAcceleratorFp16()) {
        const int32_t type = data->getDatatype();
        if (type == util::kDatatypeInt32 || type == util::kDatatypeInt64) return false;
        // Half precision holds every index of an axis of up to 2048 exactly.
        for (size_t j = b; j < b + k; ++j) {
            if (D[j] > 2048) return false;
        }
    }
    const Shape output = inferOutputShapes().front().shape;
    const uint64_t leading =
        output.rank() > 4 ? output.countTo(static_cast<int32_t>(output.rank() - 4)) : 1;
    dnn::DnnShapeDescriptor outRec{};
    dnn::DnnShapeDescriptor dataRec{};
    dnn::DnnShapeDescriptor indicesRec{};
    if (D.size() > 4 || leading != 1) {
        Shape fd, fi, fo;
        if (!toShape(foldedData_, fd) || !toShape(foldedIndices_, fi) ||
            !toShape(foldedOutput_, fo)) {
            return false;
        }
        dataRec = Blob::dimsOf(fd);
        indicesRec = Blob::dimsOf(fi);
        outRec = Blob::dimsOf(fo);
    } else {
        dataRec = data->getSettledDims();
        indicesRec = indices->getSettledDims();
        outRec = Blob::dimsOf(output);
    }
    const int64_t fromEnd = static_cast<int64_t>(b) - static_cast<int64_t>(D.size());
    return module->isGatherNDSupported(&outRec, &dataRec, &indicesRec, dm::axisBit(fromEnd));
}

void GatherNDLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    dnn::DnnMemoryRef dataMem = data->getDnnMemoryForRead();
    dnn::DnnMemoryRef indicesMem = indices->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = output->getDnnMemoryForWrite();
    auto prepareHandle = [&](int32_t axis) {
        if (!module->updateGatherNDHandle(getDnnHandle(), outMem, dataMem, indicesMem)) {
            dnn::DnnHandleRef handle =
                module->createGatherNDHandle(outMem, dataMem, indicesMem, axis);
            if (handle.expired()) {
                throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create gather handle.");
            }
            setDnnHandle(handle);
        }
    };
    const auto rd = static_cast<int64_t>(data->getShape().rank());
    if (directForm()) {
        prepareHandle(dm::axisBit(static_cast<int64_t>(batchDims_) - rd));
        module->runGatherND(getDnnHandle());
        return;
    }
    Shape fd, fi, fo;
    if (!toShape(foldedData_, fd) || !toShape(foldedIndices_, fi) || !toShape(foldedOutput_, fo)) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "folded shape is out of range.");
    }
    module->reshapeMemory(dataMem, fd.toDimXYZW(), 1);
    module->reshapeMemory(outMem, fo.toDimXYZW(), 1);
    module->reshapeMemory(indicesMem, fi.toDimXYZW(), 1);
    try {
        prepareHandle(dm::axisBit((batchDims_ > 0 ? 1 : 0) - static_cast<int64_t>(fd.rank())));
        module->runGatherND(getDnnHandle());
    } catch (...) {
        module->reshapeMemory(dataMem, data->getShape().toDimXYZW(), 1);
        module->reshapeMemory(outMem, output->getShape().toDimXYZW(), 1);
        module->reshapeMemory(indicesMem, indices->getShape().toDimXYZW(), 1);
        throw;
    }
    module->reshapeMemory(dataMem, data->getShape().toDimXYZW(), 1);
    module->reshapeMemory(outMem, output->getShape().toDimXYZW(), 1);
    module->reshapeMemory(indicesMem, indices->getShape().toDimXYZW(), 1);
}

}  // namespace nodra::core
