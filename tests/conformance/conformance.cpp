/*
 * Decodes ONNX tensors and models into float values and names, compares outputs with them, and
 * turns the results of test cases into one-line records held against a stored list. Reading goes
 * from a file's bytes through the protobuf parser to a shape and a vector of floats, with narrow
 * float formats decoded bit by bit. Comparisons return text, where an empty string means a match,
 * while broken input is thrown as a runtime_error. The lines made by formatLine are the ones
 * parseExpectations reads back, so the two must keep the same field order and words. checkResults
 * only reports differences, and updateExpectations builds the new list to be written out. The
 * functions share no changing state.
 */
#include "conformance/conformance.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "util/datatype.h"
#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"
#include "util/model_format/weight_readers.h"

namespace nodra::conformance {

namespace fs = std::filesystem;
using namespace nodra::util::protobuf_model;

namespace {

// Binary mode matters: protobuf bytes must arrive unchanged, with no newline translation.
std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strings, complex numbers and the bit-pattern types are not in the list, so readTensorBytes
// refuses them unless it has chosen an integer type to carry their patterns.
bool readableAsFloat(int32_t type) {
    // The types the weight readers convert to float.
    static const int32_t kReadable[] = {
        util::kDatatypeFloat32, util::kDatatypeUint8,  util::kDatatypeInt8,
        util::kDatatypeUint16,  util::kDatatypeInt16,  util::kDatatypeInt32,
        util::kDatatypeInt64,   util::kDatatypeBool,   util::kDatatypeFloat16,
        util::kDatatypeFloat64, util::kDatatypeUint32, util::kDatatypeUint64};
    return std::find(std::begin(kReadable), std::end(kReadable), type) != std::end(kReadable);
}

// Element types held as bit patterns (bfloat16 and the float8 formats) and the
// width in bytes of each pattern.
uint32_t patternBytes(int32_t type) {
    // Zero stands for "not a bit-pattern type", and callers test for it.
    switch (type) {
    case util::kDatatypeBfloat16: return 2;
    case kFloat8E4M3FN:
    case kFloat8E4M3FNUZ:
    case kFloat8E5M2:
    case kFloat8E5M2FNUZ: return 1;
    default: return 0;
    }
}

// Integer types wide enough to carry patterns of `bytes` bytes.
bool carriesPatterns(int32_t stored, uint32_t bytes) {
    // One-byte integers can carry float8 patterns only; the wider ones take float8 and bfloat16
    // alike. Signed carriers work because decodeSmallFloat masks the upper bits: an int8 of -128
    // arrives as 0xFFFFFF80 and is cut to 0x80.
    switch (stored) {
    case util::kDatatypeUint8:
    case util::kDatatypeInt8: return bytes == 1;
    case util::kDatatypeUint16:
    case util::kDatatypeInt16:
    case util::kDatatypeInt32: return true;
    default: return false;
    }
}

// Adds names for the float8, string and complex types and leaves the others to datatypeName. It
// serves the error text of readTensorBytes.
std::string typeName(int32_t type) {
    switch (type) {
    case kFloat8E4M3FN: return "float8e4m3fn";
    case kFloat8E4M3FNUZ: return "float8e4m3fnuz";
    case kFloat8E5M2: return "float8e5m2";
    case kFloat8E5M2FNUZ: return "float8e5m2fnuz";
    case util::kDatatypeString: return "string";
    case util::kDatatypeComplex64: return "complex64";
    case util::kDatatypeComplex128: return "complex128";
    default: return util::datatypeName(type);
    }
}

}  // namespace

// ---- tensors and models

float decodeSmallFloat(uint32_t bits, int32_t elementType) {
    // A bfloat16 is the upper half of a float32, so shifting it into place gives the exact value:
    // 0x3F80 becomes 0x3F800000, which is 1.0. memcpy reinterprets the bits without breaking the
    // aliasing rules.
    if (elementType == util::kDatatypeBfloat16) {
        const uint32_t wide = (bits & 0xFFFFu) << 16;
        float value;
        std::memcpy(&value, &wide, sizeof value);
        return value;
    }
    // Sign, exponent and mantissa widths and the bias of each float8 format; the FNUZ
    // formats have one NaN (0x80) and no negative zero, E4M3FN has no infinity and NaN
    // at all exponent and mantissa bits set, E5M2 has IEEE infinities and NaNs.
    int exponentBits = 4, bias = 7;
    // The starting values are those of E4M3FN, which is why its case changes nothing.
    bool fnuz = false;
    switch (elementType) {
    case kFloat8E4M3FN: break;
    case kFloat8E4M3FNUZ: bias = 8; fnuz = true; break;
    case kFloat8E5M2: exponentBits = 5; bias = 15; break;
    case kFloat8E5M2FNUZ: exponentBits = 5; bias = 16; fnuz = true; break;
    default: throw std::runtime_error("not a small float type: " + std::to_string(elementType));
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bits &= 0xFFu;
    // Seven bits remain beside the sign, which leaves 3 mantissa bits with a 4-bit exponent and 2
    // with a 5-bit one.
    const int mantissaBits = 7 - exponentBits;
    const uint32_t mantissa = bits & ((1u << mantissaBits) - 1);
    const uint32_t exponent = (bits >> mantissaBits) & ((1u << exponentBits) - 1);
    const bool negative = (bits & 0x80u) != 0;
    // The special patterns must be caught before the arithmetic below, which would turn this one
    // into minus zero.
    if (fnuz && bits == 0x80u) return nan;
    const uint32_t top = (1u << exponentBits) - 1;
    // Only 0x7F and 0xFF are NaN here. The neighbour 0x7E, exponent 15 and mantissa 6, is the
    // finite value 14 * 2^5 = 448.
    if (elementType == kFloat8E4M3FN && exponent == top && mantissa == 7u) return nan;
    // 0x7C and 0xFC are the infinities, and the same exponent with a nonzero mantissa is NaN.
    // E5M2FNUZ does not come in here: its top exponent holds ordinary numbers.
    if (elementType == kFloat8E5M2 && exponent == top) {
        if (mantissa != 0) return nan;
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    // Exponent 0 marks a subnormal, which has no hidden leading bit and uses the exponent of 1. In
    // E4M3FN, 0x38 has exponent 7 and mantissa 0, so it is 8 * 2^(7-7-3) = 1, while 0x01 is 1 *
    // 2^(1-7-3) = 2^-9.
    const float magnitude =
        exponent == 0 ? std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits)
                      : std::ldexp(static_cast<float>(mantissa + (1u << mantissaBits)),
                                   static_cast<int>(exponent) - bias - mantissaBits);
    return negative ? -magnitude : magnitude;
}

// True for the integer types and bool. Every other number gives false, including the float,
// bit-pattern, string and complex types.
bool isExactType(int32_t elementType) {
    switch (elementType) {
    case util::kDatatypeUint8:
    case util::kDatatypeInt8:
    case util::kDatatypeUint16:
    case util::kDatatypeInt16:
    case util::kDatatypeInt32:
    case util::kDatatypeInt64:
    case util::kDatatypeBool:
    case util::kDatatypeUint32:
    case util::kDatatypeUint64: return true;
    default: return false;
    }
}

// Parses the tensor, settles how its elements are stored and what they mean, checks shape and
// payload size, and only then reads the values. declaredType matters only if it is a bit-pattern
// type and the tensor stores integers that can carry it. An empty tensor comes back with its dims
// and no values.
TensorFile readTensorBytes(const std::string& bytes, int32_t declaredType) {
    OnnxTensor tensor;
    // The data source gets the pointer, the length and the shared owner of this copy, so the
    // string must not be changed after this. The stream works on a copy of its own.
    auto owner = std::make_shared<std::string>(bytes);
    try {
        std::istringstream stream(*owner);
        tensor.parseAll(stream);
        tensor.setDataSource(makeMemoryDataSource(owner->data(), owner->size(), owner));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("broken tensor: ") + e.what());
    }
    TensorFile out;
    out.name = tensor.name;
    out.dataType = tensor.dataType;
    // Zero is ONNX's undefined element type; it is refused before any decision is based on the
    // type.
    if (tensor.dataType == 0) throw std::runtime_error("not a tensor (no element type)");
    // Bit patterns: a bfloat16 or float8 tensor, or an integer tensor carrying the
    // patterns of the type the model declares.
    out.elementType = tensor.dataType;
    // Zero means the elements are read as plain numbers; otherwise this is the integer type their
    // patterns are read through. A uint16 tensor with declaredType bfloat16 gets carrier uint16
    // and elementType bfloat16, while dataType stays uint16. With declaredType float32 the same
    // tensor is read as ordinary integers.
    int32_t patternCarrier = 0;
    // The tensor's own pattern type comes first, so declaredType cannot reinterpret a tensor that
    // already says it is bfloat16 or float8.
    if (patternBytes(tensor.dataType) != 0) {
        // raw_data holds the patterns at their own width, the int32 field one per value.
        patternCarrier =
            patternBytes(tensor.dataType) == 2 ? util::kDatatypeUint16 : util::kDatatypeUint8;
    } else if (patternBytes(declaredType) != 0 &&
               carriesPatterns(tensor.dataType, patternBytes(declaredType))) {
        patternCarrier = tensor.dataType;
        out.elementType = declaredType;
    }
    if (patternCarrier == 0 && !readableAsFloat(tensor.dataType)) {
        throw std::runtime_error("element type " + typeName(tensor.dataType) +
                                 " has no float form");
    }
    // The shape is the last `rank` stored dimensions.
    const size_t rank = std::min<size_t>(tensor.rank, tensor.dims.size());
    // Starting at 1 gives a scalar, which has no dimensions, its one element.
    uint64_t count = 1;
    // rank was limited to the number of stored dimensions, so this subtraction cannot wrap below
    // zero.
    for (size_t i = tensor.dims.size() - rank; i < tensor.dims.size(); ++i) {
        const uint64_t d = tensor.dims[i];
        // A negative dimension, seen as unsigned, lands above this limit and is refused too.
        if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw std::runtime_error("dimension out of range");
        }
        out.dims.push_back(static_cast<int64_t>(d));
        // Tests the product before it is formed: for 2^32 times 2^32 the quotient is 2^32 - 1,
        // which count exceeds. The test for zero prevents a division by zero.
        if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d) {
            throw std::runtime_error("element count overflows");
        }
        count *= d;
    }
    // With a zero dimension there is nothing to read, so the payload is not looked at and may be
    // absent.
    if (count == 0) return out;
    // No more elements than the payload can hold: nothing is allocated for data that
    // is not there.
    const uint64_t payload = tensor.dataView ? tensor.dataView->length : 0;
    // Both the size limit and the read go by the stored type, not by elementType.
    const int32_t storedAs = patternCarrier != 0 ? patternCarrier : tensor.dataType;
    if (count > maxElementsInWindow(payload, tensor.getEncoding(), storedAs)) {
        throw std::runtime_error("tensor data is shorter than its shape");
    }
    out.values.resize(count);
    try {
        if (patternCarrier != 0) {
            // Patterns are fetched as integers first, since converting them to float as numbers
            // would lose their meaning. The decoding then follows elementType, because a carrier
            // such as uint16 does not tell which format it holds.
            std::vector<int32_t> patterns(count);
            readAllElements(patterns.data(), count, tensor.dataView, tensor.getEncoding(),
                            storedAs);
            for (uint64_t i = 0; i < count; ++i) {
                out.values[i] =
                    decodeSmallFloat(static_cast<uint32_t>(patterns[i]), out.elementType);
            }
        } else {
            readAllElements(out.values.data(), count, tensor.dataView, tensor.getEncoding(),
                            tensor.dataType);
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("broken tensor data: ") + e.what());
    }
    return out;
}

