// The exports that open a network description and its weights. A description (a
// network in protobuf text form) is kept as text until the weights arrive; the weight
// open builds the graph, after which the handle owns the graph and nothing else of
// the model. Every open works on local objects and changes the handle only once it
// has succeeded, so a failed open leaves the handle as it was.
#include <filesystem>
#include <istream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "api/callback_stream.h"
#include "api/network_call.h"
#include "api/nodra_network.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "nodra/nodra.h"
#include "runtime/nodra_instance.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/encrypted_stream.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/ptree.h"
#include "util/text_encoding.h"

namespace {

namespace pm = nodra::util::protobuf_model;
using nodra::kStatusOk;
using nodra::networkCall;
using nodra::core::GraphBuilder;
using nodra::util::exceptions::NodraErrorFileAPI;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraInvalidState;

// ---- states

void requireNew(const NODRANetwork& net) {
    if (net.graph || net.description) throw NodraInvalidState("A model is already opened.");
}

void requireWeightsNotOpened(const NODRANetwork& net) {
    if (net.graph) throw NodraInvalidState("The weights are already opened.");
}

std::string utf8Path(const wchar_t* path) {
    if (!path) throw NodraInvalidArgument("path is null.");
    std::optional<std::string> utf8 = nodra::util::wideToUtf8(path);
    if (!utf8) throw NodraInvalidArgument("The path is not valid Unicode.");
    return *utf8;
}

const char* checkedPath(const char* path) {
    if (!path) throw NodraInvalidArgument("path is null.");
    return path;
}

// ---- encrypted streams

// The stream the readers see: an encrypted one's plaintext (checked whole with the
// network's key before anything is read), else the stream itself.
struct ModelStream {
    std::shared_ptr<std::istream> stream;
    bool encrypted = false;
};

ModelStream plainStream(const NODRANetwork& net, std::shared_ptr<std::istream> stream) {
    ModelStream opened;
    opened.encrypted = pm::isEncryptedStream(*stream);
    if (!opened.encrypted) {
        opened.stream = std::move(stream);
        return opened;
    }
    if (!net.encryptionKey) throw NodraInvalidState("Encryption key is not set.");
    opened.stream = pm::openEncryptedStream(std::move(stream), *net.encryptionKey);
    return opened;
}

// ---- descriptions

std::string readAll(std::istream& stream) {
    pm::checkModelStream(stream);
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) throw NodraErrorFileAPI("Cannot read file");
    return text;
}

// A builder over a description's text.
std::shared_ptr<GraphBuilder> describe(const std::shared_ptr<const std::string>& text) {
    auto stream = pm::makeMemoryStream(text->data(), text->size(), text);
    return std::make_shared<GraphBuilder>(pm::openModelStream(stream));
}

// Parses the description (so that a broken one is refused now) and keeps its text.
// An encrypted description makes the network protected.
void openDescription(NODRANetwork& net, std::shared_ptr<std::istream> stream) {
    requireNew(net);
    const ModelStream opened = plainStream(net, std::move(stream));
    auto text = std::make_shared<const std::string>(readAll(*opened.stream));
    std::shared_ptr<GraphBuilder> builder = describe(text);
    net.description = std::move(text);
    net.builder = std::move(builder);
    if (opened.encrypted) net.protectedModel = 1;
}

// ---- weights

struct WeightStream {
    std::shared_ptr<std::istream> stream;
    std::shared_ptr<pm::BlobDataSource> source;
    // A stream or a caller's block: the built graph has converted what it needs, so
    // the source is given up after the build (the host's file closes, and a stray late
    // read raises instead of touching a released block).
    bool transient = true;
    bool encrypted = false;
};

// External data files of an encrypted model: each must be an encrypted container
// under the model's key, read through its decryption like the model.
pm::BlobDataSource::ExternalFileOpener encryptedExternalFiles(const pm::EncryptionKey& key) {
    return [key](const std::filesystem::path& file) {
        std::shared_ptr<std::istream> container = pm::openModelFile(file);
        if (!pm::isEncryptedStream(*container)) {
            throw NodraErrorFileAPI("External data files of an encrypted model must be encrypted.");
        }
        return pm::makeStreamDataSource(pm::openEncryptedStream(std::move(container), key), file);
    };
}

