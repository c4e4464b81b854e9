// A graph for the convolution fusions that take an Add: two 1x1 convolutions of one
// computed blob whose outputs a weighted sum (a Caffe SUM with coefficients) adds.
// A weighted sum is no plain addition, so a pass must leave it unless every
// coefficient is 1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace nodra::test {

// r = pre(x); c1 = conv(r, w1); c2 = conv(r, w2); y = Add(c1, c2) with the given
// coefficients.
inline std::unique_ptr<core::Graph> weightedSumGraph(TestGraphBuilder& b,
                                                     std::vector<float> coefficients) {
    using core::Shape;
    b.input("x", Shape(1, 2, 4, 4));
    b.weight("w1", Shape(3, 2, 1, 1), {1, 2, 3, 4, 5, 6});
    b.weight("w2", Shape(3, 2, 1, 1), {6, 5, 4, 3, 2, 1});
    b.add("pre", std::make_shared<AddConstantLayer>("Pre", 1.0f), {"x"}, {"r"});
    const int32_t kernel[2] = {1, 1};
    for (const char* name : {"c1", "c2"}) {
        b.add(name, std::make_shared<core::ConvolutionLayer>(0, 2, kernel, nullptr, nullptr,
                                                             nullptr, nullptr, 1,
                                                             core::ConvolutionLayer::kNotSet),
              {"r", std::string(name) == "c1" ? "w1" : "w2"}, {name});
    }
    auto add = std::make_shared<core::EltwiseLayer>(core::kEltwiseAdd);
    add->setCoefficients(std::move(coefficients));
    b.add("y", add, {"c1", "c2"}, {"y"});
    b.output("y");
    return b.build();
}

// Offers every layer of the weighted-sum graph to the pass: with coefficients other
// than 1 it must change nothing; with coefficients of 1 it fuses the Add away.
template <typename Fuser>
void expectOnlyPlainSumsFuse() {
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain);
        TestGraphBuilder b;
        auto graph = weightedSumGraph(b, plain ? std::vector<float>{1, 1} : std::vector<float>{1, 2});
        Fuser fuser(*graph, b.instance);
        bool changed = false;
        for (const char* name : {"pre", "c1", "c2", "y"}) {
            if (!graph->getLayerManager().hasLayer(name)) continue;
            auto layer = graph->getLayerManager().getLayer(name);
            changed = fuser.fuse(layer) || changed;
        }
        EXPECT_EQ(changed, plain);
        EXPECT_EQ(graph->getLayerManager().hasLayer("y"), !plain);
    }
}

}  // namespace nodra::test