TensorFile readTensorFile(const fs::path& path, int32_t declaredType) {
    return readTensorBytes(readWholeFile(path), declaredType);
}

namespace {

// Exactly one of two things describes a typed value: elemType for a tensor, or nonTensorKind for
// the rest.
GraphValue graphValueOf(const OnnxValueInfo& info) {
    GraphValue value;
    value.name = info.name;
    // A value without type information keeps its name and the defaults of GraphValue.
    if (!info.type) return value;
    if (std::holds_alternative<std::shared_ptr<OnnxTypeSequence>>(info.type->value)) {
        value.nonTensorKind = "sequence";
        return value;
    }
    // std::get throws if the variant holds another alternative, so the sequence case has to be
    // dealt with first.
    const auto& tensor = std::get<std::shared_ptr<OnnxTypeTensor>>(info.type->value);
    if (!tensor) {
        // A type that is neither a tensor nor a sequence (optional, map, sparse tensor).
        value.nonTensorKind = "non-tensor";
        return value;
    }
    value.elemType = tensor->elemType;
    return value;
}

}  // namespace

// Lists the graph's inputs and outputs in the order of the model, which callers can match by
// position. An unreadable file, a parse error or a model without a graph throws.
ModelValues readModelValues(const fs::path& modelPath) {
    const std::string bytes = readWholeFile(modelPath);
    OnnxModel model;
    try {
        std::istringstream stream(bytes);
        model.parseAll(stream);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("broken model: ") + e.what());
    }
    if (!model.graph) throw std::runtime_error("model has no graph");
    ModelValues values;
    for (const auto& input : model.graph->inputs) values.inputs.push_back(graphValueOf(*input));
    for (const auto& output : model.graph->outputs) {
        values.outputs.push_back(graphValueOf(*output));
    }
    // ONNX lets an initializer appear among the graph inputs as well; these names let a caller
    // tell such inputs from those that need data.
    for (const auto& init : model.graph->initializers) values.initializers.insert(init->name);
    return values;
}

