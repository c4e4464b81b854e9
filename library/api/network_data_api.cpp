// The exports that work on a built graph: shapes, runs, blob data, direct buffers,
// blob counts, indices and names. Sizes of float buffers count floats; the direct
// buffers report bytes.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/network_call.h"
#include "api/nodra_network.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "util/shape.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"

namespace {

using nodra::kStatusOk;
using nodra::builtGraph;
using nodra::networkCall;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::util::exceptions::NodraDataRemoved;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraInvalidState;
using nodra::util::exceptions::NodraInvalidVersion;
using nodra::util::exceptions::NodraMemoryInsufficient;
using nodra::util::exceptions::NodraNotFound;
using nodra::util::exceptions::NodraPermissionDenied;
using nodra::util::exceptions::NodraUnsettledShape;

constexpr int32_t kStatusNDimensionShape = -23;
constexpr int32_t kFloat32 = 1;
// A shape record has four size fields, so both conversions, from a record and into one, stop at
// this rank.
constexpr uint32_t kRecordMaxRank = 4;

// Turns a null pointer argument into an exception whose text names it, such as "shape is null.",
// and otherwise gives a reference to work with. Some callers ignore the result and use it purely
// as a check.
template <class T>
T& required(T* pointer, const char* name) {
    if (!pointer) throw NodraInvalidArgument(std::string(name) + " is null.");
    return *pointer;
}

// ---- shape records

void checkShapeVersion(unsigned version) {
    // Only the exact version passes. The exports call this before they read or fill the record's
    // fields, so a caller built for another layout gets an error rather than misplaced values.
    if (version != NODRA_SHAPE_VERSION) throw NodraInvalidVersion(std::to_string(version));
}

// The shape a record describes: its last `dim` fields of w, z, y, x (1 to 4).
Shape shapeOfRecord(const NODRAShape& record) {
    // A rank of 0 is refused too, so a record cannot describe a scalar; shapeOfDims accepts one.
    if (record.dim == 0 || record.dim > kRecordMaxRank) {
        throw NodraInvalidArgument("shape argument is invalid.");
    }
    const uint32_t all[4] = {record.w, record.z, record.y, record.x};
    std::vector<int32_t> dims;
    // Starts at the first field in use. With dim = 2 the loop begins at axis 2 and yields {y, x},
    // and whatever w and z hold is ignored; with dim = 4 it yields {w, z, y, x}.
    for (uint32_t axis = kRecordMaxRank - record.dim; axis < kRecordMaxRank; ++axis) {
        dims.push_back(static_cast<int32_t>(all[axis]));
    }
    return Shape(dims);
}

// Raised when a shape does not fit a record. The status has its own value, so a caller can tell
// this case apart and turn to the exports that take a dims array.
void throwNDimension() {
    throw NodraException("The dimension of the shape is 5 or more.", kStatusNDimensionShape);
}

// Fills the record: x, y, z from the end (1 where the rank is lower), w the product
// of the leading dimensions, dim the rank. Five or more dimensions fill nothing.
void fillRecord(NODRAShape& record, const Shape& shape) {
    const std::vector<uint32_t>& dims = shape.dims();
    // Tested before the first write, so a shape that does not fit leaves the caller's record
    // untouched.
    if (dims.size() > kRecordMaxRank) throwNDimension();
    const size_t n = dims.size();
    // Counts from the innermost dimension. Dims {2, 3, 4} give x = 4, y = 3, z = 2, w = 1 and dim
    // = 3; an empty list gives 1 in each size field and dim = 0.
    auto fromEnd = [&](size_t k) -> uint32_t { return n > k ? dims[n - 1 - k] : 1; };
    record.x = fromEnd(0);
    record.y = fromEnd(1);
    record.z = fromEnd(2);
    record.w = fromEnd(3);
    record.dim = static_cast<uint32_t>(n);
}

// The shape from ND dimensions (outermost first; rank 0 is a scalar).
Shape shapeOfDims(const unsigned* dims, unsigned rank) {
    // Ties the public rank limit to the core's, so that the check below cannot admit a rank the
    // core does not support. Changing one constant alone stops the build.
    static_assert(NODRA_MAX_RANK == nodra::core::kMaxShapeRank);
    // Checked before the array is read: the rank says how many entries it holds.
    if (rank > NODRA_MAX_RANK)
        throw NodraInvalidArgument("rank " + std::to_string(rank) + " is above " +
                                   std::to_string(NODRA_MAX_RANK) + ".");
    if (rank > 0 && !dims) throw NodraInvalidArgument("dims is null.");
    // Returns before dims is used, which is why a scalar may come with a null dims.
    if (rank == 0) return Shape::makeScalar();
    std::vector<int32_t> sizes(dims, dims + rank);
    return Shape(sizes);
}

// Writes one entry per dimension, outermost first, and leaves entries beyond the rank untouched.
// The capacity counts entries, not bytes: dims {2, 3, 4} need at least 3.
void fillDims(unsigned* dims, unsigned capacity, const Shape& shape) {
    const std::vector<uint32_t>& sizes = shape.dims();
    if (capacity < sizes.size()) throw NodraMemoryInsufficient("Unexpected dims capacity.");
    // A shape without dimensions writes nothing, so null dims with capacity 0 is accepted for it.
    if (!sizes.empty() && !dims) throw NodraInvalidArgument("dims is null.");
    for (size_t i = 0; i < sizes.size(); ++i) dims[i] = sizes[i];
}

// Fills what a getter hands out for an input, then reports an unsettled one.
void requireSettledInput(const Shape& shape) {
    // This only checks. The getters call it after filling their result, so a caller who receives
    // this status already has the dimensions in hand.
    if (shape.isUnsettled()) throw NodraUnsettledShape("Unsettled input shape.");
}

// A new input shape makes earlier results stale.
void setInputShape(NODRANetwork& net, uint32_t input, const Shape& shape) {
    // The graph goes first: if it throws on the shape, the flag below is not reached and earlier
    // results still count as ready.
    builtGraph(net).setInputShape(input, shape);
    net.resultsReady = 0;
}

uint32_t inputOfBlob(NODRANetwork& net, unsigned blobIndex) {
    // Blob indices and input positions are separate numberings. The graph's input setters take a
    // position, so a caller's blob index has to pass through here first.
    return builtGraph(net).findInputIndexOfBlob(blobIndex);
}

// Only graph inputs and outputs of a protected model may be named, sized or read:
// the inner blobs would show the layers, as the summary does. An index past the
// table keeps its own error (the count is no secret).
void requireReadable(NODRANetwork& net, unsigned blobIndex) {
    Graph& graph = builtGraph(net);
    // For an unprotected model the test ends at the flag, so this function does not check the
    // index itself and leaves that to the graph call that follows.
    if (net.protectedModel && !graph.isGraphInputBlob(blobIndex) &&
        !graph.isGraphOutputBlob(blobIndex)) {
        throw NodraPermissionDenied("This blob cannot be read.");
    }
}

// The blob index of a name. For a protected model every name but those of graph
// inputs and outputs is refused alike, whether a blob has it or not, so that names
// cannot be guessed one by one.
unsigned visibleBlobIndex(NODRANetwork& net, const std::string& name) {
    Graph& graph = builtGraph(net);
    try {
        const auto index = static_cast<unsigned>(graph.findBlobIndex(name));
        // A name that exists but belongs to an inner blob fails here with the same exception and
        // text as the handler below uses for an unknown name. The text reaches the error detail,
        // so the two must stay identical or the difference would tell which names exist.
        requireReadable(net, index);
        return index;
    } catch (const NodraNotFound&) {
        if (net.protectedModel) throw NodraPermissionDenied("This blob cannot be read.");
        // Without protection the graph's own not-found error goes on to the caller unchanged.
        throw;
    }
}

void requireResults(const NODRANetwork& net) {
    // run() sets the flag; a new input shape, new input data, a copy into the network and a
    // handed-out input buffer clear it. Any new way to change an input has to clear it as well, or
    // stale outputs would pass this check.
    if (!net.resultsReady) throw NodraInvalidState("The network has not run.");
}

// A run of the graph; the results count as ready only once it has succeeded.
void run(NODRANetwork& net) {
    Graph& graph = builtGraph(net);
    // Cleared before predict() rather than after a failure: an exception skips the last line, so
    // outputs from a broken run stay unreadable.
    net.resultsReady = 0;
    graph.predict();
    net.resultsReady = 1;
}

// An empty shape counts as 0 elements without its elementCount() being asked. The callers rely on
// this 0 to accept null pointers.
uint64_t elementCount(const Shape& shape) { return shape.isEmpty() ? 0 : shape.elementCount(); }

// Direct access needs float32 values in host memory.
void requireFloatTensor(const nodra::core::Blob& blob) {
    // The sequence test comes first, so the datatype is read only from a blob that is not a
    // sequence.
    if (blob.isSequence() || blob.getDatatype() != kFloat32) {
        throw NodraInvalidState("Direct access is refused for this blob.");
    }
}

unsigned byteSize(uint64_t bytes) {
    // The exports report bytes as unsigned, and a plain cast would wrap silently. With a 32-bit
    // unsigned, 1073741823 floats (4294967292 bytes) still fit and one more float is refused.
    if (bytes > std::numeric_limits<unsigned>::max()) {
        throw NodraInvalidState("Direct access is refused: the blob is too large.");
    }
    return static_cast<unsigned>(bytes);
}

void copyName(const std::string& name, char* buffer, size_t bufferSize) {
    required(buffer, "buffer");
    // The size must cover the terminating zero: "conv1" needs 6 bytes. A short buffer is refused
    // whole, so the caller never receives a truncated name.
    if (bufferSize < name.size() + 1) throw NodraMemoryInsufficient("Unexpected buffer size.");
    std::memcpy(buffer, name.c_str(), name.size() + 1);
}

}  // namespace

