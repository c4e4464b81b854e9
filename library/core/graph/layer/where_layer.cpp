/*
 * Selects between two operands element by element under a bool condition, with broadcasting, on
 * the CPU or through the accelerator module. checkBlobs establishes the counts and matching types
 * that shape and type inference build on. The CPU path splits the output into rows along the last
 * axis, hands chunks of them to parallel tasks, and lets whereRows turn each row number into
 * offsets for every operand. The accelerator path first asks isDnnSupported whether the shapes fit
 * the module's descriptors, then binds the four memories to a handle and runs it.
 */
#include "core/graph/layer/where_layer.h"

#include <algorithm>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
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

namespace {

// Output rows [first, last): the outer coordinates of each row are decoded once,
// then the last axis is walked with each input's pitch (0 where it broadcasts).
void whereRows(float* out, const Shape& outShape, const float* cond, const Shape& condShape,
               const float* x, const Shape& xShape, const float* y, const Shape& yShape,
               uint64_t first, uint64_t last) {
    const int32_t rank = static_cast<int32_t>(outShape.rank());
    const uint64_t length = outShape.dims()[rank - 1];
    // Here a pitch is the step in an operand's data for one step along an output axis. With pitch
    // 0 the same element is read for the whole row, so broadcasting needs no branch in the inner
    // loop.
    const uint64_t pc = condShape.pitch(-1);
    const uint64_t px = xShape.pitch(-1);
    const uint64_t py = yShape.pitch(-1);
    for (uint64_t row = first; row < last; ++row) {
        // start is the row's first element in row-major order. For output {2, 3, 4}, row 4 starts
        // at 16: axis 0 has stride 12 and gives c = 1, axis 1 has stride 4 and gives (16 / 4) % 3
        // = 1, and outOffset is 12 + 4 = 16.
        const uint64_t start = row * length;
        uint64_t outOffset = 0;
        uint64_t condOffset = 0;
        uint64_t xOffset = 0;
        uint64_t yOffset = 0;
        for (int32_t axis = 0; axis + 1 < rank; ++axis) {
            const uint64_t stride = outShape.stride(axis);
            const uint64_t c = (start / stride) % outShape.dims()[axis];
            outOffset += c * stride;
            // The coordinate is the output's, the pitch the operand's own. A condition of shape
            // {3, 1}, extended to {1, 3, 1}, therefore contributes nothing on axis 0 and moves
            // only with axis 1.
            condOffset += c * condShape.pitch(axis);
            xOffset += c * xShape.pitch(axis);
            yOffset += c * yShape.pitch(axis);
        }
        float* o = out + outOffset;
        const float* cr = cond + condOffset;
        const float* xr = x + xOffset;
        const float* yr = y + yOffset;
        uint64_t j = 0;
        // Four elements per step, with the bound tested as j + 4 <= length so that no step runs
        // past the row. The loop after it takes the rest: a row of 10 is two steps and then 2
        // single elements.
        for (; j + 4 <= length; j += 4) {
            o[j] = cr[j * pc] > 0.5f ? xr[j * px] : yr[j * py];
            o[j + 1] = cr[(j + 1) * pc] > 0.5f ? xr[(j + 1) * px] : yr[(j + 1) * py];
            o[j + 2] = cr[(j + 2) * pc] > 0.5f ? xr[(j + 2) * px] : yr[(j + 2) * py];
            o[j + 3] = cr[(j + 3) * pc] > 0.5f ? xr[(j + 3) * px] : yr[(j + 3) * py];
        }
        for (; j < length; ++j) o[j] = cr[j * pc] > 0.5f ? xr[j * px] : yr[j * py];
    }
}

}  // namespace

void WhereLayer::checkBlobs() {
    // Null entries are passed over here; the count check and the X and Y check below deal with
    // missing inputs.
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    // Must precede the per-input checks, whose messages and lookups assume the positions 0 =
    // condition, 1 = X, 2 = Y.
    if (inputs_.size() != 3 || outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 3, " input and ", 1, "output blobs, but ", inputs_.size(),
                          " input and ", outputs_.size(), " output blobs specified."));
    }
    std::shared_ptr<Blob> condition = getBlobAt(inputs_, 0);
    if (condition && condition->getDatatype() != util::kDatatypeBool) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 0, "] datatype. Expected is bool, but actual is ",
                          util::datatypeName(condition->getDatatype()), " ."));
    }
    std::shared_ptr<Blob> x = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> y = getBlobAt(inputs_, 2);
    // X and Y are both required: without them nothing defines the output.
    if (!x || !y) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Where needs its X and Y inputs.");
    }
    // There is no type promotion between X and Y. This equality is what allows
    // inferOutputDatatypes to report X's type for the output.
    if (y->getDatatype() != x->getDatatype()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 2, "] datatype. Expected is ",
                          util::datatypeName(x->getDatatype()), " but actual is ",
                          util::datatypeName(y->getDatatype()), " ."));
    }
}

// All three inputs take part, so the condition can enlarge the result too: condition {2, 1, 1}, X
// {3, 1} and Y {4} give {2, 3, 4}.
OutputShapeInfoList WhereLayer::inferOutputShapes() {
    return {Shape::broadcastAll({lockBlob(inputs_, 0)->getShape(), lockBlob(inputs_, 1)->getShape(),
                                 lockBlob(inputs_, 2)->getShape()})};
}

DatatypeList WhereLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 1)->getDatatype()}; }

