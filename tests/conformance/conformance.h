// The ONNX backend-test runner: reads the cases (model.onnx, test_data_set_*/input_*.pb
// and output_*.pb), runs each through the public C interface, compares the outputs
// and checks the outcomes against an expectations file.
//
// The expectations file lists one case per line, sorted by name:
//   <dir>/<case> pass
//   <dir>/<case> refused <status> <reason>   the engine refused to build or run it
//   <dir>/<case> fail <reason>               it runs, but the results do not match
//   <dir>/<case> skipped <reason>            not run (too large, or not expressible
//                                            through the float interface)
// Lines starting with '#' and blank lines are comments. Only the category counts:
// pass against anything else. The reason text is informational.
//
// A case whose outputs depend on a random-number generator carries a comparison rule
// between its name and its category:
//   <dir>/<case> values=0,1 pass
// Its outputs are then checked by shape, element type and range (every value one of
// those listed), not value by value.
//
// On an accelerator a pass may carry the placement word `dnn`:
//   <dir>/<case> pass dnn
// every layer that ran at prediction time ran on the accelerator (its summary type
// ends in "_DNN"; a layer computed while the graph was built is not counted). A `dnn`
// case with a layer on the CPU fails, and so does a case that ran wholly on the
// device without the word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nodra::conformance {

// ---- tensors and models

// Element type codes the engine has no name for: the four 8-bit float formats.
constexpr int32_t kFloat8E4M3FN = 17, kFloat8E4M3FNUZ = 18, kFloat8E5M2 = 19,
                  kFloat8E5M2FNUZ = 20;

// One TensorProto file, with its elements converted to float.
struct TensorFile {
    std::string name;
    int32_t dataType = 0;       // as stored
    int32_t elementType = 0;    // what the values are: dataType, or the declared
                                // bfloat16 / float8 type whose bit patterns an
                                // integer field carries
    std::vector<int64_t> dims;  // outermost first; empty for a scalar
    std::vector<float> values;
};

// Decodes a serialised TensorProto. bfloat16 and float8 data (stored as 16- and 8-bit
// patterns in raw_data or the int32 field) are read as those patterns and converted;
// so are the patterns an integer tensor carries for a value the model declares
// (declaredType) bfloat16 or float8, as test data often stores them. Throws
// std::runtime_error for bytes that are not a tensor the runner can use: broken wire
// data, no element type, string or complex elements, or data shorter than the shape.
TensorFile readTensorBytes(const std::string& bytes, int32_t declaredType = 0);
TensorFile readTensorFile(const std::filesystem::path& path, int32_t declaredType = 0);

// The float value of a bfloat16 or float8 bit pattern of that element type.
float decodeSmallFloat(uint32_t bits, int32_t elementType);

// Integer and bool element types: their values are compared exactly.
bool isExactType(int32_t elementType);

// One graph input or output as the model declares it.
struct GraphValue {
    std::string name;
    // Empty for a tensor; otherwise "sequence", or "non-tensor" for an optional, map or
    // sparse value: kinds the float interface cannot carry.
    std::string nonTensorKind;
    int32_t elemType = 0;  // of a tensor; 0 when the model does not say
};

struct ModelValues {
    std::vector<GraphValue> inputs;  // in graph order, initializers included
    std::vector<GraphValue> outputs;
    std::set<std::string> initializers;
};

// Reads the graph's inputs, outputs and initializer names; throws std::runtime_error
// when the file is not an ONNX model.
ModelValues readModelValues(const std::filesystem::path& modelPath);

// ---- comparison

struct Tolerance {
    double rtol = 1e-3;
    double atol = 1e-7;
};

// True when |actual - expected| <= atol + rtol * |expected|; NaN matches NaN and an
// infinity matches the same infinity.
bool closeEnough(float expected, float actual, const Tolerance& tolerance);

// Empty when every element matches; otherwise the first mismatch and the number of
// mismatching elements. Both ranges have the same length.
std::string compareValues(const std::vector<float>& expected, const float* actual,
                          const Tolerance& tolerance);

// Empty when every value is one of `allowed` (exact comparison); otherwise the first
// value that is not and the number of such values.
std::string compareToValueSet(const float* actual, size_t count, const std::vector<float>& allowed);

// The element type name the graph summary gives the blob (its "====BlobInfo====" table:
// index, name, datatype, ...); empty when the table does not list the blob.
std::string summaryDatatype(const std::string& summary, const std::string& blobName);

// The layers that ran at prediction time in a summary written in profile mode (the
// "====LayerInfo====" table: index, name, type, average time, ...; a layer that did
// not run has "N/A" for its time), in table order, each with whether its type ends in
// "_DNN" (it ran on the accelerator).
struct LayerPlacement {
    std::string name;
    std::string type;
    bool onDevice = false;
};
std::vector<LayerPlacement> summaryPlacements(const std::string& summary);

// The engine's name of an element type ("float32", "float64", ...), as the summary
// prints it.
std::string elementTypeName(int32_t elementType);

// Empty when the shapes agree, rank included.
std::string compareDims(const std::vector<int64_t>& expected, const std::vector<int64_t>& actual);

std::string formatDims(const std::vector<int64_t>& dims);

// ---- outcomes and expectations

enum class Outcome { Pass, Refused, Fail, Skipped };

const char* outcomeName(Outcome outcome);

struct CaseResult {
    Outcome outcome = Outcome::Pass;
    int32_t status = 0;  // of a refusal
    std::string reason;
    // Of a pass whose placement was checked (RunOptions::checkPlacement): how many
    // layers ran at prediction time and those of them that ran on the CPU, each as
    // "<name> (<type>)".
    bool placed = false;
    size_t layersRun = 0;
    std::vector<std::string> cpuLayers;