// ---- shapes

NODRA_API int nodraSetInputShape(NODRANetwork* net, const NODRAShape* shape, unsigned version) {
    return networkCall(net, "nodraSetInputShape", {{"version", version}}, [&] {
        const NODRAShape& record = required(shape, "shape");
        checkShapeVersion(version);
        // Works on input position 0; a network with several inputs needs the variant that takes a
        // blob index.
        setInputShape(*net, 0, shapeOfRecord(record));
        return kStatusOk;
    });
}

NODRA_API int nodraSetInputBlobShape(NODRANetwork* net, const NODRAShape* shape,
                                     unsigned blob_index, unsigned version) {
    return networkCall(net, "nodraSetInputBlobShape",
                       {{"blob_index", blob_index}, {"version", version}}, [&] {
                           const NODRAShape& record = required(shape, "shape");
                           checkShapeVersion(version);
                           // The two arguments may be evaluated in either order, so when both the
                           // blob index and the record are bad, either error can be the one
                           // reported. Both are evaluated before the shape is changed.
                           setInputShape(*net, inputOfBlob(*net, blob_index),
                                         shapeOfRecord(record));
                           return kStatusOk;
                       });
}

NODRA_API int nodraGetInputShape(NODRANetwork* net, NODRAShape* shape, unsigned version) {
    return networkCall(net, "nodraGetInputShape", {{"version", version}}, [&] {
        NODRAShape& record = required(shape, "shape");
        checkShapeVersion(version);
        const Shape& input = builtGraph(*net).getInputShape(0);
        // Filled before the settled check on purpose: an unsettled input gives an error status
        // together with a filled record. A rank above 4 throws here, so that error wins over the
        // unsettled one.
        fillRecord(record, input);
        requireSettledInput(input);
        return kStatusOk;
    });
}

