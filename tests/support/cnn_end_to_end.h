// What the whole-network tests of the accelerator plug-ins share: one prediction of
// a one-input, one-output model through the C interface on an environment, with its
// logits, summary and, when asked, a second prediction with the preload flag; the
// summary's layer table with each layer's log entry and whether it ran; the layer
// kinds a test expects on the module; the largest magnitude and the largest
// difference of two outputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nodra/nodra.h"

namespace nodra::test::cnn_end_to_end {

struct Prediction {
    std::vector<float> output;
    std::vector<float> logits;     // the blob "logits" (a Gemm's or MatMul+Add's output)
    std::vector<float> preloaded;  // the output of a second prediction with the preload flag
    std::string summary;           // in profile mode: the layers that ran have their times
    unsigned side = 0;             // the largest input dimension: the image side
};

// The elements of a shape a getter filled (unfilled entries stay 0).
inline size_t elementsOf(const unsigned (&dims)[8]) {
    size_t count = 1;
    for (unsigned d : dims) count *= d != 0 ? d : 1;
    return count;
}

// The fixed input pattern in [-span / 2, span / 2), shifted by `phase` positions.
inline std::vector<float> patternOf(size_t count, float span, size_t phase = 0) {
    std::vector<float> x(count);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float(((i + phase) * 7919) % 1000) / 1000.0f - 0.5f) * span;
    return x;
}

struct PredictOptions {
    bool withLogits = true;
    float span = 1.0f;
    bool preloadToo = false;  // predict again with the preload flag into `preloaded`
    bool profile = false;     // the summary in profile mode (SummaryLayer::ran)
};

// One prediction of the one-input, one-output `model` on environment `env` (-1: the
// CPU) from patternOf, with the blob "logits" when asked for, and the summary.
inline Prediction predict(const std::string& model, int env, const PredictOptions& options = {}) {
    Prediction run;
    NODRANetwork* net = nullptr;
    EXPECT_EQ(nodraCreate(&net, env, 2), 0);
    if (net == nullptr) return run;
    if (options.profile) {
        EXPECT_EQ(nodraSetProfileMode(net, 1), 0);
    }
    EXPECT_EQ(nodraOpenWeightFileA(net, model.c_str()), 0) << nodraGetErrorDetail(net);
    unsigned in[8] = {}, out[8] = {};
    EXPECT_EQ(nodraGetInputShapeND(net, in, 8), 0);
    EXPECT_EQ(nodraGetOutputShapeND(net, out, 8), 0);
    for (unsigned d : in) run.side = std::max(run.side, d);
    const std::vector<float> x = patternOf(elementsOf(in), options.span);
    run.output.resize(elementsOf(out));
    // Named before the prediction, the inner blob keeps its data after the run.
    unsigned logits = 0;
    if (options.withLogits) {
        EXPECT_EQ(nodraFindBlobIndexByName(net, &logits, "logits"), 0);
    }
    EXPECT_EQ(nodraPredict(net, run.output.data(), unsigned(run.output.size()), x.data(),
                           unsigned(x.size())),
              0)
        << nodraGetErrorDetail(net);
    if (options.withLogits) {
        unsigned dims[8] = {};
        EXPECT_EQ(nodraGetBlobShapeND(net, dims, 8, logits), 0);
        run.logits.resize(elementsOf(dims));
        EXPECT_EQ(nodraGetBlobData(net, run.logits.data(), unsigned(run.logits.size()), logits), 0)
            << nodraGetErrorDetail(net);
    }
    size_t length = 0;
    if (nodraGetSummaryLength(net, &length) == 0) {
        run.summary.resize(length);
        EXPECT_EQ(nodraSummary(net, run.summary.data(), length), 0);
        run.summary.resize(length > 0 ? length - 1 : 0);
    }
    if (options.preloadToo) {
        EXPECT_EQ(nodraSetDnnPreloadFlag(net, 1), 0);
        run.preloaded.resize(run.output.size());
        EXPECT_EQ(nodraPredict(net, run.preloaded.data(), unsigned(run.preloaded.size()), x.data(),
                               unsigned(x.size())),
                  0)
            << nodraGetErrorDetail(net);
    }
    nodraDestroy(net);
    return run;
}

// The environment ids of an accelerator backend: FP32 first, then FP16; -1 where
// there is none.
inline std::pair<int, int> environmentsOf(int32_t backend) {
    std::pair<int, int> ids{-1, -1};
    unsigned count = 0;
    if (nodraGetEnvironmentCount(&count) != 0) return ids;
    for (unsigned i = 0; i < count; ++i) {
        NODRAEnvironment env{};
        if (nodraGetEnvironment(&env, i, NODRA_ENVIRONMENT_VERSION) != 0) continue;
        if (env.backend != backend) continue;
        int& slot =
            (env.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) != 0 ? ids.second : ids.first;
        if (slot < 0) slot = env.id;
    }
    return ids;
}

