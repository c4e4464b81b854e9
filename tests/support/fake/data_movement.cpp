// The fake accelerator module's data-movement (Gather, GatherElements, GatherND,
// ScatterND, ScatterElements, Slice, Split, Pad) operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// The four extents w, z, y, x of a record.
std::vector<int64_t> extents(const dnn::DimXYZW& s) { return {s.w, s.z, s.y, s.x}; }

// The position of an axis bit in w, z, y, x order; FakeModuleMisuse for no bit.
size_t axisPosition(int32_t axis, const char* what) {
    // The axis is a single bit counted from the innermost extent, while extents() lists the
    // outermost first, so the order reverses: bit 1 is x at position 3, bit 8 is w at position 0.
    // A mask with two bits set, such as 3, ends in the default case like 0 does.
    switch (axis) {
        case 1:
            return 3;
        case 2:
            return 2;
        case 4:
            return 1;
        case 8:
            return 0;
        default:
            throw FakeModuleMisuse(std::string(what) + ": no axis bit");
    }
}

// Multiplies the half-open range [begin, end). An empty range gives 1, which is what lets the
// callers use an axis at either end of the shape: with p = 3, productOf(D, 4, 4) is an inner size
// of 1.
int64_t productOf(const std::vector<int64_t>& v, size_t begin, size_t end) {
    int64_t p = 1;
    for (size_t i = begin; i < end; ++i) p *= v[i];
    return p;
}

// An index value of the device as a position along an extent; misuse outside it.
int64_t devicePosition(float value, int64_t extent, const char* what) {
    // The cast drops the fraction towards zero, so 1.9 reads as 1 and -0.5 as 0.
    auto v = static_cast<int64_t>(value);
    // A negative index counts from the end, and the extent is added once: with extent 5, -1
    // becomes 4, while -6 becomes -1 and is refused below.
    if (v < 0) v += extent;
    if (v < 0 || v >= extent) throw FakeModuleMisuse(std::string(what) + ": index out of range");
    return v;
}

}  // namespace

// Records the query before answering, so a refused query is in the list too. The answer comes from
// the options alone; the callers that take an axis add their own test for 0.
bool FakeAcceleratorModule::dataMovementQuery(FakeDataMovementCall call) {
    dataMovementQueries_.push_back(std::move(call));
    return options_.dataMovementSupported;
}

// Builds a handle from the call's parameters and the memories. Shapes passed in the call are
// discarded and read from the memories instead, in the order of the memories, so the recorded
// creation describes what was really bound.
dnn::DnnHandleRef FakeAcceleratorModule::dataMovementCreate(
    FakeDataMovementCall call, std::vector<dnn::DnnMemoryRef> memories) {
    call.shapes.clear();
    for (const dnn::DnnMemoryRef& memory : memories) {
        call.shapes.push_back(lockMemory(memory, "create handle")->shape);
    }
    auto handle = std::make_shared<Handle>();
    // The handle gets its own copy of the call here, before the original is moved into the
    // creation record below. Swapping the two would leave the handle with a moved-from call.
    handle->move = std::make_shared<FakeDataMovementCall>(call);
    handle->memories = std::move(memories);
    // This entry holds an owning pointer to the handle under its raw address. The reference given
    // back can expire, which the run tests for first.
    handles_[handle.get()] = handle;
    dataMovementCreations_.push_back(std::move(call));
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

// Rebinds a handle to new memories and leaves its parameters as created. A handle of another kind,
// a different number of memories or an option that turns updates off gives false, with the handle
// unchanged.
bool FakeAcceleratorModule::dataMovementUpdate(const char* kind, const dnn::DnnHandleRef& handle,
                                               std::vector<dnn::DnnMemoryRef> memories) {
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->move || h->move->kind != kind || !options_.dataMovementUpdates) return false;
    if (memories.size() != h->memories.size()) return false;
    // Locks every new memory before the old list is replaced, so an exception here leaves the
    // handle bound as it was. The shapes recorded in the handle are not refreshed; the run takes
    // its shapes from the memories.
    for (const dnn::DnnMemoryRef& memory : memories) lockMemory(memory, "update handle");
    h->memories = std::move(memories);
    return true;
}

