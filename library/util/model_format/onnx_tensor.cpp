/*
 * Records the type, the dims and the position of the data while a tensor message is parsed, and
 * decodes the elements only when a getter asks for them. Parsing fills the data region,
 * setDataSource turns that region into a view, and the list getters then combine the element
 * count, getEncoding and viewFor before they read; without a view, reading elements throws. A
 * sparse tensor wraps two such tensors, values and indices, and passes most questions on to them.
 * The rewrite path is separate: it copies a message to an output stream and transcodes large float
 * payloads on the way.
 */
#include "util/model_format/onnx_tensor.h"

#include <algorithm>
#include <limits>

#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/weight_readers.h"
#include "util/shape.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using exceptions::NodraInternalInitializeFailed;
using exceptions::NodraUnimplemented;
using ptree::IPTree;

namespace {

// Field numbers by which onField recognises a payload. The number kept in dataField later decides
// the encoding, so a new payload field also needs a case in dataFieldKey and, unless it is raw, in
// getEncoding.
constexpr int32_t kFieldFloatData = 4;
constexpr int32_t kFieldInt32Data = 5;
constexpr int32_t kFieldInt64Data = 7;
constexpr int32_t kFieldRawData = 9;
constexpr int32_t kFieldDoubleData = 10;
constexpr int32_t kFieldUint64Data = 11;
constexpr int32_t kFieldCompressed = 31;

// The int32_t type lets these serve as case labels for dataType, which holds the number exactly as
// the model gives it.
constexpr int32_t kFloat = kDatatypeFloat32, kUint8 = kDatatypeUint8, kInt8 = kDatatypeInt8,
                  kUint16 = kDatatypeUint16, kInt16 = kDatatypeInt16, kInt32 = kDatatypeInt32,
                  kInt64 = kDatatypeInt64, kBool = kDatatypeBool, kFloat16 = kDatatypeFloat16,
                  kDouble = kDatatypeFloat64, kUint32 = kDatatypeUint32, kUint64 = kDatatypeUint64;

// The key under which raw data of a type is offered; empty for types without one.
const char* typedDataKey(int32_t dataType) {
    switch (dataType) {
    case kFloat: return "float_data";
    case kUint8: case kUint16: case kUint32: return "uint32_data";
    case kInt8: case kInt16: case kInt32: case kBool: return "int32_data";
    case kInt64: return "int64_data";
    case kFloat16: return "float16_data";
    case kDouble: return "double_data";
    case kUint64: return "uint64_data";
    default: return "";
    }
}

// A null result tells onField that the field is no payload. Compressed floats share the key of
// plain ones, so a reader of the tree sees no difference; getEncoding tells them apart.
const char* dataFieldKey(uint64_t field) {
    switch (field) {
    case kFieldFloatData: return "float_data";
    case kFieldInt32Data: return "int32_data";
    case kFieldInt64Data: return "int64_data";
    case kFieldRawData: return "raw_data";
    case kFieldDoubleData: return "double_data";
    case kFieldUint64Data: return "uint64_data";
    case kFieldCompressed: return "float_data";
    default: return nullptr;
    }
}

// A plain unsigned decimal: digits only, no sign, no blanks, no overflow.
uint64_t parseUnsigned(const std::string& text, const char* entry) {
    if (text.empty()) throw NodraBroken(concatMessage("Invalid external data ", entry, "."));
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            throw NodraBroken(concatMessage("Invalid external data ", entry, ": ", text));
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes
        // and gives the largest uint64_t, while digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            throw NodraBroken(concatMessage("Invalid external data ", entry, ": ", text));
        }
        value = value * 10 + digit;
    }
    return value;
}

// Allocates for the full count before reading, so callers first pass the count through viewFor,
// which refuses a shape larger than its data can fill.
template <typename T>
std::vector<T> readList(const std::shared_ptr<BlobDataSourceView>& view, uint64_t count,
                        WeightEncoding encoding, int32_t storedType) {
    std::vector<T> out(static_cast<size_t>(count));
    readAllElements(out.data(), count, view, encoding, storedType);
    return out;
}

}  // namespace