// ---- comparison

bool closeEnough(float expected, float actual, const Tolerance& tolerance) {
    // NaN matches NaN and nothing else. This has to be settled first, as every comparison with NaN
    // is false.
    const bool nanExpected = std::isnan(expected), nanActual = std::isnan(actual);
    if (nanExpected || nanActual) return nanExpected && nanActual;
    // Infinities must be equal, sign included. Without this test an infinite expected value would
    // make the relative bound infinite as well and let a finite result such as 1 pass.
    if (std::isinf(expected) || std::isinf(actual)) return expected == actual;
    // The bound scales with the expected value, so swapping the arguments can change the answer.
    // With atol 0.001, rtol 0.01 and expected 100 the bound is 1.001: 101 passes and 101.1 does
    // not.
    const double e = expected, a = actual;
    return std::fabs(a - e) <= tolerance.atol + tolerance.rtol * std::fabs(e);
}

// The element count comes from expected alone, so actual must point to at least that many values;
// compare the shapes before calling this.
std::string compareValues(const std::vector<float>& expected, const float* actual,
                          const Tolerance& tolerance) {
    size_t mismatches = 0;
    size_t first = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (closeEnough(expected[i], actual[i], tolerance)) continue;
        if (mismatches == 0) first = i;
        ++mismatches;
    }
    if (mismatches == 0) return "";
    std::ostringstream text;
    // Nine significant digits tell any two different floats apart, so a mismatch does not print as
    // two equal numbers.
    text.precision(9);
    text << mismatches << " of " << expected.size() << " elements differ, first at " << first
         << ": got " << actual[first] << " expected " << expected[first];
    return text.str();
}

