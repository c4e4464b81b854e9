// Weight files for the Caffe network descriptions the tests run: the convolutions of
// a description with the shapes of their blobs, and a NetParameter file whose
// weights and biases a filler chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/proto_bytes.h"

namespace nodra::test::caffe_weights {

// One Convolution layer of the description and the shapes of its two blobs.
struct ConvLayer {
    std::string name;
    uint64_t outputs = 0;
    uint64_t inputs = 0;
    uint64_t group = 1;
    uint64_t kernel = 1;
};

inline std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Walks the layers in order, following the channel count of every top through the
// convolutions and concatenations (the layers whose output channels differ from
// their input's; every other layer keeps its first bottom's).
inline std::vector<ConvLayer> convolutionLayers(const std::string& description,
                                                const std::string& input = "data") {
    std::map<std::string, uint64_t> channels{{input, 3}};
    std::vector<ConvLayer> layers;
    size_t at = 0;
    while ((at = description.find("\nlayer {", at)) != std::string::npos) {
        const size_t end = description.find("\n}", at + 1);
        const std::string block = description.substr(at, end - at);
        at = end;
        const std::string type = firstMatch(block, "type: \"([A-Za-z]+)\"");
        const std::string bottom = firstMatch(block, "bottom: \"([A-Za-z0-9_/]+)\"");
        const std::string top = firstMatch(block, "top: \"([A-Za-z0-9_/]+)\"");
        if (type == "Concat") {
            uint64_t sum = 0;
            const std::regex bottoms("bottom: \"([A-Za-z0-9_/]+)\"");
            for (auto it = std::sregex_iterator(block.begin(), block.end(), bottoms);
                 it != std::sregex_iterator(); ++it) {
                const auto known = channels.find((*it)[1].str());
                if (known != channels.end()) sum += known->second;
            }
            channels[top] = sum;
            continue;
        }
        if (type != "Convolution") {
            if (channels.count(bottom)) channels[top] = channels[bottom];
            continue;
        }
        ConvLayer layer;
        layer.name = firstMatch(block, "name: \"([A-Za-z0-9_/]+)\"");
        layer.outputs = std::stoull(firstMatch(block, "num_output: ([0-9]+)"));
        layer.inputs = channels.at(bottom);
        const std::string group = firstMatch(block, "group: ([0-9]+)");
        if (!group.empty()) layer.group = std::stoull(group);
        layer.kernel = std::stoull(firstMatch(block, "kernel_size: ([0-9]+)"));
        channels[top] = layer.outputs;
        layers.push_back(layer);
    }
    return layers;
}

inline ProtoBytes blob(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

// Weights and bias of a convolution, from the layer's name; a NetParameter file.
using Filler = std::function<void(const ConvLayer&, std::vector<float>& w, std::vector<float>& b)>;

inline std::string weightFile(const std::string& netName, const std::vector<ConvLayer>& layers,
                              const Filler& fill) {
    ProtoBytes file = ProtoBytes().bytes(1, netName);
    for (const ConvLayer& layer : layers) {
        std::vector<float> w(layer.outputs * (layer.inputs / layer.group) * layer.kernel *
                             layer.kernel);
        std::vector<float> b(layer.outputs);
        fill(layer, w, b);
        file.message(100, ProtoBytes()
                              .bytes(1, layer.name)
                              .message(7, blob({layer.outputs, layer.inputs / layer.group,
                                                layer.kernel, layer.kernel},
                                               w))
                              .message(7, blob({layer.outputs}, b)));
    }
    return file.str();
}

}  // namespace nodra::test::caffe_weights