    // Every layer that ran at prediction time ran on the accelerator.
    bool onDevice() const { return placed && layersRun > 0 && cpuLayers.empty(); }

    static CaseResult pass() { return {}; }
    static CaseResult refused(int32_t status, std::string reason) {
        return make(Outcome::Refused, status, std::move(reason));
    }
    static CaseResult fail(std::string reason) { return make(Outcome::Fail, 0, std::move(reason)); }
    static CaseResult skipped(std::string reason) {
        return make(Outcome::Skipped, 0, std::move(reason));
    }

private:
    static CaseResult make(Outcome outcome, int32_t status, std::string reason) {
        CaseResult result;
        result.outcome = outcome;
        result.status = status;
        result.reason = std::move(reason);
        return result;
    }
};

// One line of text: whitespace runs become one blank, at most 160 characters.
std::string shortReason(const std::string& text);

// "<name> [<rule>] <category> [<status>] [<reason>]", and "dnn" after a pass that ran
// wholly on the device.
std::string formatLine(const std::string& name, const CaseResult& result,
                       const std::string& rule = "");

struct Expectations {
    // By case name: the category and the whole line as written.
    struct Entry {
        Outcome outcome = Outcome::Pass;
        std::string line;
        // The "values=" rule: its text as written and its values (empty without one).
        std::string rule;
        std::vector<float> allowedValues;
        // A pass with the placement word.
        bool dnn = false;
        // "device-dnn": wholly on a device, while a host emulation of the device may run
        // some of its layers on the CPU (a call the emulation does not compute).
        bool deviceDnn = false;
    };
    std::map<std::string, Entry> entries;
};

// Parses an expectations file; a malformed line (unknown category, a refusal without
// a status, a rule without values or with one that is not a number, a case listed
// twice) throws std::runtime_error naming the line. The
// lenient form, which the update mode uses, passes over malformed lines, merge
// conflict markers and repeated cases (the first line wins): the update derives every
// category from the run anyway, so a file left with conflicts by a merge is repaired
// by running it.
Expectations parseExpectations(std::istream& in, bool lenient = false);

// Writes the comment header and the entries, sorted.
void writeExpectations(std::ostream& out, const Expectations& expectations);

// The differences that make the run fail: a case listed as pass that did not pass, a
// case that passed without being listed as pass, and where the placement was checked,
// a `dnn` case with layers on the CPU (named) and a case that ran wholly on the device
// without the word. Cases not run (absent from
// `results`) are not judged, except a listed pass whose case no longer exists (when
// `complete`, i.e. every case on disk was run).
std::vector<std::string> checkResults(const Expectations& expectations,
                                      const std::map<std::string, CaseResult>& results,
                                      bool complete, bool emulatedDevice = false);

// The expectations after a run: a case whose category (and placement word, where the
// run checked it) did not change keeps its line
// (so that reason texts changing as the engine grows do not churn the file) unless
// `refreshReasons`; other cases get a line from their result, keeping their rule. With `complete`,
// cases that were not run disappear, except those listed as skipped.
Expectations updateExpectations(const Expectations& expectations,
                                const std::map<std::string, CaseResult>& results, bool complete,
                                bool refreshReasons, bool emulatedDevice = false);

// "conformance: 12 passed, 1000 refused, 3 failed, 5 skipped of 1020 cases".
std::string summaryLine(const std::map<std::string, CaseResult>& results);

// ---- cases

// Every case directory (one holding model.onnx) under root/<dir> for each of dirs, as
// "<dir>/<case>", sorted.
std::vector<std::string> discoverCases(const std::filesystem::path& root,
                                       const std::vector<std::string>& dirs);

// ---- environments

// The plug-ins' provider ids: the backends of their environment records.
constexpr int32_t kVulkanBackend = 6;
constexpr int32_t kCudaBackend = 2;

// The execution environment a run asks for by name: "cpu" (the default), "vulkan" or
// "cuda" (the plug-in's single-precision record), "vulkan-fp16" or "cuda-fp16" (its
// half-precision record, compared with a looser tolerance: operands and results are
// rounded to half).
struct EnvironmentChoice {
    std::string name;
    bool accelerator = false;
    int32_t backend = 0;  // of an accelerator record
    bool fp16 = false;
    Tolerance tolerance;
};

// The choice named `name`; empty for a name the runner does not know.
std::optional<EnvironmentChoice> environmentChoice(const std::string& name);

// One record of the engine's environment list, as nodraGetEnvironment gives it.
struct EnvironmentRecord {
    int32_t id = 0;
    int32_t type = 0;
    int32_t backend = 0;
    uint32_t properties = 0;
};

// The env_id for nodraCreate: -1 for the CPU, else the id of the first accelerator
// record of the chosen backend whose half-precision flag matches; empty when the list
// has none (the plug-in or its device is missing).
std::optional<int32_t> pickEnvironment(const EnvironmentChoice& choice,
                                       const std::vector<EnvironmentRecord>& records);

// The engine's environment list through the C interface.
std::vector<EnvironmentRecord> listEnvironments();

struct RunOptions {
    unsigned threads = 1;
    int32_t environmentId = -1;  // the env_id of nodraCreate
    Tolerance tolerance;
    // Non-empty: the case's "values=" rule; outputs are compared by shape, element
    // type and membership in these values.
    std::vector<float> allowedValues;
    // An accelerator: float inputs go to the device as they are set (the preload
    // flag), the network runs in profile mode, and a pass reports where each layer
    // ran (CaseResult::placed).
    bool checkPlacement = false;
};

// Runs one case through the C interface: open, feed each input by name, run, compare
// each output. Never throws.
CaseResult runCase(const std::filesystem::path& caseDir, const RunOptions& options);

}  // namespace nodra::conformance