// Membership is exact, with no tolerance. A NaN is therefore always outside, and -0 counts as 0.
// No elements at all gives a match.
std::string compareToValueSet(const float* actual, size_t count,
                              const std::vector<float>& allowed) {
    size_t outside = 0;
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::find(allowed.begin(), allowed.end(), actual[i]) != allowed.end()) continue;
        if (outside == 0) first = i;
        ++outside;
    }
    if (outside == 0) return "";
    std::ostringstream text;
    text.precision(9);
    text << outside << " of " << count << " elements outside the allowed values, first at " << first
         << ": " << actual[first];
    return text.str();
}

// Finds the first row of the blob table with this name and returns its datatype column, or an
// empty string if there is none.
std::string summaryDatatype(const std::string& summary, const std::string& blobName) {
    std::istringstream lines(summary);
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        // Any line that begins with four equals signs ends the current table, and only the exact
        // heading opens the wanted one.
        if (line.compare(0, 4, "====") == 0) {
            inTable = line == "====BlobInfo====";
            continue;
        }
        // "<index>\t<name>\t<datatype>\t...", the index in digits (not the heading
        // row); the name may hold anything but a tab.
        if (!inTable || line.empty() || line[0] < '0' || line[0] > '9') continue;
        const size_t nameStart = line.find('\t');
        if (nameStart == std::string::npos) continue;
        const size_t nameEnd = line.find('\t', nameStart + 1);
        if (nameEnd == std::string::npos) continue;
        // The whole field is compared, so conv1 does not match a row for conv10.
        if (line.compare(nameStart + 1, nameEnd - nameStart - 1, blobName) != 0) continue;
        const size_t typeEnd = line.find('\t', nameEnd + 1);
        // The datatype may be the last field of the row. In "3\tx\tfloat\t8" the tabs are at 1, 3
        // and 9, so 5 characters are taken from position 4: "float".
        return line.substr(
            nameEnd + 1, typeEnd == std::string::npos ? std::string::npos : typeEnd - nameEnd - 1);
    }
    return "";
}

