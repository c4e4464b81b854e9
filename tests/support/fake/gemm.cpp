// The fake accelerator module's Gemm (and reshapeMemory, which it records) operations,
// computed on the host; the stubs in fake_accelerator_module.cpp count each call and
// raise the faults asked for before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Computes alpha * A * B + beta * C on the host for batches of matrices, and lets a memory take a
// new shape without moving its data. A handle keeps the operands, factors and transpose flags from
// creation; an update replaces only the operands, and a run reads shapes and values afresh.
// Reshapes, queries, creations, updates and runs add to one event list, so a test can check their
// order across calls.
void FakeAcceleratorModule::reshapeMemory(dnn::DnnMemoryRef memory, dnn::DimXYZW shape, bool flag) {
    enter(FakeOp::reshapeMemory);
    std::shared_ptr<Memory> m = lockMemory(memory, "reshapeMemory");
    // Widening the first factor makes the whole product 64-bit: 65536 * 65536 would not fit in 32
    // bits.
    const int64_t count = int64_t{shape.x} * shape.y * shape.z * shape.w;
    // Both the product of the extents and the shape's own count field must match the memory. A
    // refused reshape throws before anything is logged or changed.
    if (count != m->shape.count || shape.count != m->shape.count) {
        throw NodraInternalLogicError("Fake. Memory size mismatch.");
    }
    gemmEvents.emplace_back("reshape", shape);
    memoryReshapes_.push_back({shape, flag});
    // Only the description changes. The elements stay where they are and are read in the new
    // layout from now on.
    m->shape = shape;
}

bool FakeAcceleratorModule::isGemmSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                  const dnn::DnnShapeDescriptor* a,
                                                  const dnn::DnnShapeDescriptor* b,
                                                  const dnn::DnnShapeDescriptor* c, float alpha,
                                                  float beta, bool transA, bool transB) {
    // The query needs a descriptor for C too, although a handle can be created without a C memory.
    if (!output || !a || !b || !c) throw FakeModuleMisuse("isGemmSupported: missing record");
    gemmEvents.emplace_back("supported", dnn::DimXYZW{});
    gemmQueries.push_back(GemmQuery{*output, *a, *b, *c, alpha, beta, transA, transB});
    return options_.gemm;
}

