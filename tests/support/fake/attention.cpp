// The fake accelerator module's attention operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// Entry codes back to axes: code 1 is the last of n axes, 2 the one before, 4 and 8
// the two before that; anything else is not an axis the fake can read.
std::vector<int32_t> fakeDecodePermutation(const uint8_t* codes, int32_t length) {
    std::vector<int32_t> perm;
    // A null pointer means no permutation, whatever the length, and comes back as an empty list.
    if (!codes) return perm;
    for (int32_t i = 0; i < length; ++i) {
        const int32_t back = codes[i] == 1   ? 1
                             : codes[i] == 2 ? 2
                             : codes[i] == 4 ? 3
                             : codes[i] == 8 ? 4
                                             : 0;
        if (back == 0) throw FakeModuleMisuse("attention: permutation code");
        // Codes count from the last axis, so the result depends on the length: code 1 is axis 3 of
        // four but axis 2 of three.
        perm.push_back(length - back);
    }
    return perm;
}

// A four-axis view of a record: (w, z, y, x).
std::vector<int64_t> fakeFourAxes(const dnn::DimXYZW& d) { return {d.w, d.z, d.y, d.x}; }

}  // namespace

bool FakeAcceleratorModule::isAttentionSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                       const dnn::DnnShapeDescriptor* q,
                                                       const dnn::DnnShapeDescriptor* k,
                                                       const dnn::DnnShapeDescriptor* v,
                                                       const dnn::DnnShapeDescriptor* mask) {
    if (!output || !q || !k || !v || !mask)
        throw FakeModuleMisuse("isAttentionSupported: no record");
    AttentionCall call;
    call.shapes = {*output, *q, *k, *v, *mask};
    // Logged before the answer, so refused queries are recorded too. The permutations stay empty,
    // which marks the plain query in the list it shares with the transposed one.
    attentionQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createAttentionHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k, dnn::DnnMemoryRef v,
    dnn::DnnMemoryRef mask, float scale) {
    // Null permutations decode to empty lists, so the plain form is stored and run exactly as the
    // transposed one with the axes left in place.
    return createTransposeAttentionHandleOnHost(output, q, k, v, mask, scale, nullptr, 0, nullptr,
                                                0, nullptr, 0);
}

bool FakeAcceleratorModule::updateAttentionHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef output,
                                                        dnn::DnnMemoryRef q, dnn::DnnMemoryRef k,
                                                        dnn::DnnMemoryRef v,
                                                        dnn::DnnMemoryRef mask) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Attention, "updateAttentionHandle");
    if (!h || !options_.updateAccepts) return false;
    // The slot order output, q, k, v, mask is fixed, since runAttentionOnHost picks its operands
    // by number. Scale and permutations are not passed here and stay as created.
    h->memories = {output, q, k, v, mask};
    return true;
}

bool FakeAcceleratorModule::isTransposeAttentionSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* q,
    const dnn::DnnShapeDescriptor* k, const dnn::DnnShapeDescriptor* v,
    const dnn::DnnShapeDescriptor* mask, const uint8_t* permQ, int32_t permQLength,
    const uint8_t* permK, int32_t permKLength, const uint8_t* permV, int32_t permVLength) {
    if (!output || !q || !k || !v || !mask) {
        throw FakeModuleMisuse("isTransposeAttentionSupported: no record");
    }
    AttentionCall call;
    call.shapes = {*output, *q, *k, *v, *mask};
    call.permQ = fakeDecodePermutation(permQ, permQLength);
    call.permK = fakeDecodePermutation(permK, permKLength);
    call.permV = fakeDecodePermutation(permV, permVLength);
    attentionQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createTransposeAttentionHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k, dnn::DnnMemoryRef v,
    dnn::DnnMemoryRef mask, float scale, const uint8_t* permQ, int32_t permQLength,
    const uint8_t* permK, int32_t permKLength, const uint8_t* permV, int32_t permVLength) {
    AttentionCall call;
    call.scale = scale;
    // The mask is optional at creation; its absence is noted for the caller to inspect, while the
    // run tests the reference again.
    call.maskAbsent = mask.expired();
    // Decoding comes before the call is logged, so a bad code throws without leaving an entry in
    // attentionCreations.
    call.permQ = fakeDecodePermutation(permQ, permQLength);
    call.permK = fakeDecodePermutation(permK, permKLength);
    call.permV = fakeDecodePermutation(permV, permVLength);
    attentionCreations.push_back(call);
    FakeOperatorCall record;
    // The generic record has no field of its own for the scale here, so epsilon carries it to the
    // run.
    record.epsilon = scale;
    // Each permutation as its length (-1 when absent) and its axes.
    for (const std::vector<int32_t>* perm : {&call.permQ, &call.permK, &call.permV}) {
        // The length prefix lets the run split the flat list again. Axes 0, 2, 1, 3 for q, none
        // for k and 1, 0 for v give 4, 0, 2, 1, 3, -1, 2, 1, 0.
        record.masks.push_back(perm->empty() ? -1 : static_cast<int32_t>(perm->size()));
        record.masks.insert(record.masks.end(), perm->begin(), perm->end());
    }
    return makeOperatorHandle(OperatorKind::Attention, {output, q, k, v, mask}, record);
}