// Yields one entry for each layer row with a measured time, in the order of the table. A summary
// made without the profile columns yields none.
std::vector<LayerPlacement> summaryPlacements(const std::string& summary) {
    std::vector<LayerPlacement> placements;
    std::istringstream lines(summary);
    std::string line;
    bool inTable = false;
    bool timed = false;  // the table has the profile columns
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "====") == 0) {
            inTable = line == "====LayerInfo====";
            // Each table has to show the time column in its own heading row; the answer for an
            // earlier table must not carry over.
            timed = false;
            continue;
        }
        if (!inTable || line.empty()) continue;
        std::vector<std::string> fields;
        // Empty fields are kept, so the column numbers used below stay right: "a\t\tb" gives three
        // fields.
        for (size_t start = 0;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // The heading row, then "<index>\t<name>\t<type>\t<time>\t..." with the index
        // in digits.
        if (line[0] < '0' || line[0] > '9') {
            timed = fields.size() > 3 && fields[3].compare(0, 9, "InferTime") == 0;
            continue;
        }
        // timed is set by the heading row, so a row that comes before it is passed over. A layer
        // whose time is N/A is left out, so it counts neither for nor against the device.
        if (!timed || fields.size() < 4 || fields[3] == "N/A") continue;
        const std::string& type = fields[2];
        const std::string suffix = "_DNN";
        // The length test keeps the subtraction from wrapping, and a type that consists of the
        // suffix alone does not count.
        const bool onDevice = type.size() > suffix.size() &&
                              type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
        placements.push_back({fields[1], type, onDevice});
    }
    return placements;
}

std::string elementTypeName(int32_t elementType) { return util::datatypeName(elementType); }

