// Runs one backend test case through the public C interface only.
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "conformance/conformance.h"
#include "nodra/nodra.h"

namespace nodra::conformance {

namespace fs = std::filesystem;

namespace {

// The files <prefix><n>.pb of a data set, by n.
std::vector<fs::path> numberedFiles(const fs::path& dir, const std::string& prefix) {
    // A directory that cannot be opened, or an error while stepping through it, ends the loop
    // without throwing; the names gathered so far are kept, so a missing directory gives an empty
    // list.
    std::vector<std::pair<unsigned long, fs::path>> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        // At least one character must stand between prefix and suffix: with prefix "input_", the 9
        // characters of "input_.pb" equal 6 + 3 and are passed over. Testing the size first also
        // keeps the subtraction in the suffix comparison from wrapping on short names.
        if (file.size() <= prefix.size() + 3 || file.compare(0, prefix.size(), prefix) != 0 ||
            file.compare(file.size() - 3, 3, ".pb") != 0) {
            continue;
        }
        const std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - 3);
        // Six digits at most, all of them decimal, so std::stoul below can neither overflow nor
        // throw.
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        found.emplace_back(std::stoul(digits), it->path());
    }
    // Pairs order by number first, so input_2.pb comes before input_10.pb, which a sort by name
    // would reverse. Callers rely on this, as they match the k-th file to the graph's k-th entry.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

// One test_data_set_ directory, read into memory in full before a network exists. Position k in
// either vector is the position among the sorted files.
struct DataSet {
    std::string name;
    std::vector<TensorFile> inputs;
    std::vector<TensorFile> outputs;
};

// Thrown inside runCase to end it with a result.
struct Ended {
    // Ended does not derive from std::exception, so handlers for that type let it through and
    // runCase catches it by its own type.
    CaseResult result;
};

// The value name of the k-th tensor file: its own name, else the graph's k-th entry.
std::string valueName(const TensorFile& tensor, size_t k, const std::vector<GraphValue>& graph,
                      const char* what) {
    if (!tensor.name.empty()) return tensor.name;
    if (k < graph.size()) return graph[k].name;
    throw Ended{CaseResult::fail(std::string(what) + " " + std::to_string(k) +
                                 " has no name and no graph entry")};
}

// The result points into the caller's vector and holds only while that vector is unchanged; null
// means that no entry has the name.
const GraphValue* findValue(const std::vector<GraphValue>& entries, const std::string& name) {
    for (const auto& value : entries) {
        if (value.name == name) return &value;
    }
    return nullptr;
}

// Owns one engine handle for the length of a case. Calls on the handle go through check(), which
// turns a nonzero status into an exception, so the code that uses it reads as a straight sequence
// and the destructor frees the handle when a later step ends the case.
class Network {
public:
    Network(const fs::path& caseDir, const RunOptions& options) : caseDir_(caseDir.string()) {
        check(nodraCreate(&net_, options.environmentId, options.threads), "nodraCreate");
        if (options.checkPlacement) {
            // The placement check reads its layers from the summary after the run, so both
            // settings are made here, before the model is opened.
            check(nodraSetDnnPreloadFlag(net_, 1), "nodraSetDnnPreloadFlag");
            check(nodraSetProfileMode(net_, 1), "nodraSetProfileMode");
        }
    }
    ~Network() {
        if (net_) nodraDestroy(net_);
    }
    // A copy would hold the same handle and destroy it a second time.
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    NODRANetwork* get() const { return net_; }