struct SummaryLayer {
    std::string name, type, log;
    bool ran = true;  // in profile mode: it has a time (a layer computed at build time has none)
    bool onModule() const { return type.find("_DNN") != std::string::npos; }
};

// Every layer of the summary's layer table, with its entry of the layer log.
inline std::vector<SummaryLayer> layersOf(const std::string& summary) {
    std::vector<SummaryLayer> layers;
    std::istringstream lines(summary);
    std::string line, section;
    bool timed = false;
    while (std::getline(lines, line)) {
        if (line.rfind("====", 0) == 0) {
            section = line;
            continue;
        }
        if (line.rfind("Index", 0) == 0) {
            timed = line.find("InferTime") != std::string::npos;
            continue;
        }
        std::istringstream fields(line);
        std::string index, name, rest, time;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, rest, '\t');
        std::getline(fields, time, '\t');
        if (section == "====LayerInfo====") {
            layers.push_back({name, rest, "", !timed || time != "N/A"});
        } else if (section == "====LayerLog====") {
            for (SummaryLayer& layer : layers)
                if (layer.name == name) layer.log = rest;
        }
    }
    return layers;
}

// Layer kinds that must run on the module, by the start of their display type.
struct KindRow {
    const char* what;
    std::vector<std::string> types;
};
inline bool isKind(const SummaryLayer& layer, const KindRow& row) {
    for (const std::string& type : row.types)
        if (layer.type.compare(0, type.size(), type) == 0) return true;
    return false;
}

// The largest magnitude of the values, and the largest difference of two outputs.
inline double largestOf(const std::vector<float>& values) {
    double largest = 0;
    for (float v : values) largest = std::max(largest, double(std::fabs(v)));
    return largest;
}

// The largest difference; infinite where either side is not finite.
inline double worstOf(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double difference = std::fabs(double(a[i]) - double(b[i]));
        worst = std::isfinite(difference) ? std::max(worst, difference) : HUGE_VAL;
    }
    return worst;
}

// Every layer of the kinds on the module, and at least one layer of each kind.
inline void expectKindsOnModule(const std::vector<SummaryLayer>& layers,
                                const std::vector<KindRow>& kinds, const std::string& summary) {
    for (const KindRow& row : kinds) {
        size_t seen = 0;
        for (const SummaryLayer& layer : layers) {
            if (!isKind(layer, row)) continue;
            ++seen;
            if (layer.onModule()) continue;
            ADD_FAILURE() << layer.name << " ran as " << layer.type << " " << layer.log;
        }
        EXPECT_GT(seen, 0u) << "no " << row.what << " layer in\n" << summary;
    }
}

// Every layer that ran at prediction time on the module ("_DNN", the conformance
// runner's rule; the summary in profile mode); the count of each layer type that ran.
inline std::map<std::string, size_t> expectEveryLayerOnModule(
    const std::vector<SummaryLayer>& layers) {
    std::map<std::string, size_t> types;
    for (const SummaryLayer& layer : layers) {
        if (!layer.ran) continue;
        ++types[layer.type];
        if (!layer.onModule())
            ADD_FAILURE() << layer.name << " ran as " << layer.type << " " << layer.log;
    }
    return types;
}

// The prediction of `model` on `env` against the CPU's `cpu`: logits and outputs
// within `bound` times their largest magnitude (the logits' difference printed under
// `what`), and every layer of the kinds on the module, or with `everyLayer` every
// layer that ran (their types printed). The device's prediction.
inline Prediction checkAgainstCpu(const std::string& model, const std::string& what, int env,
                                  double bound, const Prediction& cpu,
                                  const std::vector<KindRow>& kinds, bool everyLayer = false) {
    PredictOptions options;
    options.profile = everyLayer;
    Prediction device = predict(model, env, options);
    EXPECT_EQ(device.output.size(), cpu.output.size());
    EXPECT_EQ(device.logits.size(), cpu.logits.size());
    if (device.output.size() != cpu.output.size() || device.logits.size() != cpu.logits.size())
        return device;
    const double largestLogit = largestOf(cpu.logits), largest = largestOf(cpu.output);
    const double worstLogit = worstOf(device.logits, cpu.logits);
    EXPECT_LE(worstLogit, bound * largestLogit) << "largest logit " << largestLogit;
    EXPECT_LE(worstOf(device.output, cpu.output), bound * largest) << "largest output " << largest;
    std::printf("%s: logits differ by %.3g at most, largest logit %.3g\n", what.c_str(), worstLogit,
                largestLogit);
    const std::vector<SummaryLayer> layers = layersOf(device.summary);
    EXPECT_FALSE(layers.empty()) << device.summary;
    if (!everyLayer) {
        expectKindsOnModule(layers, kinds, device.summary);
        return device;
    }
    std::printf("%s layer types:", what.c_str());
    for (const auto& [type, count] : expectEveryLayerOnModule(layers))
        std::printf(" %s %zu;", type.c_str(), count);
    std::printf("\n");
    return device;
}

}  // namespace nodra::test::cnn_end_to_end
