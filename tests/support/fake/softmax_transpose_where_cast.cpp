// The fake accelerator module's softmax, transpose, where and cast operations, computed
// on the host; the stubs in fake_accelerator_module.cpp count each call and raise the
// faults asked for before they get here.
#include "support/cast_reference.h"
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Runs softmax, transpose, where and cast over the float values of the fake's memories. The first
// three share one scheme: creation stores the memories and arguments in a handle, update swaps the
// memories only, and a run looks the handle up by kind, reads its inputs, computes into a host
// vector and writes the output. Cast keeps its own fields in the handle and is recognised by its
// target code instead of a kind. Memories are looked up again at the run, so one destroyed after
// creation is noticed there.
dnn::DnnHandleRef FakeAcceleratorModule::makeOperatorHandle(OperatorKind kind,
                                                            std::vector<dnn::DnnMemoryRef> memories,
                                                            const FakeOperatorCall& call) {
    auto handle = std::make_shared<Handle>();
    handle->kind = kind;
    handle->memories = std::move(memories);
    handle->call = call;
    // The map holds the owning reference. The caller receives a weak one, which would expire on
    // return without this entry.
    handles_[handle.get()] = handle;
    // One slot serves every operator created through this function, so a test must look at it
    // before the next creation.
    lastCreate_ = call;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

// Gives three outcomes: null for an expired or empty reference, a throw for a live handle this
// module does not hold, and null for a live handle of another kind. Updates turn null into a
// refusal, runs turn it into FakeModuleMisuse.
std::shared_ptr<FakeAcceleratorModule::Handle> FakeAcceleratorModule::operatorHandle(
    const dnn::DnnHandleRef& handle, OperatorKind kind, const char* what) const {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked) return nullptr;
    auto found = handles_.find(locked.get());
    if (found == handles_.end()) {
        throw FakeModuleMisuse(std::string(what) + ": a handle of another module");
    }
    return found->second->kind == kind ? found->second : nullptr;
}

bool FakeAcceleratorModule::isSoftmaxSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     const dnn::DnnShapeDescriptor* input,
                                                     int32_t mode, int32_t axisMask, bool legacy) {
    // The descriptors are copied, so the record outlives the caller's pointers. It is written
    // whatever the answer is, and the transpose and where queries overwrite the same slot.
    lastQuery_ = FakeOperatorCall{{*output, *input}, mode, axisMask, legacy, {}, false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createSoftmaxHandleOnHost(dnn::DnnMemoryRef output,
                                                                   dnn::DnnMemoryRef input,
                                                                   int32_t mode, int32_t axisMask,
                                                                   bool legacy) {
    // An empty input is legal here and means that the run works in place on the output memory.
    const bool absent = input.expired();
    return makeOperatorHandle(OperatorKind::Softmax, {output, input},
                              FakeOperatorCall{{}, mode, axisMask, legacy, {}, absent});
}

bool FakeAcceleratorModule::updateSoftmaxHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output,
                                                      dnn::DnnMemoryRef input) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Softmax, "updateSoftmaxHandle");
    // The lookup comes before the option check, so a foreign handle throws even when updates are
    // switched off.
    if (!h || !options_.updateAccepts) return false;
    // Mode, axis mask and legacy flag stay as created; only the memories change.
    h->memories = {output, input};
    return true;
}

// Splits the record into outer * length * inner and normalizes each line of length values, inner
// elements apart. Extents {2, 3, 4, 5} with axis index 1 give 2 * 3 * 20; in legacy form the later
// axes join the line and give 2 * 60 * 1.
void FakeAcceleratorModule::runSoftmaxOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Softmax, "runSoftmax");
    if (!h) throw FakeModuleMisuse("runSoftmax: no softmax handle");
    const dnn::DnnMemoryRef& output = h->memories[0];
    // Without a live input the output memory is also the source.
    const dnn::DnnMemoryRef& input = h->memories[1].expired() ? output : h->memories[1];
    std::vector<float> values = readMemory(input);
    const std::array<int64_t, 4> extents = extentsOf(lockMemory(input, "runSoftmax")->shape);
    const int axis = recordIndex(h->call.axisMask);
    int64_t outer = 1;
    int64_t length = 1;
    int64_t inner = 1;
    for (int i = 0; i < 4; ++i) {
        if (i < axis) {
            outer *= extents[i];
        } else if (i == axis || h->call.legacy) {
            length *= extents[i];
        } else {
            inner *= extents[i];
        }
    }
    for (int64_t o = 0; o < outer; ++o) {
        for (int64_t i = 0; i < inner; ++i) {
            // With outer 2, length 3 and inner 20, o = 1 and i = 7 start at 67, and the line is
            // elements 67, 87 and 107.
            float* base = values.data() + o * length * inner + i;
            // Subtracting the maximum makes the largest exponent 0, so finite inputs cannot
            // overflow exp: {1000, 1000} gives 0.5 and 0.5. The sum is then at least 1, which
            // keeps the division and the logarithm defined.
            double maximum = -std::numeric_limits<double>::infinity();
            for (int64_t a = 0; a < length; ++a) {
                maximum = std::max<double>(maximum, base[a * inner]);
            }
            double sum = 0.0;
            for (int64_t a = 0; a < length; ++a) sum += std::exp(base[a * inner] - maximum);
            // The line is overwritten in place, so the maximum and the sum must be complete before
            // this loop starts.
            for (int64_t a = 0; a < length; ++a) {
                const double shifted = base[a * inner] - maximum;
                // Mode 1 is the logarithm of the softmax, formed without taking the log of the
                // quotient: a shifted value of -1000 stays finite although its exp underflows to
                // 0. Other modes give the plain softmax.
                base[a * inner] = static_cast<float>(h->call.mode == 1 ? shifted - std::log(sum)
                                                                       : std::exp(shifted) / sum);
            }
        }
    }
    writeMemory(output, values);
}

