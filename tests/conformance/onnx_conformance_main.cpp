// onnx_conformance: runs the ONNX backend test cases through the C interface and
// checks the outcomes against the expectations file.
//
//   onnx_conformance --expectations FILE [--data DIR] [--filter TEXT] [--threads N]
//                    [--environment cpu|vulkan|vulkan-fp16|cuda|cuda-fp16] [--cache DIR]
//                    [--listed-only] [--emulated-device] [--update | --update-all]
//                    [--verbose]
//
// --environment runs every case on that execution environment (default: the CPU); a
// layer the accelerator refuses runs on the CPU, as in any network. Each environment
// has its own expectations file. --cache sets the engine's temporary cache directory,
// where the accelerator keeps its compiled shaders. --listed-only runs only the cases
// the expectations file lists (an accelerator's file lists the cases of its operators).
// On an accelerator float inputs are set on the device and every pass is checked for
// where its layers ran (the placement word `dnn`, conformance.h). --emulated-device
// says the environment is a plug-in's host emulation of its device: a case listed
// `device-dnn` may then run layers on the CPU.
//
// --update (or NODRA_CONFORMANCE_UPDATE=1) rewrites the expectations from the results,
// keeping the line of every case whose category did not change; --update-all (or
// NODRA_CONFORMANCE_UPDATE=all) rewrites every line. --filter (or
// NODRA_CONFORMANCE_FILTER) runs only the cases whose name contains the text; an update
// then touches only their lines. Exit status: 0 when the outcomes agree with the file,
// 1 when they do not, 2 for a usage or setup error, 77 when the environment asked for
// is not in the engine's list (its plug-in or device is missing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "conformance/conformance.h"
#include "nodra/nodra.h"

using namespace nodra::conformance;