// Loads every bound memory into a float vector, computes the operation on those vectors and stores
// the result at the end. Since the stores come after the checks, a misuse found on the way leaves
// the output memory as it was. Memory 0 is the output, except for Split, whose outputs come first
// and whose input is last.
void FakeAcceleratorModule::dataMovementRun(const char* kind, const dnn::DnnHandleRef& handle) {
    // An expired handle raises a different exception from a live handle of the wrong kind, so a
    // test can tell the two apart.
    if (handle.expired()) throw NodraInternalLogicError("Handle is already destroyed.");
    std::shared_ptr<Handle> h = findHandle(handle);
    if (!h || !h->move || h->move->kind != kind) {
        throw FakeModuleMisuse(std::string("run") + kind + ": not a handle of that kind");
    }
    const FakeDataMovementCall& call = *h->move;
    // The locked pointers stay in m until the function returns, so the memories live through the
    // final store. m and values run in parallel: values[i] is the content of m[i].
    std::vector<std::shared_ptr<Memory>> m;
    std::vector<std::vector<float>> values;
    for (const dnn::DnnMemoryRef& memory : h->memories) {
        m.push_back(lockMemory(memory, kind));
        // Outputs are loaded like inputs. This gives values[0] its size, which the branches below
        // check against or loop over. Index memories become floats as well, and devicePosition
        // turns them back into integers.
        values.emplace_back(m.back()->count());
        load(*m.back(), 0, values.back().data(), values.back().size());
    }
    const std::string k = kind;
    if (k == "Gather") {
        // memories: output, data, indices
        const std::vector<int64_t> D = extents(m[1]->shape);
        // The data is seen as outer blocks of d entries, each entry inner elements long. For
        // extents {1, 2, 3, 4} and axis bit 2, p is 2, so outer is 2, d is 3 and inner is 4.
        const size_t p = axisPosition(call.axis, kind);
        const int64_t outer = productOf(D, 0, p), d = D[p], inner = productOf(D, p + 1, 4);
        // The indices count as one flat list; their shape plays no part. Five indices in the
        // example above need an output of 2 * 5 * 4 = 40 elements.
        const auto n = static_cast<int64_t>(values[2].size());
        if (outer * n * inner != static_cast<int64_t>(values[0].size())) {
            throw FakeModuleMisuse("runGather: output size does not match");
        }
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t b = 0; b < n; ++b) {
                const int64_t s = devicePosition(values[2][b], d, kind);
                for (int64_t i = 0; i < inner; ++i) {
                    // Entry s of the data block becomes entry b of the output block. With outer 2,
                    // d 3, inner 4 and n 5, the element o = 1, b = 2, s = 0, i = 3 goes from
                    // offset 15 to offset 31.
                    values[0][(o * n + b) * inner + i] = values[1][(o * d + s) * inner + i];
                }
            }
        }
    } else if (k == "GatherElements") {
        const std::vector<int64_t> D = extents(m[1]->shape);
        const std::vector<int64_t> I = extents(m[2]->shape);
        const size_t p = axisPosition(call.axis, kind);
        // Compares element counts, not shapes. The output is written at the same flat position e
        // as the index read, so equal counts keep that write in range.
        if (values[0].size() != values[2].size()) {
            throw FakeModuleMisuse("runGatherElements: output and indices differ");
        }
        for (int64_t e = 0; e < static_cast<int64_t>(values[2].size()); ++e) {
            int64_t rest = e;
            int64_t c[4];
            // Splits the flat position into coordinates of the indices' shape, x varying fastest.
            // For I = {1, 1, 2, 3}, e = 4 gives c = {0, 0, 1, 1}.
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % I[j];
                rest /= I[j];
            }
            // The index value replaces the coordinate along the axis; the others stay as they are.
            // With axis bit 2 and index 2, the coordinates {0, 0, 1, 1} become {0, 0, 2, 1}, which
            // in data of {1, 1, 3, 3} is offset 2 * 3 + 1 = 7.
            c[p] = devicePosition(values[2][e], D[p], kind);
            int64_t offset = 0;
            for (int j = 0; j < 4; ++j) {
                // The coordinate on the axis was checked by devicePosition. This test is for the
                // other axes, where the indices may be longer than the data and would otherwise
                // read a wrong element or run past the end.
                if (c[j] >= D[j]) throw FakeModuleMisuse("runGatherElements: outside the data");
                offset = offset * D[j] + c[j];
            }
            values[0][e] = values[1][offset];
        }
    } else if (k == "GatherND") {
        const dnn::DimXYZW ds = m[1]->shape;
        const std::vector<int64_t> all = extents(ds);
        // Keeps the last rank extents, since shapes are right-aligned in the four fields. A rank
        // of 3 keeps z, y and x; a rank of 0 is treated as 1.
        const std::vector<int64_t> D(all.end() - std::max(ds.rank, 1), all.end());
        const auto rd = static_cast<int64_t>(D.size());
        // b is the number of leading batch axes, because the axis bit marks the first axis that
        // the tuples index. For rank 3 and bit 2 it is 3 - 2 = 1. A bit beyond the rank, such as 8
        // at rank 3, gives -1 and is refused below.
        const int64_t b = rd - static_cast<int64_t>(4 - axisPosition(call.axis, kind));
        // The innermost extent of the indices is the length of one index tuple.
        const int64_t tupleLength = m[2]->shape.x;
        if (b < 0 || tupleLength <= 0 || b + tupleLength > rd) {
            throw FakeModuleMisuse("runGatherND: tuple does not fit the data");
        }
        // For D = {2, 3, 4}, b = 1 and tuples of length 1, there are 2 batches, a slice of 4
        // elements and a batch stride of 12.
        const int64_t batches = productOf(D, 0, static_cast<size_t>(b));
        const int64_t tuples = static_cast<int64_t>(values[2].size()) / tupleLength;
        const int64_t slice = productOf(D, static_cast<size_t>(b + tupleLength), D.size());
        const int64_t batchStride = productOf(D, static_cast<size_t>(b), D.size());
        // The tuples must divide evenly among the batches, since the loop finds a tuple's batch by
        // dividing its number by the tuples per batch. The second test keeps the slice writes
        // within the output.
        if (tuples % batches != 0 || tuples * slice != static_cast<int64_t>(values[0].size())) {
            throw FakeModuleMisuse("runGatherND: output size does not match");
        }
        for (int64_t t = 0; t < tuples; ++t) {
            // Starts at the batch of the tuple. With 6 tuples in 2 batches, tuple 4 is in batch 4
            // / 3 = 1 and starts at offset 12.
            int64_t offset = t / (tuples / batches) * batchStride;
            for (int64_t j = 0; j < tupleLength; ++j) {
                const int64_t extent = D[static_cast<size_t>(b + j)];
                // Each tuple entry moves by the stride of its own axis. Continuing with tuple 4
                // and index 2, the offset is 12 + 2 * 4 = 20, so elements 20 to 23 are copied to
                // output positions 16 to 19.
                offset += devicePosition(values[2][t * tupleLength + j], extent, kind) *
                          productOf(D, static_cast<size_t>(b + j + 1), D.size());
            }
            for (int64_t i = 0; i < slice; ++i) values[0][t * slice + i] = values[1][offset + i];
        }
    } else if (k == "ScatterND") {
        // memories: output, data, updates, indices; starts: k, tuple count, slice size.
        const dnn::DimXYZW os = m[0]->shape;
        // The extents come from the output, whose element count must equal that of the data, and
        // are cut to the rank as for GatherND.
        const std::vector<int64_t> all = extents(os);
        const std::vector<int64_t> D(all.end() - std::max(os.rank, 1), all.end());
        // These three values were fixed at creation. They are not derived from the shapes, so the
        // size check below is what ties them to the memories bound now.
        const int64_t tupleLength = call.starts.at(0);
        const int64_t tuples = call.starts.at(1);
        const int64_t slice = call.starts.at(2);
        // Guards the flat reads in the loops: one index per tuple entry, one update per slice
        // element, and a data vector as long as the output it is copied into.
        if (tupleLength * tuples != static_cast<int64_t>(values[3].size()) ||
            tuples * slice != static_cast<int64_t>(values[2].size()) ||
            values[1].size() != values[0].size()) {
            throw FakeModuleMisuse("runScatterND: sizes do not match");
        }
        // The output starts as a copy of the data, so elements that no tuple reaches keep their
        // data value. It must come before the loop, which reduces into the output.
        values[0] = values[1];
        for (int64_t t = 0; t < tuples; ++t) {
            int64_t offset = 0;
            for (int64_t j = 0; j < tupleLength; ++j) {
                const auto a = static_cast<size_t>(j);
                offset += devicePosition(values[3][t * tupleLength + j], D[a], kind) *
                          productOf(D, a + 1, D.size());
            }
            for (int64_t i = 0; i < slice; ++i) {
                // A reference into the output, not the data, so tuples naming the same place build
                // on one another in tuple order.
                float& o = values[0][offset + i];
                const float u = values[2][t * slice + i];
                // For this kind the axis field holds the reduction: 1 adds, 2 multiplies and other
                // values overwrite. Data 5 with updates 2 and 3 at the same place ends as 10, 30
                // or 3; when overwriting, the last tuple wins.
                o = call.axis == 1 ? u + o : call.axis == 2 ? u * o : u;
            }
        }
    } else if (k == "ScatterElements") {
        // memories: output, data, updates, indices (the updates' shape); the axis bit,
        // the reduction as the first start.
        const std::vector<int64_t> D = extents(m[0]->shape), U = extents(m[2]->shape);
        const size_t p = axisPosition(call.axis, kind);
        // Updates and indices are read at the same flat position, so their counts must agree.
        // Coordinates are split by the updates' shape alone.
        if (values[2].size() != values[3].size() || values[1].size() != values[0].size()) {
            throw FakeModuleMisuse("runScatterElements: sizes do not match");
        }
        // As for ScatterND, untouched elements keep the data's value and repeated targets
        // accumulate.
        values[0] = values[1];
        for (int64_t e = 0; e < static_cast<int64_t>(values[2].size()); ++e) {
            // Splits the position by the updates' shape and joins it by the output's shape in a
            // single pass from x outwards. With U = {1, 1, 2, 2}, D = {1, 1, 3, 4}, axis bit 1, e
            // = 3 and index 3, x adds 3 and y adds 1 * 4, giving offset 7.
            int64_t rest = e, offset = 0, stride = 1;
            for (int j = 3; j >= 0; --j) {
                const auto a = static_cast<size_t>(j);
                int64_t c = rest % U[a];
                rest /= U[a];
                // The replacement comes after rest has been divided, so the coordinates further
                // out are still taken from the position in the updates.
                if (a == p) c = devicePosition(values[3][e], D[a], kind);
                // Catches updates that are longer than the output on an axis other than the
                // indexed one; c was checked already when a is p.
                if (c >= D[a]) throw FakeModuleMisuse("runScatterElements: outside the data");
                offset += c * stride;
                stride *= D[a];
            }
            float& o = values[0][offset];
            const float u = values[2][e];
            // Here the axis field holds a real axis bit, so the reduction travels in starts. The
            // codes act as for ScatterND.
            o = call.starts.at(0) == 1 ? o + u : call.starts.at(0) == 2 ? o * u : u;
        }
    } else if (k == "Slice") {
        const std::vector<int64_t> I = extents(m[1]->shape);
        const std::vector<int64_t> O = extents(m[0]->shape);
        // Starts and steps cover the innermost axes. With two entries first is 2, so entry 0
        // belongs to y and entry 1 to x, while w and z pass through unchanged.
        const size_t first = 4 - call.starts.size();
        for (int64_t e = 0; e < static_cast<int64_t>(values[0].size()); ++e) {
            int64_t rest = e;
            int64_t c[4];
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % O[j];
                rest /= O[j];
                if (static_cast<size_t>(j) >= first) {
                    // Maps an output coordinate to an input coordinate. Start 5 with step -2 reads
                    // 5, 3, 1 for output coordinates 0, 1, 2, so a negative step needs no separate
                    // case.
                    c[j] = call.starts[j - first] + c[j] * call.steps[j - first];
                }
            }
            int64_t offset = 0;
            for (int j = 0; j < 4; ++j) {
                // Starts are used as given: a negative one does not count from the end but is
                // refused here, unless the step brings the coordinate back in range.
                if (c[j] < 0 || c[j] >= I[j]) throw FakeModuleMisuse("runSlice: outside the input");
                offset = offset * I[j] + c[j];
            }
            values[0][e] = values[1][offset];
        }
    } else if (k == "Pad") {
        // memories: output, input, pads, value. Output position c of an axis reads
        // input position c - begin when that lies in the kept run [lo, hi]; outside it
        // the fill, the nearest kept element or the mirror image within the run.
        const std::vector<int64_t> O = extents(m[0]->shape);
        const std::vector<int64_t> I = extents(m[1]->shape);
        // A rank of 0 is padded as if it were 1, so the pads then hold two values.
        const auto rank = static_cast<size_t>(std::max(m[1]->shape.rank, 1));
        if (values[2].size() != 2 * rank || values[3].empty()) {
            throw FakeModuleMisuse("runPad: pads or value do not fit the input");
        }
        int64_t begin[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
        for (size_t j = 0; j < rank; ++j) {
            // The pads list the begins of the axes first and then their ends, aligned here to the
            // innermost axes. For rank 2, pads {1, 2, 3, 4} give y begin 1 and end 3, x begin 2
            // and end 4; w and z keep 0.
            begin[4 - rank + j] = static_cast<int64_t>(values[2][j]);
            end[4 - rank + j] = static_cast<int64_t>(values[2][rank + j]);
        }
        for (int64_t e = 0; e < static_cast<int64_t>(values[0].size()); ++e) {
            int64_t rest = e;
            int64_t offset = 0;
            bool fill = false;
            int64_t c[4];
            for (int j = 3; j >= 0; --j) {
                c[j] = rest % O[j];
                rest /= O[j];
            }
            for (int j = 0; j < 4; ++j) {
                // A negative pad crops the input. With extent 5, begin -1 and end -2 the kept run
                // is [1, 2], and output position 0 reads input position 0 + 1 = 1. Positive pads
                // leave the run at [0, extent - 1].
                const int64_t lo = std::max<int64_t>(-begin[j], 0);
                const int64_t hi = I[j] - 1 - std::max<int64_t>(-end[j], 0);
                int64_t t = c[j] - begin[j];
                if (t < lo || t > hi) {
                    // For this kind the axis field holds the mode: 0 fills, 2 repeats the nearest
                    // kept element and other values mirror. A single axis outside its run makes
                    // the whole element fill.
                    if (call.axis == 0) {
                        fill = true;
                    } else if (call.axis == 2) {
                        t = t < lo ? lo : hi;
                    } else {
                        // The mirror does not repeat the border element, so the pattern recurs
                        // after twice the run's length less one. A run of one element would give a
                        // period of 0 and a division by zero, hence the exception.
                        const int64_t period = 2 * (hi - lo);
                        if (period == 0) throw FakeModuleMisuse("runPad: nothing to reflect");
                        // The remainder of a negative number is negative or zero in C++, so the
                        // period is added and the remainder taken again. With the run [0, 3] the
                        // period is 6: t = -2 gives u = 4 and then position 6 - 4 = 2, and t = 5
                        // gives position 1.
                        int64_t u = ((t - lo) % period + period) % period;
                        t = lo + (u <= hi - lo ? u : period - u);
                    }
                }
                if (t < 0 || t >= I[j]) {
                    // When filling, a position outside the input is expected and the offset is no
                    // longer needed, so the loop can stop. In the other modes such a position
                    // would read the wrong element.
                    if (fill) break;
                    throw FakeModuleMisuse("runPad: outside the input");
                }
                offset = offset * I[j] + t;
            }
            // The offset is meaningful only when fill is false, so it must not be used to read the
            // input before this test.
            values[0][e] = fill ? values[3][0] : values[1][offset];
        }
    } else if (k == "Split") {
        // The last memory is the input and those before it are the outputs.
        const size_t outputs = values.size() - 1;
        const std::vector<int64_t> D = extents(m[outputs]->shape);
        const size_t p = axisPosition(call.axis, kind);
        const int64_t outer = productOf(D, 0, p), d = D[p], inner = productOf(D, p + 1, 4);
        int64_t o = 0;
        for (size_t q = 0; q < outputs; ++q) {
            // The length of a piece along the axis follows from the size of its output. For input
            // extents {1, 2, 6, 4} and axis bit 2, outer is 2 and inner is 4, so an output of 16
            // elements is 2 long.
            const int64_t l = static_cast<int64_t>(values[q].size()) / (outer * inner);
            // o is where this piece begins along the axis. Pieces that together are shorter than
            // the input pass, and the rest of the input is left unread.
            if (o + l > d) throw FakeModuleMisuse("runSplit: pieces exceed the input");
            for (int64_t block = 0; block < outer; ++block) {
                for (int64_t i = 0; i < l * inner; ++i) {
                    // Copies the piece out of one outer block at a time. In the example above,
                    // with o = 2, block 1 is read from (1 * 6 + 2) * 4 = 32 and written from 1 * 2
                    // * 4 = 8.
                    values[q][block * l * inner + i] = values[outputs][(block * d + o) * inner + i];
                }
            }
            o += l;
        }
        // Runs after the pieces have all been checked, so a split that does not fit stores none of
        // them. The return skips the common store below, which handles a single output.
        for (size_t q = 0; q < outputs; ++q) store(*m[q], 0, values[q].data(), values[q].size());
        return;
    }
    store(*m[0], 0, values[0].data(), values[0].size());
}