bool FakeAcceleratorModule::isTransposeSupportedOnHost(const dnn::DnnShapeDescriptor* destination,
                                                       const dnn::DnnShapeDescriptor* source,
                                                       const int32_t* masks, int32_t maskCount) {
    lastQuery_ = FakeOperatorCall{{*destination, *source},
                                  0,
                                  0,
                                  false,
                                  std::vector<int32_t>(masks, masks + maskCount),
                                  false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createTransposeHandleOnHost(dnn::DnnMemoryRef destination,
                                                                     dnn::DnnMemoryRef source,
                                                                     const int32_t* masks,
                                                                     int32_t maskCount) {
    // Each mask picks one of the four record axes, so a rank outside 1 to 4 has no meaning.
    if (maskCount < 1 || maskCount > 4) throw FakeModuleMisuse("createTransposeHandle: rank");
    return makeOperatorHandle(
        OperatorKind::Transpose, {destination, source},
        FakeOperatorCall{{}, 0, 0, false, std::vector<int32_t>(masks, masks + maskCount), false});
}

bool FakeAcceleratorModule::updateTransposeHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef destination,
                                                        dnn::DnnMemoryRef source) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Transpose, "updateTransposeHandle");
    // As for softmax, the masks of the creation stay in force for the new memories.
    if (!h || !options_.updateAccepts) return false;
    h->memories = {destination, source};
    return true;
}

// Output axis k walks the source axis named by masks[k]. Source extents {1, 1, 2, 3} have strides
// {6, 6, 3, 1}; masks naming index 3 and then 2 give output extents {3, 2} with source strides {1,
// 3}, so the source is read at 0, 3, 1, 4, 2, 5.
void FakeAcceleratorModule::runTransposeOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Transpose, "runTranspose");
    if (!h) throw FakeModuleMisuse("runTranspose: no transpose handle");
    const std::vector<float> source = readMemory(h->memories[1]);
    const std::array<int64_t, 4> extents =
        extentsOf(lockMemory(h->memories[1], "runTranspose")->shape);
    std::array<int64_t, 4> strides{};
    strides[3] = 1;
    for (int i = 2; i >= 0; --i) strides[i] = strides[i + 1] * extents[i + 1];
    const std::vector<int32_t>& masks = h->call.masks;
    const size_t n = masks.size();
    std::vector<int64_t> outExtents(n);
    std::vector<int64_t> sourceStrides(n);
    for (size_t k = 0; k < n; ++k) {
        outExtents[k] = extents[recordIndex(masks[k])];
        sourceStrides[k] = strides[recordIndex(masks[k])];
    }
    // The output has as many elements as the source, which assumes that the masks name every axis
    // longer than 1, once each.
    std::vector<float> out(source.size());
    std::vector<int64_t> index(n, 0);
    for (size_t position = 0; position < out.size(); ++position) {
        int64_t offset = 0;
        for (size_t k = 0; k < n; ++k) offset += index[k] * sourceStrides[k];
        out[position] = source[static_cast<size_t>(offset)];
        // Counts the index up like an odometer, last output axis fastest: an axis that reaches its
        // extent returns to 0 and carries into the one before it.
        for (size_t k = n; k-- > 0;) {
            if (++index[k] < outExtents[k]) break;
            index[k] = 0;
        }
    }
    // The result is built apart from the source, so both memories may show the same storage.
    writeMemory(h->memories[0], out);
}

bool FakeAcceleratorModule::isWhereSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* condition,
                                                   const dnn::DnnShapeDescriptor* x,
                                                   const dnn::DnnShapeDescriptor* y) {
    lastQuery_ = FakeOperatorCall{{*output, *condition, *x, *y}, 0, 0, false, {}, false};
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createWhereHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef condition,
                                                                 dnn::DnnMemoryRef x,
                                                                 dnn::DnnMemoryRef y) {
    // Where has no arguments beyond its memories, so the last-creation record is reset to
    // defaults.
    return makeOperatorHandle(OperatorKind::Where, {output, condition, x, y}, FakeOperatorCall{});
}

