// The graph summary text and the profile mode switch.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_profiler.h"
#include "core/graph/summary_printer.h"

namespace nodra::core {

using blob::SummaryPrinter;

void Graph::setProfileMode(bool on, std::function<int64_t()> clock) {
    // Switching on while already on makes a new Profiler, so the samples gathered so far are
    // dropped. An empty clock falls back to the steady clock.
    if (on) {
        profiler_ = std::make_shared<Profiler>(std::move(clock));
    } else {
        profiler_.reset();
    }
}

namespace {

// Graph blob indexes separated by one space; "<empty>" for an absent optional blob.
void printBlobIndexes(std::ostream& out, const Graph& graph, const BlobList& blobs) {
    // Blobs at 3 and 5 with an absent optional one between them print as "3 <empty> 5", so the
    // position of each input stays readable.
    for (size_t i = 0; i < blobs.size(); ++i) {
        if (i != 0) out << ' ';
        if (blobs[i]) {
            out << graph.findBlobIndex(blobs[i]->getName());
        } else {
            out << "<empty>";
        }
    }
}

// The layer's log: its own text, else the accelerator route the module names.
std::string layerLogOf(LayerBase& layer) {
    if (!layer.getLogText().empty()) return layer.getLogText();
    const std::string path = layer.describeDnnPath();
    // An empty path is returned as it is, not as a bare "path:", because callers take an empty
    // text to mean that the layer has no log.
    return path.empty() ? path : "path:" + path;
}

}  // namespace

std::string Graph::printSummary() {
    // Printing is more than a read: this pass runs first, and the tables below describe the graph
    // as it leaves it.
    reshapeAll(false);
    std::ostringstream out;

    out << "====LayerInfo====\n";
    out << "Index\tLayerName\tLayerType";
    if (profiler_) out << "\tInferTime(Average)[us]\tVariance[us^2]";
    out << "\t[InputBlobIndexes]\t[OutputBlobIndexes]\n";
    size_t index = 0;
    bool anyLog = false;
    for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
        out << SummaryPrinter::formatIndex(index++) << layer->getName() << '\t'
            << layer->getDisplayType();
        if (profiler_) {
            auto samples = profiler_->layerSamples().find(layer->getName());
            // No sample under this name means the layer has not run since profiling was switched
            // on. Two N/A cells keep the columns aligned.
            if (samples == profiler_->layerSamples().end()) {
                out << "\tN/A\tN/A";
            } else {
                // Samples are per execution, not per run. For 100, 10, 14 the first is left out:
                // the average is 12 and the variance (100 + 196) / 2 - 144 = 4.
                const std::pair<int64_t, int64_t> stats = averageAndVariance(samples->second);
                out << '\t' << stats.first << '\t' << stats.second;
            }
        }
        out << "\t[";
        printBlobIndexes(out, *this, layer->getInputs());
        out << "]\t[";
        printBlobIndexes(out, *this, layer->getOutputs());
        out << "]\n";
        // Noted during the first walk so that the log section, heading included, is left out when
        // no layer has a log.
        if (!layerLogOf(*layer).empty()) anyLog = true;
    }

    if (anyLog) {
        out << "====LayerLog====\n";
        out << "Index\tName\tLog\n";
        index = 0;
        for (const std::shared_ptr<LayerBase>& layer : layers_.layers()) {
            // Counts silent layers too, so a number here names the same layer as in the first
            // table.
            const size_t current = index++;
            const std::string log = layerLogOf(*layer);
            if (log.empty()) continue;
            out << SummaryPrinter::formatIndex(current) << layer->getName() << '\t' << log << '\n';
        }
    }

    std::vector<SummaryPrinter::Entry> entries;
    entries.reserve(indexToName_.size());
    for (const std::string& name : indexToName_) {
        // A name without an own blob still gets an entry, a null one; skipping it would shift the
        // position of every later blob.
        entries.emplace_back(name, blobs_.hasBlob(name) ? blobs_.getBlob(name) : nullptr);
    }
    SummaryPrinter printer(std::move(entries), instance_);
    printer.printBlobInfo(out);
    out << '\n';
    if (parameter_->printMemoryUsage) {
        printer.printMemory(out);
        out << '\n';
    }

    if (profiler_) {
        const std::pair<int64_t, int64_t> run = averageAndVariance(profiler_->runTotals());
        std::vector<std::pair<std::string, int64_t>> types;
        for (const auto& entry : profiler_->typeRunTotals()) {
            // A type is averaged over the runs that executed it, the first of those left out,
            // while the divisor below averages all runs. The ratios therefore need not add up to
            // 100.
            types.emplace_back(entry.first, averageAndVariance(entry.second).first);
        }
        // Largest average first; equal averages keep the order of the type names.
        std::stable_sort(types.begin(), types.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out << "====Profile(Grouped by LayerType)====\n";
        out << "LayerType\tTotalInferTime(Average)[us]\tTimeRatio[%]\n";
        for (const auto& type : types) {
            // A type average of 30 in a run average of 120 gives 25.00. A run average of 0, as
            // before any finished run or with layers under a microsecond, prints 0.00 instead of
            // dividing by zero.
            const float ratio = run.first == 0 ? 0.0f
                                               : static_cast<float>(type.second) * 100.0f /
                                                     static_cast<float>(run.first);
            // defaultfloat restores the notation but not the precision: a float written to this
            // stream later would show two significant digits. What follows here is integers and
            // text.
            out << type.first << '\t' << type.second << '\t' << std::fixed
                << std::setprecision(2) << ratio << std::defaultfloat << '\n';
        }
        out << "====Profile(Summary)====\n";
        // N counts the runs averaged (the first run of several pays for one-time
        // preparation and is left out); the variance is in us^2.
        out << "Predict Average Time[us]:" << run.first << "\tVariance[us^2]:" << run.second
            << "\tN:" << averagedSampleCount(profiler_->runTotals()) << '\n';
        // The whole run, the layers and the executor's work around them: what a
        // prediction takes apart from setting its inputs.
        const std::pair<int64_t, int64_t> wall = averageAndVariance(profiler_->runTimes());
        out << "Run Average Time[us]:" << wall.first << "\tVariance[us^2]:" << wall.second
            << "\tN:" << averagedSampleCount(profiler_->runTimes()) << '\n';
    }
    return out.str();
}

}  // namespace nodra::core