// Dimensions 2 and 3 give "[2,3]", and a scalar gives "[]".
std::string formatDims(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

// The rank counts as well as the sizes: [1,3] and [3] differ although both hold three elements.
std::string compareDims(const std::vector<int64_t>& expected, const std::vector<int64_t>& actual) {
    if (expected == actual) return "";
    return "shape " + formatDims(actual) + " expected " + formatDims(expected);
}

// ---- outcomes and expectations

const char* outcomeName(Outcome outcome) {
    // These words are also the categories parseExpectations accepts, so a change here must be made
    // there too.
    switch (outcome) {
    case Outcome::Pass: return "pass";
    case Outcome::Refused: return "refused";
    case Outcome::Fail: return "fail";
    case Outcome::Skipped: return "skipped";
    }
    return "?";
}

// Makes text fit for the end of an expectations line: runs of white space become one space, and
// the length is bounded.
std::string shortReason(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        const bool space =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (space) {
            // The space is only noted here and written before the next visible character, which
            // drops blanks at both ends: "  a \n b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        // Control characters would break the one-line format.
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
    // The limit counts bytes and includes the dots: a text of 200 bytes becomes its first 157 and
    // "...".
    constexpr size_t kMax = 160;
    if (out.size() > kMax) out = out.substr(0, kMax - 3) + "...";
    return out;
}

// The rule goes between name and category, where parseExpectations looks for it. A refused case
// gives a line such as "dir/x refused 3 bad shape". A pass never shows its reason, only the word
// dnn if it ran wholly on the device.
std::string formatLine(const std::string& name, const CaseResult& result, const std::string& rule) {
    std::string line = name + (rule.empty() ? "" : " " + rule) + " " + outcomeName(result.outcome);
    if (result.outcome == Outcome::Refused) line += " " + std::to_string(result.status);
    const std::string reason = shortReason(result.reason);
    if (result.outcome != Outcome::Pass && !reason.empty()) line += " " + reason;
    if (result.outcome == Outcome::Pass && result.onDevice()) line += " dnn";
    return line;
}

// In the strict form the first bad line throws. The lenient form drops bad lines and keeps the
// rest, so a damaged list can still be used as a starting point.
Expectations parseExpectations(std::istream& in, bool lenient) {
    Expectations out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Comments and blank lines are counted too, so the number in a message is that of the line
        // in the file.
        ++number;
        // Accepts files with CRLF line ends, whose carriage return would otherwise stay in the
        // stored line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (lenient) {
            static const char* const kMarkers[] = {"<<<<<<<", "|||||||", "=======", ">>>>>>>"};
            // Only the marker lines of a merge conflict go; the entries of both sides are read. If
            // both list a case, the upper one stays.
            if (std::any_of(std::begin(kMarkers), std::end(kMarkers),
                            [&](const char* marker) { return line.compare(0, 7, marker) == 0; })) {
                continue;
            }
        }
        std::istringstream fields(line);
        std::string name, category;
        fields >> name >> category;
        bool skipLine = false;
        // In the lenient form this returns and the parsing runs on, so skipLine has to be tested
        // before the entry is stored.
        auto fail = [&](const std::string& why) {
            if (lenient) {
                skipLine = true;
                return;
            }
            throw std::runtime_error("expectations line " + std::to_string(number) + ": " + why +
                                     ": " + line);
        };
        Expectations::Entry entry;
        const std::string rulePrefix = "values=";
        // "x values=0,1 pass" gives the rule "values=0,1" with allowed values 0 and 1; the next
        // field is then read as the category.
        if (category.compare(0, rulePrefix.size(), rulePrefix) == 0) {
            entry.rule = category;
            std::istringstream list(category.substr(rulePrefix.size()));
            for (std::string item; std::getline(list, item, ',');) {
                char* end = nullptr;
                const float value = std::strtof(item.c_str(), &end);
                // strtof stops at the first character it cannot use, so "1.5x" leaves end on the
                // x. An empty item would leave end on the terminator and needs its own test.
                if (item.empty() || *end != '\0') {
                    fail("a rule value is not a number");
                    break;
                }
                entry.allowedValues.push_back(value);
            }
            if (entry.allowedValues.empty()) fail("a rule without values");
            if (skipLine) continue;
            category.clear();
            fields >> category;
        }
        if (category == "pass") {
            entry.outcome = Outcome::Pass;
            std::string word;
            if (fields >> word) {
                if (word == "dnn") {
                    entry.dnn = true;
                } else if (word == "device-dnn") {
                    entry.deviceDnn = true;
                } else {
                    fail("unknown word '" + word + "' after pass");
                }
            }
        } else if (category == "refused") {
            entry.outcome = Outcome::Refused;
            long long status = 0;
            // The status only has to be a number. It is not stored apart, but stays in the entry's
            // line.
            if (!(fields >> status)) fail("a refusal needs a status");
        } else if (category == "fail") {
            entry.outcome = Outcome::Fail;
        } else if (category == "skipped") {
            entry.outcome = Outcome::Skipped;
        } else {
            fail("unknown category '" + category + "'");
        }
        if (skipLine) continue;
        // The line is kept as it was written, without the blanks around it, so an entry that does
        // not change is written back with the same text.
        entry.line = line.substr(start);
        while (!entry.line.empty() && (entry.line.back() == ' ' || entry.line.back() == '\t')) {
            entry.line.pop_back();
        }
        // A repeated case: an error, or in the lenient form the first line stays.
        if (!out.entries.emplace(name, entry).second) fail("case listed twice");
    }
    return out;
}