bool FakeAcceleratorModule::updateWhereHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef condition,
                                                    dnn::DnnMemoryRef x, dnn::DnnMemoryRef y) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Where, "updateWhereHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, condition, x, y};
    return true;
}

void FakeAcceleratorModule::runWhereOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = operatorHandle(handle, OperatorKind::Where, "runWhere");
    if (!h) throw FakeModuleMisuse("runWhere: no where handle");
    const std::array<int64_t, 4> outExtents =
        extentsOf(lockMemory(h->memories[0], "runWhere")->shape);
    std::array<std::vector<float>, 3> values;
    std::array<std::array<int64_t, 4>, 3> extents;
    for (size_t i = 0; i < 3; ++i) {
        // Memory 0 is the output, hence the shift by one: slot 0 is the condition, 1 is x and 2 is
        // y.
        values[i] = readMemory(h->memories[i + 1]);
        extents[i] = extentsOf(lockMemory(h->memories[i + 1], "runWhere")->shape);
    }
    // Each input read with broadcasting over the four record axes.
    auto at = [&](size_t input, const std::array<int64_t, 4>& index) {
        int64_t offset = 0;
        for (int axis = 0; axis < 4; ++axis) {
            const int64_t extent = extents[input][axis];
            // Builds the row-major offset axis by axis, an axis of size 1 adding nothing. Extents
            // {1, 3, 1, 5} at index {1, 2, 3, 4} give 0, 2, 2 and then 2 * 5 + 4 = 14. An input
            // extent must be 1 or match the output's.
            offset = offset * extent + (extent == 1 ? 0 : index[axis]);
        }
        return values[input][static_cast<size_t>(offset)];
    };
    std::vector<float> out;
    std::array<int64_t, 4> index{};
    for (index[0] = 0; index[0] < outExtents[0]; ++index[0]) {
        for (index[1] = 0; index[1] < outExtents[1]; ++index[1]) {
            for (index[2] = 0; index[2] < outExtents[2]; ++index[2]) {
                for (index[3] = 0; index[3] < outExtents[3]; ++index[3]) {
                    // The condition arrives as float data, so truth is a threshold: exactly 0.5
                    // selects y.
                    out.push_back(at(0, index) > 0.5f ? at(1, index) : at(2, index));
                }
            }
        }
    }
    writeMemory(h->memories[0], out);
}

bool FakeAcceleratorModule::isCastSupportedOnHost(const dnn::DnnShapeDescriptor*,
                                                  const dnn::DnnShapeDescriptor*,
                                                  int32_t targetType) {
    // Recorded before the answer, so refused targets are listed too.
    castQueries_.push_back(targetType);
    if (!options_.cast) return false;
    return options_.castTargets.empty() || options_.castTargets.count(targetType) > 0;
}

dnn::DnnHandleRef FakeAcceleratorModule::createCastHandleOnHost(dnn::DnnMemoryRef output,
                                                                dnn::DnnMemoryRef input,
                                                                int32_t targetType) {
    // Called only for the check: unlike softmax, a cast needs both memories live at creation.
    lockMemory(output, "createCastHandle");
    lockMemory(input, "createCastHandle");
    auto handle = std::make_shared<Handle>();
    // The target doubles as the mark of a cast handle; update and run treat a negative value as
    // some other handle.
    handle->castTarget = targetType;
    handle->output = std::move(output);
    handle->input = std::move(input);
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateCastHandleOnHost(dnn::DnnHandleRef handle,
                                                   dnn::DnnMemoryRef output,
                                                   dnn::DnnMemoryRef input) {
    // An expired handle is a plain refusal, whereas lockHandle below throws for a live handle of
    // another module.
    if (handle.expired() || !options_.updateCastHandles) return false;
    std::shared_ptr<Handle> h = lockHandle(handle, "updateCastHandle");
    if (h->castTarget < 0) return false;
    h->output = std::move(output);
    h->input = std::move(input);
    return true;
}

void FakeAcceleratorModule::runCastOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = lockHandle(handle, "runCast");
    if (h->castTarget < 0) throw FakeModuleMisuse("runCast: not a cast handle");
    std::shared_ptr<Memory> out = lockMemory(h->output, "runCast output");
    std::vector<float> values = readMemory(h->input);
    // Fits the values to the output: surplus input is dropped and missing elements become 0, which
    // then pass through the conversion as well.
    values.resize(out->count());
    // The module sees float data only: the CPU's conversion of a floating-point source
    // (to float: a copy).
    if (h->castTarget != 1) {
        for (float& v : values) v = cpuCast(h->castTarget, v);
    }
    // On a half-precision memory this store rounds the converted values once more.
    store(*out, 0, values.data(), values.size());
}

}  // namespace nodra::test