// Weights read through a stream. `modelPath`, when known, is where external data
// files are looked for.
WeightStream streamedWeights(const NODRANetwork& net, std::shared_ptr<std::istream> stream,
                             const std::filesystem::path& modelPath = {}) {
    ModelStream opened = plainStream(net, std::move(stream));
    WeightStream weights;
    weights.source = pm::makeStreamDataSource(opened.stream, modelPath);
    weights.stream = std::move(opened.stream);
    weights.encrypted = opened.encrypted;
    if (opened.encrypted && !modelPath.empty()) {
        weights.source->setExternalFileOpener(encryptedExternalFiles(*net.encryptionKey));
    }
    return weights;
}

// A plain weight file: parsed from the file, its bytes mapped. An encrypted one is
// streamed through its decryption instead.
WeightStream mappedWeights(const NODRANetwork& net, const char* path) {
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::shared_ptr<std::istream> stream = pm::openModelFile(file);
    if (pm::isEncryptedStream(*stream)) return streamedWeights(net, std::move(stream), file);
    WeightStream weights;
    weights.transient = false;
    weights.stream = std::move(stream);
    try {
        weights.source = pm::makeMappedDataSource(file, true);
    } catch (const NodraException&) {
        throw;
    } catch (const std::exception& error) {
        throw NodraErrorFileAPI(std::string("Cannot map file: ") + error.what());
    }
    return weights;
}

// The force-CPU prefix and the profiling asked for before the graph existed.
void applyPendingSettings(NODRANetwork& net) {
    if (net.forceCpuPrefix) net.graph->setForceCpuByPrefix(*net.forceCpuPrefix);
    if (net.profileMode) net.graph->setProfileMode(true);
}

// Reads the weights (or, without a description, the binary ONNX model) and builds
// the graph. The described builder is taken out of the handle for the attempt; when
// the attempt fails, a fresh one from the kept description takes its place.
void openWeights(NODRANetwork& net, const WeightStream& weights) {
    requireWeightsNotOpened(net);
    std::shared_ptr<GraphBuilder> builder;
    if (net.description) {
        builder = net.builder ? std::move(net.builder) : describe(net.description);
    }
    // Set before the build, which reads it (a protected model writes no weight cache).
    const uint8_t wasProtected = net.protectedModel;
    if (weights.encrypted) net.protectedModel = 1;
    try {
        if (!builder) {
            builder = std::make_shared<GraphBuilder>(pm::readOnnxModel(*weights.stream, weights.source));
        } else if (builder->modelKind() == GraphBuilder::kKindOnnx) {
            builder->setOnnxWeights(pm::readOnnxModel(*weights.stream, weights.source));
        } else {
            std::unique_ptr<pm::CaffeNet> caffe = pm::readCaffeWeights(*weights.stream);
            builder->setCaffeWeights(caffe->getLayers(), weights.source);
        }
        // A protected model's weights never go to a cache file.
        builder->setWeightCacheAllowed(net.protectedModel == 0);
        std::unique_ptr<nodra::core::Graph> graph = builder->build(net.instance, {}, net.parameter);
        net.graph = std::shared_ptr<nodra::core::Graph>(std::move(graph));
    } catch (...) {
        net.protectedModel = wasProtected;
        if (net.description && !net.builder) {
            try {
                net.builder = describe(net.description);
            } catch (...) {
            }
        }
        throw;
    }
    if (weights.transient) weights.source->release();
    net.builder.reset();
    net.description.reset();
    net.resultsReady = 0;
    applyPendingSettings(net);
}

const NODRAFileCallbacks& checkedCallbacks(const NODRAFileCallbacks* callbacks) {
    nodra::checkFileCallbacks(callbacks);
    return *callbacks;
}

// Takes over a file the host opened: checks the callbacks (closing the file when they
// are unusable but can close it) and wraps it.
std::shared_ptr<std::istream> adoptFile(const NODRAFileCallbacks* callbacks, void* file) {
    try {
        nodra::checkFileCallbacks(callbacks);
        if (!file) throw NodraInvalidArgument("file is null.");
    } catch (...) {
        nodra::closeCallbackFile(callbacks, file);
        throw;
    }
    return nodra::makeCallbackStream(*callbacks, file);
}

