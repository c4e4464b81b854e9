#include "core/graph/layer/scatter_layers.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/scatter.h"
#include "dnn/dnn_accelerator_module.h"
#include "runtime/nodra_instance.h"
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

// The "reduction" attribute of the scatter builders: refused below opset 16;
// none, add and mul from there (min and max are not served).
int32_t scatterReductionCode(IPTree& attribute, const std::string& name, int32_t opset) {
    const std::string value = attribute.getString("s", "");
    if (opset < 16) {
        throw NodraLayerInitializeFailed(util::concatMessage(
            "Unsupported attribute(", name, ") value [ ", value, " ], opset=", opset));
    }
    if (value == "none") return tensor_op::kScatterNone;
    if (value == "add") return tensor_op::kScatterAdd;
    if (value == "mul") return tensor_op::kScatterMul;
    throw NodraLayerInitializeFailed(util::concatMessage("Unexpected attribute(", name,
                                                         ") value [ ", value, " ], opset=", opset));
}

// Index values of a scatter's indices input, exactly as given; the position of the
// first one outside [-d, d - 1] of its axis, or -1 when all lie inside. extentOf(e)
// gives the axis extent for flat index position e.
template <typename ExtentOf>
int64_t firstScatterIndexOutOfRange(const std::vector<int64_t>& values, const ExtentOf& extentOf) {
    for (size_t e = 0; e < values.size(); ++e) {
        if (dm::resolveIndex(values[e], extentOf(e)) < 0) return static_cast<int64_t>(e);
    }
    return -1;
}

}  // namespace

// ---- ScatterElements

bool ScatterElementsLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "Scatter" || opType == "ScatterElements";
}

ScatterElementsLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else if (name == "reduction") {
            reduction = scatterReductionCode(attribute, name, opset);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ScatterElementsLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ScatterElementsLayer>(axis, reduction);
    initLayer(*layer, instance);
    return layer;
}

ScatterElementsLayer::ScatterElementsLayer(int32_t axis, int32_t reduction)
    : axis_(axis), reduction_(reduction) {}

ScatterElementsLayer::~ScatterElementsLayer() = default;

void ScatterElementsLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void ScatterElementsLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 3 || outputs_.size() != 1) {
        fail(util::concatMessage("Expected ", 3, " input and ", 1, "output blobs, but ",
                                 inputs_.size(), " input and ", outputs_.size(),
                                 " output blobs specified."));
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    const int32_t indexType = indices->getDatatype();
    if (indexType != util::kDatatypeInt32 && indexType != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1,
                                 "] datatype. Expected is int32|int64, but actual is ",
                                 util::datatypeName(indexType), " ."));
    }
    if (updates->getDatatype() != data->getDatatype()) {
        fail(util::concatMessage("Unexpected input[", 2, "] datatype. Expected is ",
                                 util::datatypeName(data->getDatatype()), " but actual is ",
                                 util::datatypeName(updates->getDatatype()), " ."));
    }
    if (indices->getShape().rank() != data->getShape().rank()) {
        fail("Mismatch dimension of input[0] and input[1].");
    }
    if (updates->getShape().rank() != indices->getShape().rank()) {
        fail("Mismatch shape of input[1] and input[2]");
    }
}

OutputShapeInfoList ScatterElementsLayer::inferOutputShapes() {
    const Shape& data = lockBlob(inputs_, 0)->getShape();
    const Shape& indices = lockBlob(inputs_, 1)->getShape();
    const Shape& updates = lockBlob(inputs_, 2)->getShape();
    const int64_t r = data.rank();
    if (axis_ < -r || axis_ > r - 1) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", -r, "..", r - 1, ")."));
    }
    // Extents, not only ranks: updates match the indices, and the indices stay
    // within the data on every axis but the scatter axis.
    if (!indices.isEmpty() && !updates.isEmpty()) {
        if (updates != indices) {
            fail(util::concatMessage("Shape mismatch between input[1].shape=", indices,
                                     " and input[2].shape=", updates, " ."));
        }
        const auto a = static_cast<uint32_t>(axis_ < 0 ? axis_ + r : axis_);
        for (uint32_t k = 0; k < data.rank(); ++k) {
            if (k != a && indices.dims()[k] > data.dims()[k]) {
                fail(util::concatMessage("input[1] dimension ", k, " (", indices.dims()[k],
                                         ") exceeds that of input[0] (", data.dims()[k], ")."));
            }
        }
    }
    return {OutputShapeInfo(data)};
}

DatatypeList ScatterElementsLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

bool ScatterElementsLayer::skipCompute() {
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (data->getShape().isEmpty()) {
        output->clearShape(inferOutputShapes().front().shape);
        return true;
    }
    if (lockBlob(inputs_, 1)->getShape().isEmpty() || lockBlob(inputs_, 2)->getShape().isEmpty()) {
        output->shareReadonly(*data);
        return true;
    }
    return false;
}

