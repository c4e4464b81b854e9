// The fake accelerator module's batch-normalization and inner-product operations,
// computed on the host; the stubs in fake_accelerator_module.cpp count each call and
// raise the faults asked for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Turns a memory into the descriptor kept in the call records. The first field is the absent flag,
// so creations and updates can record an optional memory that was left out without failing on it.
dnn::DnnShapeDescriptor FakeAcceleratorModule::describe(const dnn::DnnMemoryRef& memory,
                                                        const char* what) const {
    // Tested before locking: an empty memory has no shape to read, so it gets the flag 1 and zero
    // dimensions.
    if (memory.expired()) return dnn::DnnShapeDescriptor{1, {0, 0, 0, 0, 0, 0}};
    return dnn::DnnShapeDescriptor{0, lockMemory(memory, what)->shape};
}

bool FakeAcceleratorModule::isBatchNormalizationSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* mean, const dnn::DnnShapeDescriptor* factor,
    const dnn::DnnShapeDescriptor* bias, int32_t rankCode) {
    // Even the optional memories need a descriptor here; that one is missing is said by its absent
    // flag, not by a null pointer. The test has to come before the dereferences below.
    if (!output || !input || !mean || !factor || !bias) {
        throw FakeModuleMisuse("isBatchNormalizationSupported: missing record");
    }
    // Recorded ahead of the decision, so a query that is turned down can still be inspected.
    batchNormalizationQueries.push_back({*output, *input, *mean, *factor, *bias, rankCode});
    // Rank code 0 is declined whatever the options say; other codes are not checked until the run.
    return options_.batchNormalization && rankCode != 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createBatchNormalizationHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef mean,
    dnn::DnnMemoryRef factor, dnn::DnnMemoryRef bias, int32_t rankCode) {
    const char* what = "createBatchNormalizationHandle";
    // Describing first lets the checks below work on absent flags, and the same object then serves
    // as the record.
    BatchNormalizationCall call{describe(output, what), describe(input, what), describe(mean, what),
                                describe(factor, what), describe(bias, what),  rankCode};
    // Input and bias may be empty: without an input the operation works in place on the output,
    // and without a bias nothing is added. A rejected creation leaves no record, since the throw
    // comes before the push.
    if (call.output.absent || call.mean.absent || call.factor.absent) {
        throw FakeModuleMisuse("createBatchNormalizationHandle: a required memory is empty");
    }
    batchNormalizationCreations.push_back(call);
    FakeOperatorCall record;
    // The rank code travels in the mode field, which the run switches on to find the channel axis.
    record.mode = rankCode;
    record.inputAbsent = input.expired();
    return makeOperatorHandle(OperatorKind::BatchNormalization, {output, input, mean, factor, bias},
                              record);
}

bool FakeAcceleratorModule::updateBatchNormalizationHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
    dnn::DnnMemoryRef mean, dnn::DnnMemoryRef factor, dnn::DnnMemoryRef bias) {
    const char* what = "updateBatchNormalizationHandle";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::BatchNormalization, what);
    // The record has 0 for the rank code, because an update is not given one, and its last field
    // says whether the handle was found.
    BatchNormalizationCall call{describe(output, what),
                                describe(input, what),
                                describe(mean, what),
                                describe(factor, what),
                                describe(bias, what),
                                0,
                                h != nullptr};
    // Pushed before the refusal below, so an update on an unknown handle, or one the options turn
    // down, is still recorded.
    batchNormalizationUpdates.push_back(call);
    if (!h || !options_.updateAccepts) return false;
    // The order matches the creation: output, input, mean, factor, bias. The rank code is left
    // alone, so the new memories are read with the old channel axis.
    h->memories = {output, input, mean, factor, bias};
    // Must follow the new input, as an update may switch a handle between in-place and separate
    // operation.
    h->call.inputAbsent = input.expired();
    return true;
}