std::shared_ptr<std::istream> memoryStream(const void* data, unsigned long long size) {
    if (!data && size > 0) throw NodraInvalidArgument("data is null.");
    // A block whose end would lie past the top of the address space cannot exist;
    // its end pointer could not even be formed.
    if (size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(data))
        throw NodraInvalidArgument("The memory block wraps around the address space.");
    return pm::makeMemoryStream(data, static_cast<std::size_t>(size));
}

}  // namespace

// ---- network descriptions

NODRA_API int nodraOpenStreamFileA(NODRANetwork* net, const char* path) {
    return networkCall(net, "nodraOpenStreamFileA", {}, [&] {
        requireNew(*net);
        openDescription(*net, pm::openModelFile(std::filesystem::u8path(checkedPath(path))));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenStreamFileW(NODRANetwork* net, const wchar_t* path) {
    return networkCall(net, "nodraOpenStreamFileW", {}, [&] {
        requireNew(*net);
        openDescription(*net, pm::openModelFile(std::filesystem::u8path(utf8Path(path))));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenStreamFileEx(NODRANetwork* net, const char* path,
                                    const NODRAFileCallbacks* callbacks) {
    return networkCall(net, "nodraOpenStreamFileEx", {}, [&] {
        requireNew(*net);
        const NODRAFileCallbacks& checked = checkedCallbacks(callbacks);
        openDescription(*net, nodra::openCallbackStream(checked, checkedPath(path)));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenStreamEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks,
                                void* file) {
    if (!nodra::isNetworkHandle(net)) nodra::closeCallbackFile(callbacks, file);
    return networkCall(net, "nodraOpenStreamEx", {}, [&] {
        openDescription(*net, adoptFile(callbacks, file));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenStreamMem(NODRANetwork* net, const void* data, unsigned long long size) {
    return networkCall(net, "nodraOpenStreamMem", {{"size", static_cast<long long>(size)}}, [&] {
        requireNew(*net);
        openDescription(*net, memoryStream(data, size));
        return kStatusOk;
    });
}

// ---- weights

NODRA_API int nodraOpenWeightFileA(NODRANetwork* net, const char* path) {
    return networkCall(net, "nodraOpenWeightFileA", {}, [&] {
        requireWeightsNotOpened(*net);
        openWeights(*net, mappedWeights(*net, checkedPath(path)));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenWeightFileW(NODRANetwork* net, const wchar_t* path) {
    return networkCall(net, "nodraOpenWeightFileW", {}, [&] {
        requireWeightsNotOpened(*net);
        openWeights(*net, mappedWeights(*net, utf8Path(path).c_str()));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenWeightFileEx(NODRANetwork* net, const char* path,
                                    const NODRAFileCallbacks* callbacks) {
    return networkCall(net, "nodraOpenWeightFileEx", {}, [&] {
        requireWeightsNotOpened(*net);
        const NODRAFileCallbacks& checked = checkedCallbacks(callbacks);
        openWeights(*net,
                    streamedWeights(*net, nodra::openCallbackStream(checked, checkedPath(path))));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenWeightEx(NODRANetwork* net, const NODRAFileCallbacks* callbacks,
                                void* file) {
    if (!nodra::isNetworkHandle(net)) nodra::closeCallbackFile(callbacks, file);
    return networkCall(net, "nodraOpenWeightEx", {}, [&] {
        openWeights(*net, streamedWeights(*net, adoptFile(callbacks, file)));
        return kStatusOk;
    });
}

NODRA_API int nodraOpenWeightMem(NODRANetwork* net, const void* data, unsigned long long size) {
    return networkCall(net, "nodraOpenWeightMem", {{"size", static_cast<long long>(size)}}, [&] {
        requireWeightsNotOpened(*net);
        std::shared_ptr<std::istream> stream = memoryStream(data, size);
        if (pm::isEncryptedBlock(data, static_cast<std::size_t>(size))) {
            openWeights(*net, streamedWeights(*net, std::move(stream)));
            return kStatusOk;
        }
        WeightStream weights;
        weights.source = pm::makeMemoryDataSource(data, size);
        weights.stream = std::move(stream);
        openWeights(*net, weights);
        return kStatusOk;
    });
}