namespace {

// The whole run has to stay well under two minutes in the sanitizer build.
constexpr double kSlowCaseMs = 5000.0;

const char* const kCaseDirs[] = {"node", "simple", "pytorch-converted", "pytorch-operator"};

int usage(const char* message) {
    std::fprintf(stderr,
                 "onnx_conformance: %s\n"
                 "usage: onnx_conformance --expectations FILE [--data DIR] [--filter TEXT]\n"
                 "                        [--threads N]\n"
                 "                        [--environment cpu|vulkan|vulkan-fp16|cuda|cuda-fp16]\n"
                 "                        [--cache DIR] [--listed-only] [--emulated-device]\n"
                 "                        [--update | --update-all] [--verbose]\n",
                 message);
    return 2;
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    std::string expectationsPath;
    std::string dataRoot = "/usr/share/libonnx-testdata/data";
    std::string filter = envOr("NODRA_CONFORMANCE_FILTER", "");
    const std::string updateEnv = envOr("NODRA_CONFORMANCE_UPDATE", "");
    bool update = !updateEnv.empty() && updateEnv != "0";
    bool refreshReasons = updateEnv == "all";
    bool verbose = false;
    bool listedOnly = false;
    bool emulatedDevice = false;
    std::string environmentName = "cpu";
    std::string cachePath;
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--expectations" && hasValue) {
            expectationsPath = argv[++i];
        } else if (arg == "--data" && hasValue) {
            dataRoot = argv[++i];
        } else if (arg == "--filter" && hasValue) {
            filter = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            const long threads = std::strtol(argv[++i], nullptr, 10);
            if (threads < 0 || threads > 32) return usage("--threads takes 0 to 32");
            options.threads = static_cast<unsigned>(threads);
        } else if (arg == "--environment" && hasValue) {
            environmentName = argv[++i];
        } else if (arg == "--cache" && hasValue) {
            cachePath = argv[++i];
        } else if (arg == "--listed-only") {
            listedOnly = true;
        } else if (arg == "--emulated-device") {
            emulatedDevice = true;
        } else if (arg == "--update") {
            update = true;
        } else if (arg == "--update-all") {
            update = refreshReasons = true;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (expectationsPath.empty()) return usage("--expectations is required");
    const std::optional<EnvironmentChoice> environment = environmentChoice(environmentName);
    if (!environment) return usage(("unknown environment " + environmentName).c_str());
    // Before the environment list is built, so that the plug-ins get it at their load.
    if (!cachePath.empty() && nodraSetTemporaryCachePathA(cachePath.c_str()) != 0) {
        return usage(("cannot use the cache directory " + cachePath).c_str());
    }
    const std::optional<int32_t> environmentId = pickEnvironment(*environment, listEnvironments());
    if (!environmentId) {
        std::printf("onnx_conformance: no %s environment (plug-in or device missing): not run\n",
                    environmentName.c_str());
        return 77;
    }
    options.environmentId = *environmentId;
    options.tolerance = environment->tolerance;
    options.checkPlacement = environment->accelerator;

    Expectations expectations;
    {
        std::ifstream in(expectationsPath);
        if (!in && !update) return usage(("cannot read " + expectationsPath).c_str());
        try {
            // The update mode also repairs a file that a merge left with conflicts.
            if (in) expectations = parseExpectations(in, update);
        } catch (const std::exception& e) {
            return usage(e.what());
        }
    }

    const std::vector<std::string> dirs(std::begin(kCaseDirs), std::end(kCaseDirs));
    std::vector<std::string> cases = discoverCases(dataRoot, dirs);
    if (cases.empty()) {
        return usage(("no test cases under " + dataRoot +
                      " (the libonnx-testdata package; ./tools/setup.sh installs it)")
                         .c_str());
    }
    if (listedOnly) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const std::string& name) {
                                       return expectations.entries.count(name) == 0;
                                   }),
                    cases.end());
    }
    // Every case the run is about was run: the listed ones with --listed-only.
    const bool complete = filter.empty();
    if (!complete) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const std::string& name) {
                                       return name.find(filter) == std::string::npos;
                                   }),
                    cases.end());
    }

    std::map<std::string, CaseResult> results;
    std::vector<std::pair<double, std::string>> times;
    for (const std::string& name : cases) {
        const auto listed = expectations.entries.find(name);
        if (listed != expectations.entries.end() && listed->second.outcome == Outcome::Skipped) {
            // Listed as skipped: not run; the line's reason stays.
            const std::string& rule = listed->second.rule;
            const std::string prefix = name + (rule.empty() ? "" : " " + rule) + " skipped";
            std::string reason =
                listed->second.line.substr(std::min(prefix.size(), listed->second.line.size()));
            results[name] = CaseResult::skipped(shortReason(reason));
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        RunOptions caseOptions = options;
        if (listed != expectations.entries.end()) {
            caseOptions.allowedValues = listed->second.allowedValues;
        }
        results[name] = runCase(std::string(dataRoot) + "/" + name, caseOptions);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        times.emplace_back(ms, name);
        if (ms > kSlowCaseMs) {
            std::printf("SLOW %s took %.0f ms: consider listing it as skipped\n", name.c_str(), ms);
        }
        if (verbose) {
            const CaseResult& result = results[name];
            std::printf("%8.1f ms  %s\n", ms, formatLine(name, result).c_str());
            if (!result.cpuLayers.empty()) {
                std::string layers;
                for (const std::string& layer : result.cpuLayers) layers += " " + layer;
                std::printf("            on the CPU:%s\n", layers.c_str());
            }
        }
    }
    if (verbose && !times.empty()) {
        std::sort(times.rbegin(), times.rend());
        std::printf("slowest:");
        for (size_t i = 0; i < std::min<size_t>(5, times.size()); ++i) {
            std::printf(" %s (%.0f ms)", times[i].second.c_str(), times[i].first);
        }
        std::printf("\n");
    }

    int exitCode = 0;
    if (update) {
        const Expectations updated =
            updateExpectations(expectations, results, complete, refreshReasons, emulatedDevice);
        std::ofstream out(expectationsPath, std::ios::trunc);
        writeExpectations(out, updated);
        out.close();
        if (!out) {
            std::fprintf(stderr, "onnx_conformance: cannot write %s\n", expectationsPath.c_str());
            exitCode = 2;
        } else {
            std::printf("updated %s\n", expectationsPath.c_str());
        }
    } else {
        const std::vector<std::string> problems =
            checkResults(expectations, results, complete, emulatedDevice);
        for (const std::string& problem : problems) std::printf("MISMATCH %s\n", problem.c_str());
        if (!problems.empty()) {
            std::printf(
                "%zu case(s) disagree with %s; if the change is intended, run the update mode:\n"
                "  NODRA_CONFORMANCE_UPDATE=1 ctest -R conformance.onnx   (in build/test)\n",
                problems.size(), expectationsPath.c_str());
            exitCode = 1;
        }
    }
    std::printf("%s\n", summaryLine(results).c_str());
    return exitCode;
}