uint32_t ScatterElementsLayer::axisIndex() const {
    const int64_t r = lockBlob(inputs_, 0)->getShape().rank();
    return static_cast<uint32_t>(axis_ < 0 ? axis_ + r : axis_);
}

void ScatterElementsLayer::checkIndexValues() {
    const uint32_t a = axisIndex();
    const int64_t extent = lockBlob(inputs_, 0)->getShape().dims()[a];
    const int64_t bad = firstScatterIndexOutOfRange(readAsInt64s(*lockBlob(inputs_, 1)),
                                                    [extent](size_t) { return extent; });
    if (bad >= 0) {
        fail(util::concatMessage("indices[", bad, "] is out of range [", -extent, ", ", extent,
                                 ") of axis ", a, "."));
    }
}

void ScatterElementsLayer::computeCpu() {
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    const uint32_t a = axisIndex();
    // Every index is checked before the output is touched.
    checkIndexValues();
    auto indexTensor = indices->getTensorForRead(util::kDatatypeFloat32);
    auto dataTensor = data->getTensorForRead(util::kDatatypeFloat32);
    auto updateTensor = updates->getTensorForRead(util::kDatatypeFloat32);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    tensor_op::scatterElements(*out, *dataTensor, *indexTensor, *updateTensor, reduction_,
                               static_cast<int32_t>(a));
}

bool ScatterElementsLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    if (!instance || instance->isAcceleratorFp16()) return false;
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    const int64_t r = data->getShape().rank();
    if (r > 4) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor dataRec = data->getSettledDims();
    const dnn::DnnShapeDescriptor updatesRec = updates->getSettledDims();
    const dnn::DnnShapeDescriptor indicesRec = indices->getSettledDims();
    return module->isScatterElementsSupported(&outRec, &dataRec, &updatesRec, &indicesRec,
                                              reduction_,
                                              dm::axisBit(static_cast<int64_t>(axisIndex()) - r));
}

void ScatterElementsLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    // The module trusts the indices: check them on the host first.
    checkIndexValues();
    dnn::DnnMemoryRef indicesMem = indices->getDnnMemoryForRead();
    dnn::DnnMemoryRef updatesMem = updates->getDnnMemoryForRead();
    dnn::DnnMemoryRef dataMem = data->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    if (!module->updateScatterElementsHandle(getDnnHandle(), outMem, dataMem, updatesMem,
                                             indicesMem)) {
        const int64_t r = data->getShape().rank();
        dnn::DnnHandleRef handle =
            module->createScatterElementsHandle(outMem, dataMem, updatesMem, indicesMem, reduction_,
                                                dm::axisBit(static_cast<int64_t>(axisIndex()) - r));
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create scatter handle.");
        }
        setDnnHandle(handle);
    }
    module->runScatterElements(getDnnHandle());
}

// ---- ScatterND

ScatterNDLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name != "reduction") failUnknownAttribute(name);
        reduction = scatterReductionCode(attribute, name, opset);
    });
}

std::shared_ptr<LayerBase> ScatterNDLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ScatterNDLayer>(reduction);
    initLayer(*layer, instance);
    return layer;
}

ScatterNDLayer::ScatterNDLayer(int32_t reduction) : reduction_(reduction) {}

ScatterNDLayer::~ScatterNDLayer() = default;

void ScatterNDLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void ScatterNDLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                 " blobs specified."));
    }
    if (inputs_.size() != 3) {
        fail(util::concatMessage("Expected ", 3, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    if (indices->getDatatype() != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                                 util::datatypeName(util::kDatatypeInt64), " but actual is ",
                                 util::datatypeName(indices->getDatatype()), " ."));
    }
    if (updates->getDatatype() != data->getDatatype()) {
        fail(util::concatMessage("Unexpected input[", 2, "] datatype. Expected is ",
                                 util::datatypeName(data->getDatatype()), " but actual is ",
                                 util::datatypeName(updates->getDatatype()), " ."));
    }
    const Shape& d = data->getShape();
    const Shape& i = indices->getShape();
    const Shape& u = updates->getShape();
    if (d.rank() == 0) fail("Dimension of input[0] must be > 0.");
    if (i.rank() == 0) fail("Dimension of input[1] must be > 0.");
    const int64_t k = i.dims().back();
    if (k > static_cast<int64_t>(d.rank())) {
        fail(util::concatMessage("Last dimension of input[1] (", k,
                                 ") exceeds the rank of input[0] (", d.rank(), ")."));
    }
    if (static_cast<int64_t>(u.rank()) != static_cast<int64_t>(i.rank()) + d.rank() - k - 1) {
        fail("Mismatch shape of input[1] and input[2].");
    }
    if (i.isEmpty() || u.isEmpty()) return;
    // Extents: updates = indices without the last axis, then data from axis k.
    for (uint32_t a = 0; a + 1 < i.rank(); ++a) {
        if (u.dims()[a] != i.dims()[a]) fail("Mismatch shape of input[1] and input[2].");
    }
    for (int64_t a = k; a < static_cast<int64_t>(d.rank()); ++a) {
        if (u.dims()[i.rank() - 1 + (a - k)] != d.dims()[a]) {
            fail("Mismatch shape of input[0] and input[2].");
        }
    }
}

