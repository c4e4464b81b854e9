/*
 * Adds three rows to the layer dispatch, each pairing a test node type with a factory function.
 * For such a node the factory makes a TestBuilder, which parses the node on construction and
 * creates the layer in build. The rows differ only in the Make functor, which decides the layer
 * returned.
 */
#include "api/api_test_layers.h"

#include <memory>
#include <string>

#include "runtime/nodra_instance.h"
#include "core/graph/layer_builder.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/graph/build/layer_dispatch.h"
#include "support/test_layers.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace {

using nodra::NodraInstance;
using nodra::core::LayerBase;
using nodra::core::LayerBuilder;
using nodra::core::dispatch_testing::ScopedExtraRows;
using nodra::util::ptree::IPTree;

// Makes the layer `Make` returns, named after the node.
template <class Make>
class TestBuilder : public LayerBuilder {
public:
    explicit TestBuilder(IPTree& node) {
        parseCommonNode(*this, nodra::core::kFormatOnnx, node);
    }
    // Each call makes a new layer, and initLayer runs on it before the caller sees it.
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        std::shared_ptr<LayerBase> layer = Make{}();
        initLayer(*layer, instance);
        return layer;
    }
};

struct MakeAdd {
    std::shared_ptr<LayerBase> operator()() const {
        return std::make_shared<nodra::test::AddConstantLayer>("TestAdd", 1.0f);
    }
};

struct MakeDnnAdd {
    std::shared_ptr<LayerBase> operator()() const {
        return std::make_shared<nodra::test::DnnAddLayer>(1.0f);
    }
};

struct MakeThrow {
    std::shared_ptr<LayerBase> operator()() const {
        return std::make_shared<nodra::test::ThrowingLayer>(
            [] { throw nodra::util::exceptions::NodraUnimplemented("no compute"); });
    }
};

// The two unnamed parameters only complete the signature that the dispatch rows call.
template <class Make>
std::shared_ptr<LayerBuilder> make(IPTree& node, const std::string&, int32_t) {
    return std::make_shared<TestBuilder<Make>>(node);
}

}  // namespace

extern "C" void api_test_register_layers(void) {
    // Constructed on the first call only, so calling again adds no second set of rows; as a static
    // it is destroyed at program exit.
    static ScopedExtraRows rows(
        {
            {"TestAdd", nullptr, &make<MakeAdd>},
            {"TestDnnAdd", nullptr, &make<MakeDnnAdd>},
            {"TestThrow", nullptr, &make<MakeThrow>},
        },
        {});
}