// ---- StringStringEntryProto

void StringStringEntryProto::onField(std::istream& stream, uint64_t fieldKey, uint64_t length,
                                     uint64_t) {
    const uint64_t field = fieldNumberOf(fieldKey);
    if (field == static_cast<uint64_t>(keyField)) key = readString(stream, length);
    else if (field == static_cast<uint64_t>(valueField)) value = readString(stream, length);
}

// ---- OnnxTensor

OnnxTensor::OnnxTensor() {
    // A message without dims stays at rank 0, which getShape reports as a scalar.
    rank = 0;
    dims.clear();
}

void OnnxTensor::addDim(uint64_t dim) {
    // Past the largest rank only the count grows, so a hostile dims list costs no
    // memory; parse refuses it.
    if (dims.size() <= nodra::core::kMaxShapeRank) dims.push_back(dim);
    // Stopping at the maximum keeps a huge list from wrapping round to a small rank that the check
    // in parse would accept.
    if (rank != UINT32_MAX) ++rank;
    addKey("dims");
}

void OnnxTensor::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    const uint64_t field = fieldNumberOf(key);
    switch (field) {
    case 1:
        // Unpacked (one value per occurrence) as the schema declares; a packed run is
        // accepted too.
        if (wireTypeOf(key) == WireLengthDelimited) {
            for (uint64_t dim : readPackedVarints(stream, length)) addDim(dim);
        } else {
            addDim(value);
        }
        break;
    case 2:
        // Keeps the low 32 bits. A negative int32 arrives sign-extended to 64 bits, so the varint
        // 0xFFFFFFFFFFFFFFFF becomes -1.
        dataType = static_cast<int32_t>(static_cast<uint32_t>(value));
        addKey("data_type");
        break;
    case 8:
        name = readString(stream, length);
        addKey("name");
        break;
    case 13: {
        StringStringEntryProto entry;
        entry.parse(stream, length);
        externalData.emplace(entry.key, entry.value);  // the first entry of a key wins
        break;
    }
    case 14:
        // Zero keeps the data in the model; one makes resolveExternalData replace the region after
        // parsing.
        if (value > 1) throw NodraInternalInitializeFailed("Unexpected data location value.");
        dataLocation = static_cast<uint8_t>(value);
        break;
    default:
        if (const char* dataKey = dataFieldKey(field)) {
            // Only the position and length are noted, so the stream must stand at the first
            // payload byte here. A later payload field replaces the region of an earlier one; the
            // empty location means the model itself.
            dataRegion.offset = static_cast<uint64_t>(static_cast<std::streamoff>(stream.tellg()));
            dataRegion.length = length;
            dataRegion.location.clear();
            dataField = static_cast<int32_t>(field);
            // The compressed form holds floats only, so the type is known even if the message has
            // no data_type.
            if (field == kFieldCompressed) dataType = kFloat;
            addKey(dataKey);
        }
        break;
    }
}

void OnnxTensor::parse(std::istream& stream, uint64_t length) {
    ProtoBufSerializable::parse(stream, length);
    // These steps wait for the whole message because fields may come in any order: data_type can
    // follow the raw data whose typed key depends on it. resolveExternalData must run before
    // replaceRawDataKey, as it marks external data as raw.
    nodra::core::checkModelDims(dims.data(), rank, "Tensor '" + name + "'");
    resolveExternalData();
    replaceRawDataKey();
}

void OnnxTensor::resolveExternalData() {
    if (dataLocation == 0) return;
    const auto entry = [this](const char* key) -> const std::string* {
        const auto found = externalData.find(key);
        return found == externalData.end() ? nullptr : &found->second;
    };
    const std::string* offset = entry("offset");
    const std::string* length = entry("length");
    const std::string* location = entry("location");
    // A missing offset means the start of the file. A missing length gives 0, for which
    // setDataSource creates no view.
    dataRegion.offset = offset ? parseUnsigned(*offset, "offset") : 0;
    dataRegion.length = length ? parseUnsigned(*length, "length") : 0;
    dataRegion.location = location ? *location : std::string();
    // External bytes are plain elements, so they take the same path as raw_data: getEncoding
    // answers Raw and the typed key is added next.
    dataField = kFieldRawData;
    // Without a location the region would address the model file itself.
    if (dataRegion.length > 0 && dataRegion.location.empty()) {
        throw NodraBroken("External data without a location.");
    }
}