dnn::DnnHandleRef FakeAcceleratorModule::createGemmHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef a, dnn::DnnMemoryRef b, dnn::DnnMemoryRef c,
    float alpha, float beta, bool transA, bool transB) {
    gemmEvents.emplace_back("create", dnn::DimXYZW{});
    auto handle = std::make_shared<Handle>();
    handle->gemm = true;
    handle->alpha = alpha;
    handle->beta = beta;
    handle->transA = transA;
    handle->transB = transB;
    lockMemory(output, "createGemmHandle");
    lockMemory(a, "createGemmHandle");
    lockMemory(b, "createGemmHandle");
    // C is optional: an empty or expired reference means there is no such term.
    if (!c.expired()) lockMemory(c, "createGemmHandle");
    handle->output = output;
    handle->input = a;
    handle->b = b;
    handle->c = c;
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateGemmHandleOnHost(dnn::DnnHandleRef handle,
                                                   dnn::DnnMemoryRef output, dnn::DnnMemoryRef a,
                                                   dnn::DnnMemoryRef b, dnn::DnnMemoryRef c) {
    gemmEvents.emplace_back("update", dnn::DimXYZW{});
    std::shared_ptr<Handle> h = findHandle(handle);
    // The update event is already logged at this point, so a refused update still shows in the
    // list while the handle keeps its operands.
    if (!h || !h->gemm || !options_.updateGemmHandles) return false;
    // The memories are looked up before the first assignment, so if a lookup throws, the handle
    // still holds its old, consistent set.
    lockMemory(output, "updateGemmHandle");
    lockMemory(a, "updateGemmHandle");
    lockMemory(b, "updateGemmHandle");
    if (!c.expired()) lockMemory(c, "updateGemmHandle");
    h->output = output;
    h->input = a;
    h->b = b;
    h->c = c;
    return true;
}

void FakeAcceleratorModule::runGemmOnHost(dnn::DnnHandleRef handle) {
    gemmEvents.emplace_back("run", dnn::DimXYZW{});
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->gemm) throw FakeModuleMisuse("runGemm: not a Gemm handle");
    std::shared_ptr<Memory> y = lockMemory(h->output, "runGemm");
    std::shared_ptr<Memory> a = lockMemory(h->input, "runGemm");
    std::shared_ptr<Memory> b = lockMemory(h->b, "runGemm");
    std::shared_ptr<Memory> c = h->c.expired() ? nullptr : lockMemory(h->c, "runGemm");
    // Logged before the shape check, so a run rejected below is still recorded. Without C, a
    // default shape stands in its place.
    gemmRuns.push_back(GemmRun{y->shape, a->shape, b->shape, c ? c->shape : dnn::DimXYZW{},
                               h->alpha, h->beta, h->transA, h->transB});
    const dnn::DimXYZW& o = y->shape;
    const int32_t M = o.y, N = o.x;
    // K is the extent summed over. A with y = 2, x = 3 gives M = 2 and K = 3, so an untransposed B
    // must have y = 3; a transposed A of y = 3, x = 2 gives the same M and K.
    const int32_t K = h->transA ? a->shape.y : a->shape.x;
    if ((h->transA ? a->shape.x : a->shape.y) != M || (h->transB ? b->shape.y : b->shape.x) != N ||
        (h->transB ? b->shape.x : b->shape.y) != K) {
        throw FakeModuleMisuse("runGemm: the records do not make a product");
    }
    const std::vector<float> av = readMemory(h->input), bv = readMemory(h->b);
    const std::vector<float> cv = c ? readMemory(h->c) : std::vector<float>();
    std::vector<float> out(y->count());
    // An extent of 1 maps each index to 0, which repeats that slice. It serves the batch axes of
    // all operands and the rows and columns of C.
    const auto at = [](int32_t index, int32_t size) { return size == 1 ? 0 : index; };
    for (int32_t w = 0; w < o.w; ++w) {
        for (int32_t z = 0; z < o.z; ++z) {
            // Start of the matrix for batch (w, z) in record r. With r.w = 1, r.z = 3 and 2 by 3
            // matrices, z = 2 starts at element 12.
            const auto base = [&](const dnn::DimXYZW& r) {
                return (static_cast<size_t>(at(w, r.w)) * r.z + at(z, r.z)) * r.y * r.x;
            };
            for (int32_t i = 0; i < M; ++i) {
                for (int32_t j = 0; j < N; ++j) {
                    double sum = 0.0;
                    for (int32_t k = 0; k < K; ++k) {
                        // A transposed A is stored as K rows of M, so row and column swap roles:
                        // with M = 2, k = 2 and i = 1, the element is 2 * 2 + 1 = 5.
                        const size_t ai = h->transA ? static_cast<size_t>(k) * M + i
                                                    : static_cast<size_t>(i) * K + k;
                        const size_t bi = h->transB ? static_cast<size_t>(j) * K + k
                                                    : static_cast<size_t>(k) * N + j;
                        // Summing in double and narrowing once at the end keeps rounding from
                        // building up over K terms. The at calls throw on an index past the end.
                        sum += static_cast<double>(av.at(base(a->shape) + ai)) *
                               bv.at(base(b->shape) + bi);
                    }
                    double value = h->alpha * sum;
                    if (c) {
                        const dnn::DimXYZW& r = c->shape;
                        // A C of one row with x = 4 is added to each output row: for i = 1, j = 3
                        // the offset is 0 * 4 + 3 = 3.
                        value += h->beta * cv.at(base(r) + static_cast<size_t>(at(i, r.y)) * r.x +
                                                 at(j, r.x));
                    }
                    out[(static_cast<size_t>(w) * o.z + z) * M * N + static_cast<size_t>(i) * N +
                        j] = static_cast<float>(value);
                }
            }
        }
    }
    // The operands were copied before the loops, so storing into a memory that is also an operand
    // does not affect the product.
    store(*y, 0, out.data(), out.size());
}

// Answers from the options alone and leaves no event.
bool FakeAcceleratorModule::isMatMulFlattenSupportedOnHost() { return options_.matMulFlatten; }

}  // namespace nodra::test