    // Ends the case as refused when a call fails, with the engine's error detail.
    void check(int status, const char* call) const {
        if (status == 0) return;
        // The handle is still null when nodraCreate itself failed; the call name and status string
        // then serve as the detail.
        std::string detail = net_ ? nodraGetErrorDetail(net_) : "";
        if (detail.empty()) {
            detail = std::string(call) + ": " + nodraGetStatusString(status);
        } else {
            // "<function>: <code>(<short name>) <text>": the code is in the line already.
            const size_t colon = detail.find(": ");
            const size_t close = detail.find(") ", colon);
            // The prefix goes only if the number after the colon is this very status followed by
            // "(", so other text with a colon stays whole. With status -10, "Add: -10(Bad) no" has
            // its colon at 3 and ") " at 12; nine characters from position 5 are erased, leaving
            // "Add: no".
            if (colon != std::string::npos && close != std::string::npos &&
                detail.compare(colon + 2, std::to_string(status).size() + 1,
                               std::to_string(status) + "(") == 0) {
                detail.erase(colon + 2, close + 2 - (colon + 2));
            }
        }
        // Paths of the case would tie the reason to where the data is installed.
        for (size_t at; (at = detail.find(caseDir_)) != std::string::npos;) {
            detail.replace(at, caseDir_.size(), "<case>");
        }
        throw Ended{CaseResult::refused(status, detail)};
    }

private:
    std::string caseDir_;
    NODRANetwork* net_ = nullptr;
};

// Sets the shape before the data, and finds the blob by name, so a name the engine does not know
// ends the case as refused. Sizes that do not fit the interface's unsigned parameters end it as
// skipped, before the narrowing casts could cut them.
void feedInput(Network& net, const std::string& name, const TensorFile& tensor) {
    unsigned blob = 0;
    net.check(nodraFindBlobIndexByName(net.get(), &blob, name.c_str()), "nodraFindBlobIndexByName");
    std::vector<unsigned> dims;
    for (int64_t d : tensor.dims) {
        if (d < 0 || d > static_cast<int64_t>(UINT_MAX)) {
            throw Ended{CaseResult::skipped("input '" + name + "' dimension beyond 32 bits")};
        }
        dims.push_back(static_cast<unsigned>(d));
    }
    if (tensor.values.size() > UINT_MAX) {
        throw Ended{CaseResult::skipped("input '" + name + "' larger than the interface takes")};
    }
    static const unsigned kScalar = 1;  // never read: a valid pointer for rank 0
    net.check(nodraSetInputBlobShapeND(net.get(), dims.empty() ? &kScalar : dims.data(),
                                       static_cast<unsigned>(dims.size()), blob),
              "nodraSetInputBlobShapeND");
    static const float kNone = 0.0f;  // never read: a valid pointer for no elements
    const float* values = tensor.values.empty() ? &kNone : tensor.values.data();
    net.check(nodraSetInputBlobData(net.get(), values, static_cast<unsigned>(tensor.values.size()),
                                    blob),
              "nodraSetInputBlobData");
}

// The graph summary text.
std::string graphSummary(Network& net) {
    size_t length = 0;
    net.check(nodraGetSummaryLength(net.get(), &length), "nodraGetSummaryLength");
    std::string summary(length, '\0');
    net.check(nodraSummary(net.get(), &summary[0], summary.size()), "nodraSummary");
    // Cuts the buffer at the first NUL, so padding or a counted terminator does not reach the
    // parsers of the summary.
    summary.resize(std::strlen(summary.c_str()));
    return summary;
}

// Compares from the outside in: shape, element count, element type where it applies, then values.
// Each step relies on the one before, and the first difference ends the case through Ended.
void checkOutput(Network& net, const std::string& name, const TensorFile& expected,
                 const RunOptions& options) {
    const Tolerance& tolerance = options.tolerance;
    unsigned blob = 0;
    net.check(nodraFindBlobIndexByName(net.get(), &blob, name.c_str()), "nodraFindBlobIndexByName");
    unsigned rank = 0;
    net.check(nodraGetBlobDim(net.get(), &rank, blob), "nodraGetBlobDim");
    // One slot even for rank 0, so that data() points at real storage; the resize after the call
    // drops it again.
    std::vector<unsigned> dims(std::max(rank, 1u));
    net.check(nodraGetBlobShapeND(net.get(), dims.data(), static_cast<unsigned>(dims.size()), blob),
              "nodraGetBlobShapeND");
    dims.resize(rank);
    std::vector<int64_t> actualDims(dims.begin(), dims.end());
    const std::string shapeMismatch = compareDims(expected.dims, actualDims);
    if (!shapeMismatch.empty()) {
        throw Ended{CaseResult::fail("output '" + name + "' " + shapeMismatch)};
    }
    // Starts at 1 so that a rank 0 output counts as one element, while any zero dimension makes
    // the count 0.
    uint64_t count = 1;
    for (unsigned d : dims) count *= d;  // no overflow: the dims matched the expected ones
    if (count != expected.values.size()) {
        throw Ended{CaseResult::fail("output '" + name + "' has " + std::to_string(count) +
                                     " elements, expected " +
                                     std::to_string(expected.values.size()))};
    }
    // Done before the return for empty outputs, so an empty output of a generator case still has
    // its type checked.
    if (!options.allowedValues.empty()) {
        const std::string type = summaryDatatype(graphSummary(net), name);
        if (type != elementTypeName(expected.elementType)) {
            throw Ended{CaseResult::fail("output '" + name + "' is " + type + ", expected " +
                                         elementTypeName(expected.elementType))};
        }
    }
    if (count == 0) return;
    std::vector<float> actual(count);
    net.check(nodraGetBlobData(net.get(), actual.data(), static_cast<unsigned>(count), blob),
              "nodraGetBlobData");
    if (!options.allowedValues.empty()) {
        // Values drawn from a generator: element type and range, not the values.
        const std::string outside =
            compareToValueSet(actual.data(), actual.size(), options.allowedValues);
        if (!outside.empty()) throw Ended{CaseResult::fail("output '" + name + "': " + outside)};
        return;
    }
    // Integer and bool values are compared exactly: a relative tolerance would accept
    // wrong low digits of large integers.
    const std::string mismatch = compareValues(
        expected.values, actual.data(),
        isExactType(expected.elementType) ? Tolerance{0.0, 0.0} : tolerance);
    if (!mismatch.empty()) throw Ended{CaseResult::fail("output '" + name + "': " + mismatch)};
}

// Works in two phases: read all tensors, then create the network and run the data sets in turn.
// Skips are mostly returned directly, while failures and refusals from the helpers arrive as Ended
// and pass through to runCase.
CaseResult runCaseOrThrow(const fs::path& caseDir, const RunOptions& options) {
    const ModelValues graph = readModelValues(caseDir / "model.onnx");

    // Read every data set first: a case whose data the float interface cannot carry is
    // not run at all.
    std::vector<DataSet> sets;
    std::vector<fs::path> setDirs;
    std::error_code error;
    for (fs::directory_iterator it(caseDir, error), end; !error && it != end; it.increment(error)) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (it->is_directory() && it->path().filename().string().rfind("test_data_set_", 0) == 0) {
            setDirs.push_back(it->path());
        }
    }
    // Directory iteration has no specified order; sorting makes the sets run in the same order
    // every time.
    std::sort(setDirs.begin(), setDirs.end());
    if (setDirs.empty()) return CaseResult::skipped("no test data set");
    for (const fs::path& dir : setDirs) {
        DataSet set;
        set.name = dir.filename().string();
        for (const char* kind : {"input", "output"}) {
            const bool isInput = kind[0] == 'i';
            const auto& declared = isInput ? graph.inputs : graph.outputs;
            const auto files = numberedFiles(dir, std::string(kind) + "_");
            for (size_t k = 0; k < files.size(); ++k) {
                // This check goes by position, before the file is parsed, since a sequence or
                // similar value would not read as a tensor.
                if (k < declared.size() && !declared[k].nonTensorKind.empty()) {
                    return CaseResult::skipped(std::string(kind) + " '" + declared[k].name +
                                               "' is a " + declared[k].nonTensorKind + " value");
                }
                // 0 tells the reader that the graph declares no type for this position.
                const int32_t declaredType = k < declared.size() ? declared[k].elemType : 0;
                try {
                    (isInput ? set.inputs : set.outputs)
                        .push_back(readTensorFile(files[k], declaredType));
                } catch (const std::exception& e) {
                    // A tensor that cannot be read says nothing about the engine, so the case
                    // counts as skipped, not failed.
                    return CaseResult::skipped(files[k].filename().string() + ": " + e.what());
                }
            }
        }
        sets.push_back(std::move(set));
    }