void OnnxTensor::replaceRawDataKey() {
    if (dataField != kFieldRawData) return;
    const char* typed = typedDataKey(dataType);
    // A raw kFloat tensor thus offers "float_data" in place of "raw_data", and readers need not
    // know how it was stored. A type without a typed key just loses "raw_data". For external data
    // there may be no such key, and removing it then does nothing.
    if (*typed != '\0') addKey(typed);
    removeKey("raw_data");
}

uint64_t OnnxTensor::rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                  uint64_t length, RewriteOptions options) {
    const uint64_t field = fieldNumberOf(key);
    // Raw bytes do not tell their element type, so they count as floats only when dataType says
    // so; the other two fields hold floats by definition.
    const bool floatData = field == kFieldFloatData || field == kFieldCompressed ||
                           (field == kFieldRawData && dataType == kFloat);
    // The limit itself is excluded: with minBytes 1024 a payload of 1024 bytes is not transcoded
    // and one of 1025 is. A negative minBytes lifts the limit.
    const bool longEnough =
        options.minBytes < 0 || length > static_cast<uint64_t>(options.minBytes);
    if (!floatData || !longEnough) {
        return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
    const bool toCompressed =
        transcodeFloatPayload(out, in, length, field == kFieldCompressed, options);
    // The key describes the form written, not the one read: a payload that came in as float_data
    // leaves as raw or compressed data.
    return makeKey(toCompressed ? kFieldCompressed : kFieldRawData, WireLengthDelimited);
}

void OnnxTensor::setDataSource(const std::shared_ptr<BlobDataSource>& source) {
    // An empty region or a null source leaves dataView as it was, and no error appears until a
    // getter needs the data.
    if (dataRegion.length == 0 || !source) return;
    // The offset counts from the start of whichever source is chosen, the model or the external
    // file.
    if (dataRegion.location.empty()) {
        dataView = source->createView(dataRegion.offset, dataRegion.length);
    } else {
        dataView = source->openExternalFile(dataRegion.location)
                       ->createView(dataRegion.offset, dataRegion.length);
    }
}

nodra::core::Shape OnnxTensor::getShape() {
    if (rank == 0) return nodra::core::Shape::makeScalar();
    return nodra::core::Shape(dims);
}

// The default also covers float_data and double_data: protobuf packs fixed-width values back to
// back, which is the same layout as raw data. The integer fields are packed as varints instead.
WeightEncoding OnnxTensor::getEncoding() {
    switch (dataField) {
    case kFieldInt32Data:
    case kFieldInt64Data:
    case kFieldUint64Data: return WeightEncoding::VarInt;
    case kFieldCompressed: return WeightEncoding::Compressed;
    default: return WeightEncoding::Raw;
    }
}

// Every element read of this class passes here first. For example, ten raw floats need 40 bytes,
// so a window of 36 is refused before anything is allocated. The result refers to the member
// dataView, so setDataSource must not run while a caller still uses it.
const std::shared_ptr<BlobDataSourceView>& OnnxTensor::viewFor(uint64_t count,
                                                               WeightEncoding encoding,
                                                               int32_t storedType) const {
    if (!dataView) throw NodraBroken(concatMessage("Tensor \"", name, "\" has no data."));
    if (count > maxElementsInWindow(dataView->length, encoding, storedType)) {
        throw NodraBroken("Weight data is shorter than its shape.");
    }
    return dataView;
}

std::string OnnxTensor::getString(const std::string& key, const std::string& defaultValue) {
    if (key == "name" && !name.empty()) return name;
    if (key == "raw_data" && dataView) return readBytesAsString(dataView);
    return defaultValue;
}

uint32_t OnnxTensor::getUInt(const std::string& key, uint32_t defaultValue) {
    // Type 0 counts as not set and yields the caller's default, whereas data_location is always
    // answered and ignores the default.
    if (key == "data_type" && dataType != 0) return static_cast<uint32_t>(dataType);
    if (key == "data_location") return dataLocation != 0 ? 1 : 0;
    return defaultValue;
}

std::vector<int32_t> OnnxTensor::getIntList(const std::string& key) {
    if (key != "int32_data") return {};
    // Lists the types whose every value fits int32_t. Other types get an empty list, not an error.
    switch (dataType) {
    case kUint8: case kInt8: case kUint16: case kInt16: case kInt32: case kBool: break;
    default: return {};
    }
    const uint64_t count = getElementCount();
    // Returns before viewFor, so a tensor with a zero dimension needs no data at all. The other
    // getters for plain elements do the same.
    if (count == 0) return {};
    const WeightEncoding encoding = getEncoding();
    const auto& view = viewFor(count, encoding, dataType);
    return readList<int32_t>(view, count, encoding, dataType);
}

std::vector<float> OnnxTensor::getFloatList(const std::string& key) {
    if (key == "float_data") {
        const WeightEncoding encoding = getEncoding();
        if (encoding == WeightEncoding::Compressed) {
            // All decoded values, but no more than the tensor's shape holds.
            const uint64_t count = getElementCount();
            // Zero switches off the length check and leaves the test for a view: the size of a
            // compressed payload does not tell how many values it holds. The real count limits the
            // decoder instead.
            const auto& view = viewFor(0, encoding, kFloat);
            const DecodedFloats decoded = readCompressedFloats(view, count);
            return std::vector<float>(decoded.values.get(), decoded.values.get() + decoded.count);
        }
        const uint64_t count = getElementCount();
        if (count == 0) return {};
        const auto& view = viewFor(count, encoding, kFloat);
        return readList<float>(view, count, encoding, kFloat);
    }
    // Half floats come out widened to float, so callers need no 16-bit type.
    if (key == "float16_data") {
        const uint64_t count = getElementCount();
        if (count == 0) return {};
        const auto& view = viewFor(count, WeightEncoding::Raw, kFloat16);
        return readList<float>(view, count, WeightEncoding::Raw, kFloat16);
    }
    return {};
}

std::vector<int64_t> OnnxTensor::getInt64List(const std::string& key) {
    // Dims are answered before any look at type or data, so they can be read without a data
    // source.
    if (key == "dims") return std::vector<int64_t>(dims.begin(), dims.end());
    if (key != "int64_data") return {};
    const uint64_t count = getElementCount();
    if (count == 0) return {};
    const WeightEncoding encoding = getEncoding();
    const auto& view = viewFor(count, encoding, kInt64);
    return readList<int64_t>(view, count, encoding, kInt64);
}

std::vector<uint64_t> OnnxTensor::getUInt64List(const std::string& key) {
    if (key != "uint64_data" || (dataType != kUint32 && dataType != kUint64)) return {};
    const uint64_t count = getElementCount();
    if (count == 0) return {};
    const WeightEncoding encoding = getEncoding();
    // The stored type goes along because raw kUint32 elements take 4 bytes and kUint64 elements 8,
    // although both are returned as uint64_t.
    const auto& view = viewFor(count, encoding, dataType);
    return readList<uint64_t>(view, count, encoding, dataType);
}

std::vector<double> OnnxTensor::getDoubleList(const std::string& key) {
    if (key != "double_data") return {};
    const uint64_t count = getElementCount();
    if (count == 0) return {};
    // The encoding can be fixed: double_data and raw doubles are both plain 8-byte values.
    const auto& view = viewFor(count, WeightEncoding::Raw, kDouble);
    return readList<double>(view, count, WeightEncoding::Raw, kDouble);
}

// ---- OnnxSparseTensor

void OnnxSparseTensor::onField(std::istream& stream, uint64_t key, uint64_t length,
                               uint64_t value) {
    switch (fieldNumberOf(key)) {
    case 1:
        // A fresh tensor per occurrence keeps fields of a repeated one from mixing with the
        // earlier. Its own parse also checks its dims and replaces its raw key, which readIndices
        // relies on.
        values = std::make_shared<OnnxTensor>();
        values->parse(stream, length);
        addKey("values");
        break;
    case 2:
        indices = std::make_shared<OnnxTensor>();
        indices->parse(stream, length);
        addKey("indices");
        break;
    case 3:
        if (wireTypeOf(key) == WireLengthDelimited) {
            for (uint64_t dim : readPackedVarints(stream, length)) addDim(dim);
        } else {
            addDim(value);
        }
        break;
    default:
        break;
    }
}

void OnnxSparseTensor::addDim(uint64_t dim) {
    // Unlike OnnxTensor, this refuses the excess dimension at once. The call passes a count but no
    // sizes, so checkModelDims has to reject the count before it reads any size.
    if (dims.size() >= nodra::core::kMaxShapeRank)
        nodra::core::checkModelDims(nullptr, dims.size() + 1, "Sparse tensor");
    dims.push_back(static_cast<int64_t>(dim));
    addKey("dims");
}

uint64_t OnnxSparseTensor::rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                        uint64_t length, RewriteOptions options) {
    const uint64_t field = fieldNumberOf(key);
    if (field != 1 && field != 2) {
        return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
    // Values and indices are nested messages, so a temporary tensor rewrites them and float
    // payloads inside get the same transcoding. The field itself stays what it was, hence the
    // unchanged key.
    OnnxTensor tensor;
    tensor.rewrite(out, in, options);
    return key;
}

nodra::core::Shape OnnxSparseTensor::getShape() {
    std::vector<uint64_t> sizes;
    sizes.reserve(dims.size());
    for (int64_t dim : dims) {
        // The sign must be tested before the cast, which would turn -1 into 18446744073709551615.
        if (dim < 0) throw NodraBroken("Sparse tensor has a negative dimension.");
        sizes.push_back(static_cast<uint64_t>(dim));
    }
    nodra::core::checkModelDims(sizes, "Sparse tensor");
    return nodra::core::Shape(sizes);
}

// Counts the stored values, not the cells of getShape: a 100 by 100 tensor with 5 values answers
// 5, not 10000.
uint64_t OnnxSparseTensor::getElementCount() {
    if (!values) throw NodraBroken("Sparse tensor has no values.");
    return values->getElementCount();
}

int32_t OnnxSparseTensor::getDataType() {
    if (!values) throw NodraBroken("Sparse tensor has no values.");
    return values->getDataType();
}

// No single region describes a sparse tensor, as values and indices each have their own; ask those
// two instead.
WeightDataRegion OnnxSparseTensor::getDataRegion() { throw NodraUnimplemented(""); }

// A child that was not parsed fails like an unknown name, so callers should check count first.
IPTree& OnnxSparseTensor::getChild(const std::string& key) {
    if (key == "values" && values) return *values;
    if (key == "indices" && indices) return *indices;
    failUnknownKey(key);
}

std::vector<int64_t> OnnxSparseTensor::getInt64List(const std::string& key) {
    if (key == "dims") return dims;
    return {};
}

// Chooses the getter by the recorded keys, which works for raw indices too because parsing gave
// them a typed key. Should several keys be present, their lists are joined in the order below.
std::vector<int32_t> OnnxSparseTensor::readIndices() {
    if (!indices) throw NodraBroken("Sparse tensor has no indices.");
    std::vector<int32_t> out;
    if (indices->count("int32_data") > 0) {
        const auto list = indices->getIntList("int32_data");
        out.insert(out.end(), list.begin(), list.end());
    }
    if (indices->count("int64_data") > 0) {
        for (int64_t v : indices->getInt64List("int64_data")) {
            // Keeps the low 32 bits, so small negative indices survive: -1 becomes 0xFFFFFFFF and
            // then -1 again.
            out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
        }
    }
    if (indices->count("uint64_data") > 0) {
        for (uint64_t v : indices->getUInt64List("uint64_data")) {
            out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
        }
    }
    return out;
}

}  // namespace nodra::util::protobuf_model