OutputShapeInfoList ScatterNDLayer::inferOutputShapes() {
    return {OutputShapeInfo(lockBlob(inputs_, 0)->getShape())};
}

DatatypeList ScatterNDLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

bool ScatterNDLayer::skipCompute() {
    const Shape& data = lockBlob(inputs_, 0)->getShape();
    if (!data.isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(data);
    return true;
}

void ScatterNDLayer::checkIndexValues() {
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    const Shape& indexShape = indices->getShape();
    if (indexShape.isEmpty() || lockBlob(inputs_, 2)->getShape().isEmpty()) return;
    const uint32_t k = indexShape.dims().back();
    const std::vector<uint32_t>& dims = lockBlob(inputs_, 0)->getShape().dims();
    const int64_t bad = firstScatterIndexOutOfRange(
        readAsInt64s(*indices), [k, &dims](size_t e) { return int64_t{dims[e % k]}; });
    if (bad >= 0) {
        fail(util::concatMessage("indices[", bad, "] is out of range [", -int64_t{dims[bad % k]},
                                 ", ", dims[bad % k], ") of axis ", bad % k, "."));
    }
}

void ScatterNDLayer::computeCpu() {
    checkIndexValues();
    auto indexTensor = lockBlob(inputs_, 1)->getTensorForRead(util::kDatatypeFloat32);
    auto dataTensor = lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    auto updateTensor = lockBlob(inputs_, 2)->getTensorForRead(util::kDatatypeFloat32);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    tensor_op::scatterND(*out, *dataTensor, *indexTensor, *updateTensor, reduction_);
}

namespace {

// k, tuple count and slice size of a ScatterND on the accelerator (whose records
// hold at most four axes, so every figure fits 32 bits).
struct ScatterNDSizes {
    int32_t k = 0;
    int32_t tuples = 0;
    int32_t slice = 0;
};

ScatterNDSizes scatterNDSizesOf(const Shape& indices, const Shape& output) {
    ScatterNDSizes s;
    s.k = static_cast<int32_t>(indices.dims().back());
    s.tuples = s.k == 0 ? 0 : static_cast<int32_t>(indices.elementCount() / s.k);
    s.slice = static_cast<int32_t>(output.countFrom(s.k));
    return s;
}

}  // namespace

bool ScatterNDLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    if (!instance) return false;
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    // A half-precision module holds integer data inexactly; it refuses indexed extents
    // its half index values cannot name itself.
    const int32_t type = data->getDatatype();
    if (instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64))
        return false;
    const Shape output = inferOutputShapes().front().shape;
    if (output.rank() > 4) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor dataRec = data->getSettledDims();
    const dnn::DnnShapeDescriptor updatesRec = updates->getSettledDims();
    const dnn::DnnShapeDescriptor indicesRec = indices->getSettledDims();
    const ScatterNDSizes s = scatterNDSizesOf(indices->getShape(), output);
    return module->isScatterNDSupported(&outRec, &dataRec, &updatesRec, &indicesRec, reduction_,
                                        s.k, s.tuples, s.slice);
}

void ScatterNDLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> indices = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> updates = lockBlob(inputs_, 2);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (indices->getShape().isEmpty() || updates->getShape().isEmpty()) {
        module->transferMemory(output->getDnnMemoryForWrite(), data->getDnnMemoryForRead(), 0);
        return;
    }
    // The module trusts the indices: check them on the host first.
    checkIndexValues();
    dnn::DnnMemoryRef indicesMem = indices->getDnnMemoryForRead();
    dnn::DnnMemoryRef updatesMem = updates->getDnnMemoryForRead();
    dnn::DnnMemoryRef dataMem = data->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = output->getDnnMemoryForWrite();
    if (!module->updateScatterNDHandle(getDnnHandle(), outMem, dataMem, updatesMem, indicesMem)) {
        const ScatterNDSizes s = scatterNDSizesOf(indices->getShape(), output->getShape());
        dnn::DnnHandleRef handle = module->createScatterNDHandle(
            outMem, dataMem, updatesMem, indicesMem, reduction_, s.k, s.tuples, s.slice);
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create scatter handle.");
        }
        setDnnHandle(handle);
    }
    module->runScatterND(getDnnHandle());
}

}  // namespace nodra::core
