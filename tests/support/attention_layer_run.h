// One fused Attention layer as a graph of its own, for the layer tests of the
// accelerator plug-ins: q, k, v (and the mask) -> Attention -> y on an instance (the
// CPU when null), run twice with the same inputs (the second run must repeat the
// first exactly); the outputs and, when asked, the layer's display type.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/layer/attention_layer.h"
#include "support/attention_reference.h"
#include "support/layer_harness.h"
#include "support/test_graph_builder.h"

namespace nodra::test {

inline HarnessOutputs runAttentionLayer(const HostTensor& q, const HostTensor& k,
                                        const HostTensor& v, const HostTensor* mask,
                                        std::shared_ptr<NodraInstance> instance, float scale,
                                        std::string* displayType) {
    TestGraphBuilder b(std::move(instance));
    std::vector<std::string> names{"q", "k", "v"};
    b.input("q", core::Shape(q.dims));
    b.input("k", core::Shape(k.dims));
    b.input("v", core::Shape(v.dims));
    if (mask != nullptr) {
        b.input("mask", core::Shape(mask->dims));
        names.push_back("mask");
    }
    auto layer = std::make_shared<core::AttentionLayer>("att", b.instance, scale, mask != nullptr);
    b.add("att", layer, names, {"y"});
    b.output("y");
    std::unique_ptr<core::Graph> graph = b.build();
    HarnessOutputs outputs;
    for (int run = 0; run < 2; ++run) {
        const HostTensor* fed[] = {&q, &k, &v, mask};
        for (uint32_t i = 0; i < (mask != nullptr ? 4u : 3u); ++i)
            graph->setInputBlobData(i, fed[i]->data.data(), fed[i]->data.size() * sizeof(float));
        graph->predict();
        const HarnessOutputs now = LayerHarness::readOutputs(*graph);
        if (run == 1) LayerHarness::expectNear(outputs, now, {0.0, 0.0});
        outputs = now;
    }
    if (displayType != nullptr) *displayType = layer->getDisplayType();
    return outputs;
}

}  // namespace nodra::test