uint64_t WhereLayer::rowGrain(uint64_t rowLength) {
    // Guards the division below against a row length of 0.
    if (rowLength == 0) return 1;
    // Divides 65536 by the row length, rounded to nearest: 1000 gives (500 + 65536) / 1000 = 66
    // rows. A row of 200000 gives 165536 / 200000 = 0, which the next line raises to 1 so that a
    // chunk is never empty.
    const uint64_t grain = (rowLength / 2 + 65536) / rowLength;
    return grain == 0 ? 1 : grain;
}

void WhereLayer::computeCpu() {
    std::shared_ptr<Blob> condBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> xBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> yBlob = lockBlob(inputs_, 2);
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> cond =
        condBlob->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> x = xBlob->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::ConstTensor> y = yBlob->getTensorForRead(util::kDatatypeFloat32);
    const std::vector<const core::ConstTensor*> tensors = {out.get(), cond.get(), x.get(),
                                                                y.get()};
    // whereRows works on raw float pointers, so a view of another type would be misread; this
    // stops before any data pointer is taken.
    for (const core::ConstTensor* t : tensors) {
        if (t->getDatatype() != util::kDatatypeFloat32) {
            throw NodraInternalLogicError("Unsupported data type");
        }
    }
    const Shape outShape = out->getShape();
    const uint32_t rank = outShape.rank();
    float* outData = out->getMutableDataAs<float>();
    // A scalar output has no last axis, and dims()[rank - 1] further down would index out of
    // range. Broadcasting yields rank 0 only when all three inputs are scalars, so element 0 of
    // each is the whole operand.
    if (rank == 0) {
        outData[0] = cond->getDataAs<float>()[0] > 0.5f ? x->getDataAs<float>()[0]
                                                        : y->getDataAs<float>()[0];
        return;
    }
    // Each operand gets the output's rank, so that whereRows can use one axis number for all four
    // shapes.
    const Shape condShape = cond->getShape().extendRank(rank);
    const Shape xShape = x->getShape().extendRank(rank);
    const Shape yShape = y->getShape().extendRank(rank);
    const float* condData = cond->getDataAs<float>();
    const float* xData = x->getDataAs<float>();
    const float* yData = y->getDataAs<float>();
    // Product of all extents but the last: {2, 3, 4} has 6 rows of length 4.
    const uint64_t rows = outShape.countTo(-1);
    const uint64_t length = outShape.dims()[rank - 1];
    // A row reads three operands and writes `length` values; small selections
    // stay on the caller.
    tensor_op::parallelForElements(
        kernelContext(), rows, rowGrain(length),
        [&](uint64_t first, uint64_t last) {
            // Tasks receive disjoint row ranges and so write separate parts of the output, while
            // the operands are only read.
            whereRows(outData, outShape, condData, condShape, xData, xShape, yData, yShape, first,
                      last);
        },
        std::max<uint64_t>(length, 1));
}

bool WhereLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> cond = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> x = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> y = lockBlob(inputs_, 2);
    // Inferred from the inputs, so the answer does not depend on the output blob having been
    // shaped already.
    const Shape output = inferOutputShapes().front().shape;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(output);
    const dnn::DnnShapeDescriptor condRec = cond->getSettledDims();
    const dnn::DnnShapeDescriptor xRec = x->getSettledDims();
    const dnn::DnnShapeDescriptor yRec = y->getSettledDims();
    if (!module->isWhereSupported(&outRec, &condRec, &xRec, &yRec)) {
        return false;
    }
    const uint32_t rank = output.rank();
    if (rank <= 4) return true;
    // The record folds every axis outside the last three into w: the inputs must
    // agree with the output there, unless those axes hold a single position.
    if (output.countTo(static_cast<int32_t>(rank - 4)) == 1) return true;
    for (const std::shared_ptr<Blob>& input : {cond, x, y}) {
        const Shape shape = input->getShape().extendRank(rank);
        // The range includes axis rank - 4, the one the others fold into. With output {2, 3, 4, 5,
        // 6} w is 6; an input {1, 3, 4, 5, 6} would fold to 3, which is neither 6 nor 1 and cannot
        // broadcast, so it is refused.
        for (uint32_t axis = 0; axis <= rank - 4; ++axis) {
            if (shape.dims()[axis] != output.dims()[axis]) return false;
        }
    }
    return true;
}

void WhereLayer::computeDnn() {
    std::shared_ptr<Blob> cond = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> x = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> y = lockBlob(inputs_, 2);
    // One operand with accelerator data is enough to continue; the exception is thrown only when
    // none of the three has any.
    if (!cond->hasDnnData() && !x->hasDnnData() && !y->hasDnnData()) {
        throw NodraUnsupportedDnnLayer(
            "Where", "Force execution on cpu due to all input blob is cpu memory.");
    }
    dnn::DnnMemoryRef output = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    dnn::DnnMemoryRef condMemory = cond->getDnnMemoryForRead();
    dnn::DnnMemoryRef xMemory = x->getDnnMemoryForRead();
    dnn::DnnMemoryRef yMemory = y->getDnnMemoryForRead();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // The module is fetched anew here and can be null, so it is tested before the handle calls use
    // it.
    if (!module) throw NodraDnnError("accelerator module is not available.");
    // The update of the existing handle runs first, as an argument; creation sits in a lambda and
    // so happens only if the helper calls it. runWhere must come after this, since it fetches the
    // handle again.
    rebindOrCreateDnnHandle(
        module->updateWhereHandle(getDnnHandle(), output, condMemory, xMemory, yMemory),
        [&] { return module->createWhereHandle(output, condMemory, xMemory, yMemory); }, "Where",
        "Cannot create handle.");
    module->runWhere(getDnnHandle());
}

WhereLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    // The operator takes no attributes of its own, so any name that reaches this callback is an
    // error.
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> WhereLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<WhereLayer>();
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