// Writes a fixed heading and then the stored lines. Every heading line starts with #, so
// parseExpectations passes over it; other comments of a parsed list are not kept.
void writeExpectations(std::ostream& out, const Expectations& expectations) {
    out << "# Expected outcome of each ONNX backend test case (tests/conformance).\n"
           "# <case> pass | refused <status> <reason> | fail <reason> | skipped <reason>\n"
           "# Only pass against not pass is checked; reasons are informational. Rewrite\n"
           "# with: NODRA_CONFORMANCE_UPDATE=1 ctest -R conformance.onnx (in build/test).\n"
           "# A case listed as skipped by hand (too large to run cheaply) is not run.\n"
           "# <case> values=a,b <category>: outputs checked by shape, type and range only.\n"
           "# <case> pass dnn: every layer that ran at prediction time ran on the device.\n"
           "# <case> pass device-dnn: so on a device; its host emulation may use the CPU.\n";
    for (const auto& [name, entry] : expectations.entries) out << entry.line << "\n";
}

// Returns one message for each difference, and an empty list if the results agree with the
// expectations. A case that is not listed counts as not passing, and a change between refused,
// fail and skipped is no problem. Placement is looked at only when the outcome agrees, so a case
// gives at most one message.
std::vector<std::string> checkResults(const Expectations& expectations,
                                      const std::map<std::string, CaseResult>& results,
                                      bool complete, bool emulatedDevice) {
    std::vector<std::string> problems;
    for (const auto& [name, result] : results) {
        const auto listed = expectations.entries.find(name);
        const bool listedPass =
            listed != expectations.entries.end() && listed->second.outcome == Outcome::Pass;
        const bool passed = result.outcome == Outcome::Pass;
        if (listedPass && !passed) {
            // formatLine puts the name and a space first; they are cut off because the message
            // already begins with the name.
            problems.push_back(name + ": listed as pass, now " +
                               formatLine(name, result).substr(name.size() + 1));
        } else if (!listedPass && passed) {
            problems.push_back(name + ": passes but is listed as " +
                               (listed == expectations.entries.end()
                                    ? std::string("nothing")
                                    : std::string(outcomeName(listed->second.outcome))));
        } else if (listedPass && result.placed &&
                   (listed->second.dnn || (listed->second.deviceDnn && !emulatedDevice)) &&
                   !result.onDevice()) {
            std::string layers;
            // If this leaves layers empty although the case was not on the device, no layer ran at
            // prediction time, and the message says so.
            for (const std::string& layer : result.cpuLayers) {
                layers += (layers.empty() ? "" : ", ") + layer;
            }
            problems.push_back(name + ": listed as pass " +
                               (listed->second.dnn ? "dnn" : "device-dnn") + ", but " +
                               (layers.empty() ? std::string("no layer ran at prediction time")
                                               : "layers ran on the CPU: " + layers));
        } else if (listedPass && !listed->second.dnn && !listed->second.deviceDnn &&
                   result.onDevice()) {
            // The check works both ways: a plain pass that now runs wholly on the device must be
            // listed with its word, so that a later fallback to the CPU is noticed.
            problems.push_back(name + ": ran wholly on the device, listed without dnn");
        }
    }
    // Only a complete run can show that a listed case is gone; after a partial one its absence
    // means nothing.
    if (complete) {
        for (const auto& [name, entry] : expectations.entries) {
            if (entry.outcome == Outcome::Pass && results.count(name) == 0) {
                problems.push_back(name + ": listed as pass, but the case does not exist");
            }
        }
    }
    return problems;
}