    // One network serves all data sets: the model is opened once, and each set feeds its inputs
    // again and calls nodraUpdate before its outputs are read.
    Network net(caseDir, options);
    net.check(nodraOpenWeightFileA(net.get(), (caseDir / "model.onnx").string().c_str()),
              "nodraOpenWeightFileA");
    for (const DataSet& set : sets) {
        for (size_t k = 0; k < set.inputs.size(); ++k) {
            const std::string name = valueName(set.inputs[k], k, graph.inputs, "input");
            const GraphValue* graphInput = findValue(graph.inputs, name);
            // Looks the value up by name this time: a tensor file may carry the name of an entry
            // at another position than its own, which the check by position did not cover.
            if (graphInput && !graphInput->nonTensorKind.empty()) {
                return CaseResult::skipped("input '" + name + "' is a " +
                                           graphInput->nonTensorKind + " value");
            }
            feedInput(net, name, set.inputs[k]);
        }
        net.check(nodraUpdate(net.get()), "nodraUpdate");
        for (size_t k = 0; k < set.outputs.size(); ++k) {
            const std::string name = valueName(set.outputs[k], k, graph.outputs, "output");
            checkOutput(net, name, set.outputs[k], options);
        }
    }
    // Reached only when every output of every set matched, since any mismatch has thrown by now.
    CaseResult result = CaseResult::pass();
    if (options.checkPlacement) {
        result.placed = true;
        // Read once, after the last set, so the placement describes the network as that run left
        // it. Layers on the CPU are only recorded here; the result stays a pass.
        for (const LayerPlacement& layer : summaryPlacements(graphSummary(net))) {
            ++result.layersRun;
            if (!layer.onDevice) result.cpuLayers.push_back(layer.name + " (" + layer.type + ")");
        }
    }
    return result;
}

}  // namespace