void FakeAcceleratorModule::runBatchNormalizationOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runBatchNormalization";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::BatchNormalization, what);
    if (!h) throw FakeModuleMisuse("runBatchNormalization: no batch normalization handle");
    const dnn::DnnMemoryRef& output = h->memories[0];
    // With no input the output memory is both source and target. This is safe for the values
    // because they are copied into x before the result is written.
    const dnn::DnnMemoryRef& input = h->memories[1].expired() ? output : h->memories[1];
    const dnn::DimXYZW shape = lockMemory(input, what)->shape;
    const std::vector<float> x = readMemory(input);
    const std::vector<float> mean = readMemory(h->memories[2]);
    const std::vector<float> factor = readMemory(h->memories[3]);
    const std::vector<float> bias =
        h->memories[4].expired() ? std::vector<float>() : readMemory(h->memories[4]);
    // The number of neighbouring elements that share one channel, that is, the product of the
    // extents inside the channel axis. With x=4, y=3 and rank code 4 it is 12.
    size_t inner = 1;
    switch (h->call.mode) {
        case 1:
            // The channel axis is x itself, so each element belongs to the next channel.
            inner = 1;
            break;
        case 2:
            inner = static_cast<size_t>(shape.x);
            break;
        case 4:
            // The first extent is widened before multiplying, so the product is formed in size_t.
            inner = static_cast<size_t>(shape.x) * shape.y;
            break;
        case 8:
            inner = static_cast<size_t>(shape.x) * shape.y * shape.z;
            break;
        default:
            // Also reached for rank code 0, which creation stores without complaint.
            throw FakeModuleMisuse("runBatchNormalization: bad rank code");
    }
    // The channel count comes from the factor list, not from the shape; the checks below tie the
    // other sizes to it.
    const size_t channels = factor.size();
    // The zero tests come first because the remainder would otherwise divide by zero. With 24
    // elements, 3 channels and 4 elements per run, 24 % 12 is 0 and the channels are gone through
    // twice.
    if (channels == 0 || inner == 0 || x.size() % (channels * inner) != 0 ||
        mean.size() != channels || (!bias.empty() && bias.size() != channels) ||
        lockMemory(output, what)->count() != x.size()) {
        throw FakeModuleMisuse("runBatchNormalization: inconsistent memories");
    }
    std::vector<float> y(x.size());
    // Here r counts runs of equal channel and wraps around the channel list. In the example of 24
    // elements it goes from 0 to 5 and the channels are 0, 1, 2, 0, 1, 2.
    for (size_t r = 0; r < x.size() / inner; ++r) {
        const size_t c = r % channels;
        const double b = bias.empty() ? 0.0 : bias[c];
        for (size_t i = 0; i < inner; ++i) {
            const double v = x[r * inner + i];
            // The factor multiplies the centred value as it stands; no root, reciprocal or epsilon
            // is applied to it here. With value 5, mean 3, factor 0.5 and bias 1 the result is 2.
            y[r * inner + i] = static_cast<float>(factor[c] * (v - mean[c]) + b);
        }
    }
    writeMemory(output, y);
}

bool FakeAcceleratorModule::isInnerProductSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                          const dnn::DnnShapeDescriptor* x,
                                                          const dnn::DnnShapeDescriptor* w,
                                                          const dnn::DnnShapeDescriptor* bias,
                                                          int32_t rankCode) {
    // As for batch normalization, a missing bias is expressed by its descriptor, so null is misuse
    // for each of the four.
    if (!output || !x || !w || !bias) {
        throw FakeModuleMisuse("isInnerProductSupported: missing record");
    }
    innerProductQueries.push_back({*output, *x, *w, *bias, rankCode});
    // The rank code plays no part in the answer, unlike the batch-normalization query; it is just
    // kept in the record.
    return options_.innerProduct;
}

dnn::DnnHandleRef FakeAcceleratorModule::createInnerProductHandleOnHost(dnn::DnnMemoryRef output,
                                                                        dnn::DnnMemoryRef x,
                                                                        dnn::DnnMemoryRef w,
                                                                        dnn::DnnMemoryRef bias,
                                                                        int32_t rankCode) {
    const char* what = "createInnerProductHandle";
    InnerProductCall call{describe(output, what), describe(x, what), describe(w, what),
                          describe(bias, what), rankCode};
    // Bias alone is optional. There is no in-place form, so an empty input is refused as well.
    if (call.output.absent || call.x.absent || call.w.absent) {
        throw FakeModuleMisuse("createInnerProductHandle: a required memory is empty");
    }
    innerProductCreations.push_back(call);
    FakeOperatorCall record;
    // Stored for the run, which uses it to decide which axis of the input counts the rows.
    record.mode = rankCode;
    return makeOperatorHandle(OperatorKind::InnerProduct, {output, x, w, bias}, record);
}