// Works in two passes: the first keeps the entries that still hold, with their old text, and the
// second writes a new entry for each result not kept. A listed case without a result is kept after
// a partial run.
Expectations updateExpectations(const Expectations& expectations,
                                const std::map<std::string, CaseResult>& results, bool complete,
                                bool refreshReasons, bool emulatedDevice) {
    Expectations out;
    for (const auto& [name, entry] : expectations.entries) {
        const auto result = results.find(name);
        if (result == results.end()) {
            // After a complete run an entry without a result is dropped, except one listed as
            // skipped, since such a case is not run.
            if (!complete || entry.outcome == Outcome::Skipped) out.entries.emplace(name, entry);
            continue;
        }
        const CaseResult& now = result->second;
        // Without placement data, or when the case does not pass, there is nothing to contradict.
        // A device-dnn entry always holds under emulation and otherwise needs the device; any
        // other entry must agree with the run in both directions, so a plain pass that ran on the
        // device gets rewritten.
        const bool placementHolds =
            !now.placed || now.outcome != Outcome::Pass ||
            (entry.deviceDnn ? emulatedDevice || now.onDevice() : entry.dnn == now.onDevice());
        // refreshReasons keeps nothing here, so each case with a result gets a new line.
        if (entry.outcome == now.outcome && placementHolds && !refreshReasons) {
            out.entries.emplace(name, entry);
        }
    }
    for (const auto& [name, result] : results) {
        if (out.entries.count(name)) continue;
        // A rule belongs to the case, whatever its outcome.
        const auto listed = expectations.entries.find(name);
        Expectations::Entry entry;
        // The copy carries the rule and its allowed values into the new entry; the outcome, the
        // words and the line are then set anew.
        if (listed != expectations.entries.end()) entry = listed->second;
        entry.outcome = result.outcome;
        const bool pass = result.outcome == Outcome::Pass;
        // The word stays while a device confirms it; the emulation cannot tell.
        entry.deviceDnn = entry.deviceDnn && pass && (emulatedDevice || result.onDevice());
        // Comes after deviceDnn because the two words exclude each other, and device-dnn wins.
        entry.dnn = pass && result.onDevice() && !entry.deviceDnn;
        entry.line = formatLine(name, result, entry.rule);
        if (entry.deviceDnn) {
            // formatLine adds dnn by itself if the case ran on the device, so that word is removed
            // first: "x pass dnn" becomes "x pass device-dnn", and a bare "x pass" just gets the
            // word.
            const std::string word = " dnn";
            if (entry.line.size() >= word.size() &&
                entry.line.compare(entry.line.size() - word.size(), word.size(), word) == 0) {
                entry.line.resize(entry.line.size() - word.size());
            }
            entry.line += " device-dnn";
        }
        out.entries.emplace(name, entry);
    }
    return out;
}

std::string summaryLine(const std::map<std::string, CaseResult>& results) {
    size_t counts[4] = {0, 0, 0, 0};
    // The outcome's value is the index, so Pass, Refused, Fail and Skipped must keep the values 0
    // to 3 in that order to match the labels below.
    for (const auto& [name, result] : results) ++counts[static_cast<int>(result.outcome)];
    std::ostringstream text;
    text << "conformance: " << counts[0] << " passed, " << counts[1] << " refused, " << counts[2]
         << " failed, " << counts[3] << " skipped of " << results.size() << " cases";
    return text.str();
}

// ---- cases

std::vector<std::string> discoverCases(const fs::path& root, const std::vector<std::string>& dirs) {
    std::vector<std::string> cases;
    for (const std::string& dir : dirs) {
        // A directory that cannot be opened sets the error and adds no cases; the next one starts
        // with a fresh code.
        std::error_code error;
        for (fs::directory_iterator it(root / dir, error), end; !error && it != end;
             it.increment(error)) {
            // A case is a subdirectory that holds a model.onnx. Its name joins the given directory
            // and the last path part, as in "node/test_x".
            if (fs::is_regular_file(it->path() / "model.onnx")) {
                cases.push_back(dir + "/" + it->path().filename().string());
            }
        }
    }
    // Directory iteration has no defined order; sorting makes the list the same from run to run.
    std::sort(cases.begin(), cases.end());
    return cases;
}

}  // namespace nodra::conformance