std::optional<EnvironmentChoice> environmentChoice(const std::string& name) {
    EnvironmentChoice choice;
    choice.name = name;
    // Returns with the accelerator settings untouched, which is what makes pickEnvironment answer
    // -1 and main leave the placement check off.
    if (name == "cpu") return choice;
    const bool vulkan = name == "vulkan" || name == "vulkan-fp16";
    if (!vulkan && name != "cuda" && name != "cuda-fp16") return std::nullopt;
    choice.accelerator = true;
    choice.backend = vulkan ? kVulkanBackend : kCudaBackend;
    choice.fp16 = name == "vulkan-fp16" || name == "cuda-fp16";
    if (choice.fp16) {
        // Each operand and each result is rounded to half (relative step 2^-11), and
        // transcendentals are evaluated in half: a few steps relative, plus an
        // absolute part for results near zero.
        choice.tolerance = Tolerance{4e-3, 4e-3};
    }
    return choice;
}

// The first record that fits wins. Half precision must agree both ways: "cuda" does not settle for
// an fp16 record, nor "cuda-fp16" for a full precision one. No match gives nullopt, which main
// turns into exit status 77.
std::optional<int32_t> pickEnvironment(const EnvironmentChoice& choice,
                                       const std::vector<EnvironmentRecord>& records) {
    if (!choice.accelerator) return -1;
    for (const EnvironmentRecord& record : records) {
        const bool fp16 = (record.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) != 0;
        if (record.type == NODRA_ENVIRONMENT_ACCELERATOR && record.backend == choice.backend &&
            fp16 == choice.fp16) {
            return record.id;
        }
    }
    return std::nullopt;
}

// Failures shorten the list instead of being reported: without a count it is empty, and a record
// that cannot be read is left out. An accelerator then looks absent to pickEnvironment, while the
// CPU choice does not depend on the list.
std::vector<EnvironmentRecord> listEnvironments() {
    std::vector<EnvironmentRecord> records;
    unsigned count = 0;
    if (nodraGetEnvironmentCount(&count) != 0) return records;
    for (unsigned index = 0; index < count; ++index) {
        NODRAEnvironment env{};
        if (nodraGetEnvironment(&env, index, NODRA_ENVIRONMENT_VERSION) != 0) continue;
        records.push_back({env.id, env.type, env.backend, env.properties});
    }
    return records;
}

// Turns every ending into a CaseResult, so one bad case does not stop the run. Both handlers are
// needed, as Ended is no std::exception; the second takes errors such as a model.onnx that cannot
// be parsed.
CaseResult runCase(const fs::path& caseDir, const RunOptions& options) {
    try {
        return runCaseOrThrow(caseDir, options);
    } catch (const Ended& ended) {
        return ended.result;
    } catch (const std::exception& e) {
        return CaseResult::skipped(std::string("unreadable case: ") + e.what());
    }
}

}  // namespace nodra::conformance