bool FakeAcceleratorModule::updateTransposeAttentionHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef q, dnn::DnnMemoryRef k,
    dnn::DnnMemoryRef v, dnn::DnnMemoryRef mask) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Attention, "updateTransposeAttentionHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, q, k, v, mask};
    return true;
}

// Computes softmax(scale * q k + mask) v for each output row in double precision. Operands are
// viewed through permuted strides, so no data is moved for a transpose.
void FakeAcceleratorModule::runAttentionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Attention, "runAttention");
    if (!h) throw FakeModuleMisuse("runAttention: no attention handle");
    // The operands as four-axis tensors, permuted as the creation said.
    struct Operand {
        std::vector<int64_t> dims, strides;
        std::vector<float> data;
        double at(const std::vector<int64_t>& index) const {
            int64_t offset = 0;
            // Size-1 axes always read index 0, which lets an operand or mask broadcast over the
            // output's two leading axes, and a mask over the rows and columns as well.
            for (size_t a = 0; a < 4; ++a) offset += (dims[a] == 1 ? 0 : index[a]) * strides[a];
            return data[static_cast<size_t>(offset)];
        }
    };
    // Shared by the operand calls below: each permuted one consumes its own part of the list, so
    // they must run in the order q, k, v used at creation.
    size_t cursor = 0;
    const std::vector<int32_t>& codes = h->call.masks;
    auto operand = [&](size_t slot, bool permuted) {
        Operand o;
        const dnn::DimXYZW shape = lockMemory(h->memories[slot], "runAttention")->shape;
        const std::vector<int64_t> stored = fakeFourAxes(shape);
        // Strides of the stored layout, last axis fastest: dimensions 2, 3, 4, 5 give 60, 20, 5,
        // 1.
        const std::vector<int64_t> dense{stored[1] * stored[2] * stored[3], stored[2] * stored[3],
                                         stored[3], 1};
        std::vector<int64_t> order{0, 1, 2, 3};
        if (permuted) {
            const int32_t n = codes.at(cursor++);
            if (n > 0) {
                // A permutation of n <= 4 axes works on the last n of the four.
                for (int32_t i = 0; i < n; ++i) order[4 - n + i] = 4 - n + codes.at(cursor++);
            }
        }
        for (int64_t a : order) {
            // Size and stride move together, so at() can take an index in permuted order and still
            // find the stored element.
            o.dims.push_back(stored[static_cast<size_t>(a)]);
            o.strides.push_back(dense[static_cast<size_t>(a)]);
        }
        o.data = readMemory(h->memories[slot]);
        return o;
    };
    // Declarators in one declaration are evaluated left to right, which keeps the cursor in step.
    const Operand q = operand(1, true), k = operand(2, true), v = operand(3, true);
    const bool hasMask = !h->memories[4].expired();
    const Operand mask = hasMask ? operand(4, false) : Operand{};
    const dnn::DimXYZW outShape = lockMemory(h->memories[0], "runAttention")->shape;
    const std::vector<int64_t> out = fakeFourAxes(outShape);
    // After permutation k is expected as (d, lk), already transposed for the product, with q as
    // (lq, d) and v as (lk, dv).
    const int64_t lq = q.dims[2], d = q.dims[3], lk = k.dims[3], dv = v.dims[3];
    if (k.dims[2] != d || v.dims[2] != lk || out[2] != lq || out[3] != dv) {
        throw FakeModuleMisuse("runAttention: operands do not fit");
    }
    const double scale = h->call.epsilon;
    std::vector<float> y(static_cast<size_t>(out[0] * out[1] * lq * dv));
    std::vector<double> p(static_cast<size_t>(lk));
    for (int64_t b = 0; b < out[0]; ++b) {
        for (int64_t hd = 0; hd < out[1]; ++hd) {
            for (int64_t i = 0; i < lq; ++i) {
                double m = -INFINITY;
                for (int64_t j = 0; j < lk; ++j) {
                    double s = 0.0;
                    for (int64_t x = 0; x < d; ++x) s += q.at({b, hd, i, x}) * k.at({b, hd, x, j});
                    // The mask is added after scaling, so it is not scaled itself; an entry of
                    // minus infinity gives that position zero weight as long as another score in
                    // the row is finite.
                    p[j] = scale * s + (hasMask ? mask.at({b, hd, i, j}) : 0.0);
                    m = std::max(m, p[j]);
                }
                double sum = 0.0;
                // Subtracting the row's maximum makes the largest exponent 0, so finite scores
                // cannot overflow: 1000 and 1000 become 1 and 1, and each weight is 1/2. The
                // assignment leaves the unnormalised weights in p for the loop below.
                for (double& w : p) sum += (w = std::exp(w - m));
                for (int64_t c = 0; c < dv; ++c) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < lk; ++j) acc += p[j] / sum * v.at({b, hd, j, c});
                    y[static_cast<size_t>(((b * out[1] + hd) * lq + i) * dv + c)] =
                        static_cast<float>(acc);
                }
            }
        }
    }
    // Written once at the end, after the operands were read into their own buffers.
    writeMemory(h->memories[0], y);
}

}  // namespace nodra::test