NODRA_API int nodraGetOutputShape(NODRANetwork* net, NODRAShape* shape, unsigned version) {
    return networkCall(net, "nodraGetOutputShape", {{"version", version}}, [&] {
        NODRAShape& record = required(shape, "shape");
        checkShapeVersion(version);
        // Unlike the data exports, this does not ask for a finished run, and unlike the input
        // getter it has no settled check.
        fillRecord(record, builtGraph(*net).getOutputShape(0));
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobShape(NODRANetwork* net, NODRAShape* shape, unsigned blob_index,
                                unsigned version) {
    return networkCall(net, "nodraGetBlobShape", {{"blob_index", blob_index}, {"version", version}},
                       [&] {
                           NODRAShape& record = required(shape, "shape");
                           checkShapeVersion(version);
                           // Must precede the fill, since the sizes of an inner blob of a
                           // protected model are themselves withheld.
                           requireReadable(*net, blob_index);
                           fillRecord(record, builtGraph(*net).getBlobShape(blob_index));
                           return kStatusOk;
                       });
}

NODRA_API int nodraGetInputDim(NODRANetwork* net, unsigned* dim) {
    return networkCall(net, "nodraGetInputDim", {}, [&] {
        unsigned& rank = required(dim, "dim");
        // The rank is given even for an unsettled input and for ranks above 4, so a caller can use
        // it to choose between a record and a dims array and to size that array.
        rank = builtGraph(*net).getInputShape(0).rank();
        return kStatusOk;
    });
}

NODRA_API int nodraGetOutputDim(NODRANetwork* net, unsigned* dim) {
    return networkCall(net, "nodraGetOutputDim", {}, [&] {
        unsigned& rank = required(dim, "dim");
        rank = builtGraph(*net).getOutputShape(0).rank();
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobDim(NODRANetwork* net, unsigned* dim, unsigned blob_index) {
    return networkCall(net, "nodraGetBlobDim", {{"blob_index", blob_index}}, [&] {
        unsigned& rank = required(dim, "dim");
        // Even the rank of an inner blob is withheld for a protected model.
        requireReadable(*net, blob_index);
        rank = builtGraph(*net).getBlobShape(blob_index).rank();
        return kStatusOk;
    });
}

NODRA_API int nodraGetInputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity) {
    return networkCall(net, "nodraGetInputShapeND", {{"capacity", capacity}}, [&] {
        const Shape& input = builtGraph(*net).getInputShape(0);
        // A capacity that is too small ends the call here, before the settled check, and writes
        // nothing.
        fillDims(dims, capacity, input);
        requireSettledInput(input);
        return kStatusOk;
    });
}

NODRA_API int nodraGetOutputShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity) {
    return networkCall(net, "nodraGetOutputShapeND", {{"capacity", capacity}}, [&] {
        fillDims(dims, capacity, builtGraph(*net).getOutputShape(0));
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobShapeND(NODRANetwork* net, unsigned* dims, unsigned capacity,
                                  unsigned blob_index) {
    return networkCall(net, "nodraGetBlobShapeND",
                       {{"capacity", capacity}, {"blob_index", blob_index}}, [&] {
                           // Comes before the capacity test, so a refused blob gives the same
                           // error whatever capacity was passed, and its rank cannot be found by
                           // trying sizes.
                           requireReadable(*net, blob_index);
                           fillDims(dims, capacity, builtGraph(*net).getBlobShape(blob_index));
                           return kStatusOk;
                       });
}

NODRA_API int nodraSetInputShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank) {
    return networkCall(net, "nodraSetInputShapeND", {{"rank", rank}}, [&] {
        // Rank 0 sets a scalar shape, for which dims may be null.
        setInputShape(*net, 0, shapeOfDims(dims, rank));
        return kStatusOk;
    });
}

NODRA_API int nodraSetInputBlobShapeND(NODRANetwork* net, const unsigned* dims, unsigned rank,
                                       unsigned blob_index) {
    return networkCall(net, "nodraSetInputBlobShapeND",
                       {{"rank", rank}, {"blob_index", blob_index}}, [&] {
                           // The blob index selects the input, and as in the record variant the
                           // order in which index and dims are checked is not fixed.
                           setInputShape(*net, inputOfBlob(*net, blob_index),
                                         shapeOfDims(dims, rank));
                           return kStatusOk;
                       });
}

// ---- running and data

NODRA_API int nodraPredict(NODRANetwork* net, float* dest, unsigned dest_size, const float* src,
                           unsigned src_size) {
    return networkCall(net, "nodraPredict", {{"dest_size", dest_size}, {"src_size", src_size}},
                       [&] {
                           Graph& graph = builtGraph(*net);
                           // Sizes are compared in floats. An input of {1, 3, 224, 224} needs
                           // src_size of at least 150528, which becomes 602112 bytes when the data
                           // is set. A larger src is accepted and its tail is ignored.
                           const uint64_t inputCount = elementCount(graph.getInputShape(0));
                           if (src_size < inputCount)
                               throw NodraMemoryInsufficient("Unexpected src size.");
                           // This is the output size known before the run. It catches a small dest
                           // early, while the input and any earlier results are still unchanged.
                           const uint64_t outputCount = elementCount(graph.getOutputShape(0));
                           if (dest_size < outputCount)
                               throw NodraMemoryInsufficient("Unexpected dst size.");
                           // Null is accepted for a side that has no elements.
                           if (inputCount > 0) required(src, "src");
                           if (outputCount > 0) required(dest, "dest");

                           // Cleared ahead of the input write, so that a failure in it cannot
                           // leave old results marked ready beside changed input.
                           net->resultsReady = 0;
                           // As nodraSetInputBlobData: with the preload flag the
                           // data goes to the accelerator at once.
                           graph.setInputBlobData(0, src, inputCount * sizeof(float));
                           run(*net);
                           uint64_t outputBytes = 0;
                           const void* output = graph.refOutputBuffer(0, &outputBytes);
                           // The run may have settled a different output size.
                           if (outputBytes > uint64_t{dest_size} * sizeof(float)) {
                               // The run has succeeded by now, so the results stay ready: after
                               // this error the caller can still fetch the output with
                               // nodraGetBlobData or nodraRefOutputBlobBuffer without running
                               // again.
                               throw NodraMemoryInsufficient("Unexpected dst size.");
                           }
                           // An empty output copies nothing. The test is needed because dest may
                           // then be null, which memcpy does not allow even for zero bytes.
                           if (outputBytes != 0) std::memcpy(dest, output, outputBytes);
                           return kStatusOk;
                       });
}

NODRA_API int nodraUpdate(NODRANetwork* net) {
    return networkCall(net, "nodraUpdate", {}, [&] {
        // Runs on whatever inputs are already in place and copies nothing out; the results are
        // read afterwards through the data or buffer exports.
        run(*net);
        return kStatusOk;
    });
}

NODRA_API int nodraSetInputBlobData(NODRANetwork* net, const float* src, unsigned size,
                                    unsigned blob_index) {
    return networkCall(net, "nodraSetInputBlobData", {{"size", size}, {"blob_index", blob_index}},
                       [&] {
                           Graph& graph = builtGraph(*net);
                           const uint32_t input = graph.findInputIndexOfBlob(blob_index);
                           const Shape& shape = graph.getInputShape(input);
                           // Comes before the element count, because an unsettled shape has no
                           // definite size to compare with.
                           if (shape.isUnsettled())
                               throw NodraUnsettledShape("Unsettled input shape.");
                           const uint64_t count = elementCount(shape);
                           // A larger size is accepted; only the first count floats are handed on.
                           if (size < count)
                               throw NodraMemoryInsufficient("Unexpected src size was passed.");
                           if (count > 0) required(src, "src");
                           // Reached after all argument checks, so a refused call keeps the
                           // earlier results readable.
                           net->resultsReady = 0;
                           graph.setInputBlobData(input, src, count * sizeof(float));
                           return kStatusOk;
                       });
}

NODRA_API int nodraGetBlobData(NODRANetwork* net, float* dest, unsigned size,
                               unsigned blob_index) {
    return networkCall(net, "nodraGetBlobData", {{"size", size}, {"blob_index", blob_index}}, [&] {
        Graph& graph = builtGraph(*net);
        // Asked for every blob, graph inputs included, whereas nodraCopyBlobData lets an input
        // through without a run.
        requireResults(*net);
        requireReadable(*net, blob_index);
        graph.keepAfterRun(blob_index);
        if (size > 0) required(dest, "dest");
        // Widened before the multiplication, so a large float count does not wrap where size_t has
        // 32 bits. A size of 1000 passes 4000 bytes.
        graph.getBlobData(dest, uint64_t{size} * sizeof(float), blob_index);
        return kStatusOk;
    });
}

NODRA_API int nodraRefInputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size,
                                      unsigned position) {
    return networkCall(net, "nodraRefInputBlobBuffer", {{"position", position}}, [&] {
        float*& pointer = required(buffer, "buffer");
        Graph& graph = builtGraph(*net);
        // position counts the graph's inputs from 0 and is not a blob index. It is checked before
        // the blob is fetched.
        if (position >= graph.inputCount()) throw NodraInvalidArgument("Unknown input position.");
        std::shared_ptr<nodra::core::Blob> input = graph.getBlobManager().getInput(position);
        requireFloatTensor(*input);
        if (input->isUnsettled()) throw NodraInvalidState("The input shape is not settled.");
        // Computed before anything is changed, so a blob too large to report leaves both the
        // results flag and the caller's pointer alone.
        const unsigned bytes = byteSize(input->getShape().byteCount(sizeof(float)));
        // The host writes through the pointer without a further call that could clear the flag, so
        // the results are dropped as soon as the pointer is handed out.
        net->resultsReady = 0;
        pointer = static_cast<float*>(graph.refInputBuffer(position, nullptr));
        // byte_size is optional, while buffer is required.
        if (byte_size) *byte_size = bytes;
        return kStatusOk;
    });
}

NODRA_API int nodraRefOutputBlobBuffer(NODRANetwork* net, float** buffer, unsigned* byte_size,
                                       unsigned position) {
    return networkCall(net, "nodraRefOutputBlobBuffer", {{"position", position}}, [&] {
        float*& pointer = required(buffer, "buffer");
        Graph& graph = builtGraph(*net);
        // Results come before the position check, so an unknown position on a network that has not
        // run reports the missing run.
        requireResults(*net);
        if (position >= graph.outputCount()) throw NodraInvalidArgument("Unknown output position.");
        requireFloatTensor(*graph.getBlobManager().getOutput(position));
        uint64_t bytes = 0;
        const void* data = graph.refOutputBuffer(position, &bytes);
        // Converted before the caller's pointer is assigned, so an oversized output hands out
        // nothing.
        const unsigned size = byteSize(bytes);
        // The host may write into the output it reads; the next run overwrites it.
        pointer = static_cast<float*>(const_cast<void*>(data));
        if (byte_size) *byte_size = size;
        return kStatusOk;
    });
}

NODRA_API int nodraCopyBlobData(NODRANetwork* dst, unsigned dst_blob_index, NODRANetwork* src,
                                unsigned src_blob_index) {
    // dst is the handle that carries the error detail and the log line, even when the fault lies
    // with src. Both handles are passed so that both call locks are held during the copy.
    return networkCall(dst, src, "nodraCopyBlobData",
                       {{"dst_blob_index", dst_blob_index}, {"src_blob_index", src_blob_index}},
                       [&] {
                           // networkCall rejects a bad first handle but merely skips locking a bad
                           // second one, so src has to be tested here before anything in it is
                           // read.
                           if (!nodra::isNetworkHandle(src))
                               throw NodraInvalidArgument("src is not a network handle.");
                           Graph& destination = builtGraph(*dst);
                           Graph& source = builtGraph(*src);
                           requireReadable(*src, src_blob_index);
                           // The shared pointer keeps the blob alive until the copy is done.
                           std::shared_ptr<nodra::core::Blob> blob = source.getBlob(src_blob_index);
                           // Precedes the results check, so the request reaches the source graph
                           // even when the copy is then refused because the network has not run.
                           source.keepAfterRun(src_blob_index);
                           // A graph input gets its data from the host, so it can be copied
                           // without a run; other blobs need a finished one.
                           if (!source.isGraphInputBlob(src_blob_index)) requireResults(*src);
                           if (blob->isRemoved()) throw NodraDataRemoved("This blob is removed.");
                           // An input that was never given data has none to copy yet.
                           if (!blob->isInUse() && !blob->isEmpty()) {
                               throw NodraInvalidState("The source blob holds no data yet.");
                           }
                           const uint32_t input = destination.findInputIndexOfBlob(dst_blob_index);
                           // Cleared once the source and the target index have been accepted. A
                           // failing copy therefore cannot leave old results marked ready in the
                           // destination.
                           dst->resultsReady = 0;
                           destination.copyBlobData(input, blob);
                           return kStatusOk;
                       });
}

// ---- blobs and names

NODRA_API int nodraGetInputBlobCount(NODRANetwork* net, unsigned* count) {
    return networkCall(net, "nodraGetInputBlobCount", {}, [&] {
        required(count, "count") = static_cast<unsigned>(builtGraph(*net).inputCount());
        return kStatusOk;
    });
}

NODRA_API int nodraGetOutputBlobCount(NODRANetwork* net, unsigned* count) {
    return networkCall(net, "nodraGetOutputBlobCount", {}, [&] {
        required(count, "count") = static_cast<unsigned>(builtGraph(*net).outputCount());
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobCount(NODRANetwork* net, unsigned* count) {
    return networkCall(net, "nodraGetBlobCount", {}, [&] {
        // Every entry of the index table, so that each blob index below the count is valid.
        required(count, "count") = static_cast<unsigned>(builtGraph(*net).blobIndexSize());
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobIndexByInputIndex(NODRANetwork* net, unsigned* blob_index,
                                            unsigned input_index) {
    return networkCall(net, "nodraGetBlobIndexByInputIndex", {{"input_index", input_index}}, [&] {
        unsigned& index = required(blob_index, "blob_index");
        // There is no readability check because the answer is a graph input, which requireReadable
        // would let through for a protected model too.
        index = static_cast<unsigned>(builtGraph(*net).inputIndexToBlobIndex(input_index));
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobIndexByOutputIndex(NODRANetwork* net, unsigned* blob_index,
                                             unsigned output_index) {
    return networkCall(net, "nodraGetBlobIndexByOutputIndex", {{"output_index", output_index}},
                       [&] {
                           unsigned& index = required(blob_index, "blob_index");
                           index = static_cast<unsigned>(
                               builtGraph(*net).outputIndexToBlobIndex(output_index));
                           return kStatusOk;
                       });
}

NODRA_API int nodraFindBlobIndexByName(NODRANetwork* net, unsigned* blob_index, const char* name) {
    // Logged without arguments: a logged argument holds an integer, so the name does not appear in
    // the line.
    return networkCall(net, "nodraFindBlobIndexByName", {}, [&] {
        unsigned& index = required(blob_index, "blob_index");
        // Has to come before the call below, which builds a std::string from name; doing that from
        // null is undefined.
        if (!name) throw NodraInvalidArgument("name is null.");
        index = visibleBlobIndex(*net, name);
        // Reached only for a name that was found and may be seen; a refused name changes nothing
        // in the graph.
        builtGraph(*net).keepAfterRun(index);
        return kStatusOk;
    });
}

NODRA_API int nodraGetBlobNameLengthByIndex(NODRANetwork* net, unsigned blob_index,
                                            size_t* length) {
    return networkCall(net, "nodraGetBlobNameLengthByIndex", {{"blob_index", blob_index}}, [&] {
        size_t& result = required(length, "length");
        requireReadable(*net, blob_index);
        // Includes the terminating zero, so the result can be passed directly as buffer_size to
        // nodraFindBlobNameByIndex: "conv1" gives 6.
        result = builtGraph(*net).getBlobName(blob_index).size() + 1;
        return kStatusOk;
    });
}

NODRA_API int nodraFindBlobNameByIndex(NODRANetwork* net, char* buffer, size_t buffer_size,
                                       unsigned blob_index) {
    return networkCall(
        net, "nodraFindBlobNameByIndex",
        {{"buffer_size", static_cast<long long>(buffer_size)}, {"blob_index", blob_index}}, [&] {
            // Runs before the buffer is checked, so a withheld name gives the same refusal
            // whatever the buffer size and its length stays hidden.
            requireReadable(*net, blob_index);
            copyName(builtGraph(*net).getBlobName(blob_index), buffer, buffer_size);
            return kStatusOk;
        });
}