// The query stands first in the condition so that it is recorded even when axis is 0 and the
// answer is false. The descriptors are dereferenced without a test and must not be null.
bool FakeAcceleratorModule::isGatherSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                    const dnn::DnnShapeDescriptor* data,
                                                    const dnn::DnnShapeDescriptor* indices,
                                                    int32_t axis) {
    return dataMovementQuery({"Gather", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherHandleOnHost(dnn::DnnMemoryRef output,
                                                                  dnn::DnnMemoryRef data,
                                                                  dnn::DnnMemoryRef indices,
                                                                  int32_t axis) {
    // The shapes are left empty because dataMovementCreate fills them from the memories. The order
    // of the memories is the one the Gather branch of the run indexes by.
    return dataMovementCreate({"Gather", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherHandleOnHost(dnn::DnnHandleRef handle,
                                                     dnn::DnnMemoryRef output,
                                                     dnn::DnnMemoryRef data,
                                                     dnn::DnnMemoryRef indices) {
    // The order must match the one used at creation, since the run knows the memories by position
    // alone.
    return dataMovementUpdate("Gather", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Gather", handle);
}

bool FakeAcceleratorModule::isGatherElementsSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                            const dnn::DnnShapeDescriptor* data,
                                                            const dnn::DnnShapeDescriptor* indices,
                                                            int32_t axis) {
    // As for Gather, an axis of 0 is recorded and then refused. The run would throw for it, as it
    // is no axis bit.
    return dataMovementQuery(
               {"GatherElements", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherElementsHandleOnHost(dnn::DnnMemoryRef output,
                                                                          dnn::DnnMemoryRef data,
                                                                          dnn::DnnMemoryRef indices,
                                                                          int32_t axis) {
    return dataMovementCreate({"GatherElements", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherElementsHandleOnHost(dnn::DnnHandleRef handle,
                                                             dnn::DnnMemoryRef output,
                                                             dnn::DnnMemoryRef data,
                                                             dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("GatherElements", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherElementsOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("GatherElements", handle);
}

// This operation has no axis, so the record's axis field carries the reduction. That is why there
// is no test for 0 here: a reduction of 0 is a valid overwrite.
bool FakeAcceleratorModule::isScatterNDSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                       const dnn::DnnShapeDescriptor* data,
                                                       const dnn::DnnShapeDescriptor* updates,
                                                       const dnn::DnnShapeDescriptor* indices,
                                                       int32_t reduction, int32_t k,
                                                       int32_t tupleCount, int32_t sliceSize) {
    return dataMovementQuery({"ScatterND",
                              {output->dims, data->dims, updates->dims, indices->dims},
                              reduction,
                              {k, tupleCount, sliceSize},
                              {}});
}
dnn::DnnHandleRef FakeAcceleratorModule::createScatterNDHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef data, dnn::DnnMemoryRef updates,
    dnn::DnnMemoryRef indices, int32_t reduction, int32_t k, int32_t tupleCount,
    int32_t sliceSize) {
    // The order of these three numbers matters: the run reads them back by position as tuple
    // length, tuple count and slice size.
    return dataMovementCreate({"ScatterND", {}, reduction, {k, tupleCount, sliceSize}, {}},
                              {output, data, updates, indices});
}
// Takes memories but no counts, so k, the tuple count and the slice size stay as created. Memories
// of other sizes are accepted here and refused by the size check when the handle runs.
bool FakeAcceleratorModule::updateScatterNDHandleOnHost(dnn::DnnHandleRef handle,
                                                        dnn::DnnMemoryRef output,
                                                        dnn::DnnMemoryRef data,
                                                        dnn::DnnMemoryRef updates,
                                                        dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("ScatterND", handle, {output, data, updates, indices});
}
void FakeAcceleratorModule::runScatterNDOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("ScatterND", handle);
}

bool FakeAcceleratorModule::isScatterElementsSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                             const dnn::DnnShapeDescriptor* data,
                                                             const dnn::DnnShapeDescriptor* updates,
                                                             const dnn::DnnShapeDescriptor* indices,
                                                             int32_t reduction, int32_t axis) {
    // Unlike ScatterND, the axis field holds the axis bit and the reduction goes into starts.
    return dataMovementQuery({"ScatterElements",
                              {output->dims, data->dims, updates->dims, indices->dims},
                              axis,
                              {reduction},
                              {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createScatterElementsHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef data, dnn::DnnMemoryRef updates,
    dnn::DnnMemoryRef indices, int32_t reduction, int32_t axis) {
    return dataMovementCreate({"ScatterElements", {}, axis, {reduction}, {}},
                              {output, data, updates, indices});
}
bool FakeAcceleratorModule::updateScatterElementsHandleOnHost(dnn::DnnHandleRef handle,
                                                              dnn::DnnMemoryRef output,
                                                              dnn::DnnMemoryRef data,
                                                              dnn::DnnMemoryRef updates,
                                                              dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("ScatterElements", handle, {output, data, updates, indices});
}
void FakeAcceleratorModule::runScatterElementsOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("ScatterElements", handle);
}

bool FakeAcceleratorModule::isGatherNDSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                      const dnn::DnnShapeDescriptor* data,
                                                      const dnn::DnnShapeDescriptor* indices,
                                                      int32_t axis) {
    // The axis bit names the first axis after the batch axes; it is not an axis to gather along.
    return dataMovementQuery(
               {"GatherND", {output->dims, data->dims, indices->dims}, axis, {}, {}}) &&
           axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createGatherNDHandleOnHost(dnn::DnnMemoryRef output,
                                                                    dnn::DnnMemoryRef data,
                                                                    dnn::DnnMemoryRef indices,
                                                                    int32_t axis) {
    return dataMovementCreate({"GatherND", {}, axis, {}, {}}, {output, data, indices});
}
bool FakeAcceleratorModule::updateGatherNDHandleOnHost(dnn::DnnHandleRef handle,
                                                       dnn::DnnMemoryRef output,
                                                       dnn::DnnMemoryRef data,
                                                       dnn::DnnMemoryRef indices) {
    return dataMovementUpdate("GatherND", handle, {output, data, indices});
}
void FakeAcceleratorModule::runGatherNDOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("GatherND", handle);
}

bool FakeAcceleratorModule::isSliceSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   const int32_t* starts, const int32_t* steps) {
    // The arrays carry no length, so the input's rank says how many entries to read. Both must
    // hold at least that many, and at least one for rank 0.
    const auto n = static_cast<size_t>(std::max(input->dims.rank, 1));
    return dataMovementQuery({"Slice",
                              {output->dims, input->dims},
                              0,
                              std::vector<int32_t>(starts, starts + n),
                              std::vector<int32_t>(steps, steps + n)});
}
dnn::DnnHandleRef FakeAcceleratorModule::createSliceHandleOnHost(dnn::DnnMemoryRef output,
                                                                 dnn::DnnMemoryRef input,
                                                                 const int32_t* starts,
                                                                 const int32_t* steps) {
    // The length comes from the shape of the memory, as there is no descriptor here. The entries
    // are copied into vectors, so the caller's arrays need not outlive the call.
    const auto n =
        static_cast<size_t>(std::max(lockMemory(input, "createSliceHandle")->shape.rank, 1));
    return dataMovementCreate({"Slice",
                               {},
                               0,
                               std::vector<int32_t>(starts, starts + n),
                               std::vector<int32_t>(steps, steps + n)},
                              {output, input});
}
bool FakeAcceleratorModule::updateSliceHandleOnHost(dnn::DnnHandleRef handle,
                                                    dnn::DnnMemoryRef output,
                                                    dnn::DnnMemoryRef input) {
    // Starts and steps stay as created, including how many axes they cover; a new input is read
    // with the old ones.
    return dataMovementUpdate("Slice", handle, {output, input});
}
void FakeAcceleratorModule::runSliceOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Slice", handle);
}

bool FakeAcceleratorModule::isPadSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                 const dnn::DnnShapeDescriptor* input,
                                                 const dnn::DnnShapeDescriptor* pads,
                                                 const dnn::DnnShapeDescriptor* value,
                                                 int32_t mode) {
    // The mode takes the place of the axis, and 0 is the filling mode, so it is not refused.
    return dataMovementQuery(
        {"Pad", {output->dims, input->dims, pads->dims, value->dims}, mode, {}, {}});
}
dnn::DnnHandleRef FakeAcceleratorModule::createPadHandleOnHost(dnn::DnnMemoryRef output,
                                                               dnn::DnnMemoryRef input,
                                                               dnn::DnnMemoryRef pads,
                                                               dnn::DnnMemoryRef value,
                                                               int32_t mode) {
    // Pads and value are bound as memories, not copied as parameters. The run reads them anew each
    // time, so changed contents take effect without an update.
    return dataMovementCreate({"Pad", {}, mode, {}, {}}, {output, input, pads, value});
}
bool FakeAcceleratorModule::updatePadHandleOnHost(dnn::DnnHandleRef handle,
                                                  dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
                                                  dnn::DnnMemoryRef pads, dnn::DnnMemoryRef value) {
    return dataMovementUpdate("Pad", handle, {output, input, pads, value});
}
void FakeAcceleratorModule::runPadOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Pad", handle);
}

bool FakeAcceleratorModule::isSplitSupportedOnHost(uint32_t count,
                                                   const dnn::DnnShapeDescriptor* outputs,
                                                   const dnn::DnnShapeDescriptor* input,
                                                   int32_t axis) {
    // The shapes are the outputs in order followed by the input, the same order as the memories at
    // creation.
    FakeDataMovementCall call{"Split", {}, axis, {}, {}};
    for (uint32_t i = 0; i < count; ++i) call.shapes.push_back(outputs[i].dims);
    call.shapes.push_back(input->dims);
    return dataMovementQuery(std::move(call)) && axis != 0;
}
dnn::DnnHandleRef FakeAcceleratorModule::createSplitHandleOnHost(uint32_t count,
                                                                 const dnn::DnnMemoryRef* outputs,
                                                                 dnn::DnnMemoryRef input,
                                                                 int32_t axis) {
    std::vector<dnn::DnnMemoryRef> memories(outputs, outputs + count);
    // The input must go last: the run takes the final memory as the input and works out the number
    // of outputs from the total.
    memories.push_back(input);
    return dataMovementCreate({"Split", {}, axis, {}, {}}, std::move(memories));
}
bool FakeAcceleratorModule::updateSplitHandleOnHost(dnn::DnnHandleRef handle, uint32_t count,
                                                    const dnn::DnnMemoryRef* outputs,
                                                    dnn::DnnMemoryRef input) {
    // A count other than the one used at creation changes the length of this list, and
    // dataMovementUpdate then answers false.
    std::vector<dnn::DnnMemoryRef> memories(outputs, outputs + count);
    memories.push_back(input);
    return dataMovementUpdate("Split", handle, std::move(memories));
}
void FakeAcceleratorModule::runSplitOnHost(dnn::DnnHandleRef handle) {
    dataMovementRun("Split", handle);
}

}  // namespace nodra::test
