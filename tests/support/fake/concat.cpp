// The fake accelerator module's concat operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

bool FakeAcceleratorModule::isConcatSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    uint32_t count,
                                                    const dnn::DnnShapeDescriptor* inputs,
                                                    uint8_t axisCode) {
    // Only dimensions are kept for the output and the inputs. The pointer to the inputs must cover
    // count descriptors.
    ConcatCall call{output->dims, {}, axisCode};
    for (uint32_t i = 0; i < count; ++i) call.inputs.push_back(inputs[i].dims);
    concatQueries.push_back(call);
    return options_.operatorsSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createConcatHandleOnHost(dnn::DnnMemoryRef output,
                                                                  uint32_t count,
                                                                  const dnn::DnnMemoryRef* inputs,
                                                                  uint8_t axisCode) {
    // Built by hand and marked with its own flag, which update and run test to turn away handles
    // of another operation.
    auto handle = std::make_shared<Handle>();
    handle->concat = true;
    handle->concatAxis = axisCode;
    // The output takes index 0 and the inputs follow from 1 in the given order, which is also the
    // order of their blocks in the result.
    handle->memories.push_back(output);
    ConcatCall call{lockMemory(output, "createConcatHandle")->shape, {}, axisCode};
    for (uint32_t i = 0; i < count; ++i) {
        handle->memories.push_back(inputs[i]);
        // Each memory is locked to read its shape, so there are no optional memories as in the
        // operations that use describe.
        call.inputs.push_back(lockMemory(inputs[i], "createConcatHandle")->shape);
    }
    concatCreations.push_back(call);
    // This entry keeps the handle alive and lets later calls find it by address; the returned
    // reference is not an owner.
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updateConcatHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output, uint32_t count,
                                                     const dnn::DnnMemoryRef* inputs) {
    std::shared_ptr<Handle> h = findHandle(handle);
    // Returns before the list is touched, so a refused update leaves the old memories in place.
    if (!h || !h->concat || !options_.updateAccepts) return false;
    // The list is started afresh, so the number of inputs may differ from the creation. The axis
    // stays as created.
    h->memories = {output};
    for (uint32_t i = 0; i < count; ++i) h->memories.push_back(inputs[i]);
    return true;
}

void FakeAcceleratorModule::runConcatOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->concat) throw FakeModuleMisuse("runConcat: no concat handle");
    const dnn::DimXYZW outShape = lockMemory(h->memories[0], "runConcat")->shape;
    const std::array<int64_t, 4> out = extentsOf(outShape);
    const int axis = recordIndex(h->concatAxis);
    // The output is seen as outer steps around the joined axis, each made of inner-sized slices.
    // For extents 1, 2, 5, 3 joined at index 2, outer is 2 and inner is 3.
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= out[i];
    for (int i = axis + 1; i < 4; ++i) inner *= out[i];
    ConcatCall seen{outShape, {}, h->concatAxis};
    std::vector<float> result;
    std::vector<std::vector<float>> values;
    std::vector<int64_t> blocks;
    // Starts at 1 to pass over the output. All inputs are copied before the output is written.
    for (size_t i = 1; i < h->memories.size(); ++i) {
        const dnn::DimXYZW shape = lockMemory(h->memories[i], "runConcat")->shape;
        seen.inputs.push_back(shape);
        values.push_back(readMemory(h->memories[i]));
        // What one input adds per outer step. In the example, inputs of extent 2 and 3 on the axis
        // have blocks of 6 and 9.
        blocks.push_back(extentsOf(shape)[axis] * inner);
    }
    // Takes one block from each input in turn, so the parts lie side by side along the axis. The
    // example gives 2 * (6 + 9) = 30 values, which is 1 * 2 * 5 * 3.
    for (int64_t o = 0; o < outer; ++o) {
        for (size_t i = 0; i < values.size(); ++i) {
            // Checked before the iterators are formed, as they would otherwise run past the end of
            // the input.
            if (static_cast<int64_t>(values[i].size()) < (o + 1) * blocks[i]) {
                throw FakeModuleMisuse("runConcat: input smaller than its blocks");
            }
            result.insert(result.end(), values[i].begin() + o * blocks[i],
                          values[i].begin() + (o + 1) * blocks[i]);
        }
    }
    // Catches inputs whose extents along the axis do not add up to the output's.
    if (static_cast<int64_t>(result.size()) != outShape.count) {
        throw FakeModuleMisuse("runConcat: inputs do not fill the output");
    }
    // A run is recorded once its sizes have been accepted, so a rejected one leaves no entry.
    concatRuns.push_back(seen);
    writeMemory(h->memories[0], result);
}

}  // namespace nodra::test