bool FakeAcceleratorModule::updateInnerProductHandleOnHost(dnn::DnnHandleRef handle,
                                                           dnn::DnnMemoryRef output,
                                                           dnn::DnnMemoryRef x, dnn::DnnMemoryRef w,
                                                           dnn::DnnMemoryRef bias) {
    const char* what = "updateInnerProductHandle";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InnerProduct, what);
    // Built even when the handle is unknown, so that the attempt is recorded with its shapes; 0
    // stands where a creation has its rank code.
    InnerProductCall call{describe(output, what),
                          describe(x, what),
                          describe(w, what),
                          describe(bias, what),
                          0,
                          h != nullptr};
    innerProductUpdates.push_back(call);
    // The old memories remain bound when the update is refused.
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, x, w, bias};
    return true;
}

void FakeAcceleratorModule::runInnerProductOnHost(dnn::DnnHandleRef handle) {
    const char* what = "runInnerProduct";
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::InnerProduct, what);
    if (!h) throw FakeModuleMisuse("runInnerProduct: no inner product handle");
    const dnn::DimXYZW xShape = lockMemory(h->memories[1], what)->shape;
    const dnn::DimXYZW wShape = lockMemory(h->memories[2], what)->shape;
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> w = readMemory(h->memories[2]);
    const std::vector<float> bias =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    // The input is treated as a matrix of rows, whatever its rank. One axis gives the row count,
    // and the remaining elements are folded into the row length.
    size_t rows = 1;
    switch (h->call.mode) {
        case 1:
            // The whole input is a single row.
            rows = 1;
            break;
        case 2:
            rows = static_cast<size_t>(xShape.y);
            break;
        case 4:
            // Just z counts rows, so y and x together form the row: z=2, y=3, x=4 is read as 2
            // rows of 12.
            rows = static_cast<size_t>(xShape.z);
            break;
        case 8:
            rows = static_cast<size_t>(xShape.w);
            break;
        default:
            throw FakeModuleMisuse("runInnerProduct: bad rank code");
    }
    // The weight has one row per output value: its y extent is the number of outputs and its x
    // extent the row length of the input.
    const size_t outputs = static_cast<size_t>(wShape.y);
    // Guards the division; the zero row count itself is rejected in the next check.
    const size_t inner = rows == 0 ? 0 : x.size() / rows;
    // Multiplying back catches a remainder: 7 elements in 2 rows give 3, and 3 * 2 is not 7. A
    // matching set is 6 elements in 2 rows, a weight of y=4 and x=3 with 12 elements, and an
    // output of 8.
    if (rows == 0 || inner * rows != x.size() || static_cast<size_t>(wShape.x) != inner ||
        w.size() != outputs * inner || (!bias.empty() && bias.size() != outputs) ||
        lockMemory(h->memories[0], what)->count() != rows * outputs) {
        throw FakeModuleMisuse("runInnerProduct: inconsistent memories");
    }
    std::vector<float> y(rows * outputs);
    for (size_t i = 0; i < rows; ++i) {
        for (size_t j = 0; j < outputs; ++j) {
            // The bias is indexed by output, so each row gets the same one. Starting the sum with
            // it keeps the addition in double.
            double sum = bias.empty() ? 0.0 : bias[j];
            for (size_t k = 0; k < inner; ++k) {
                // Both operands are walked along their rows, so the weight is not transposed
                // first. For the row 1, 2, weights 3, 4 and bias 5 the sum is 5 + 3 + 8 = 16.
                sum += static_cast<double>(x[i * inner + k]) * w[j * inner + k];
            }
            y[i * outputs + j] = static_cast<float>(sum);
        }
    }
    writeMemory(h->memories[0], y);
}

}  // namespace nodra::test
