// Model nodes in text form for builder tests, and the exact-error check that layer
// and builder tests share.
//
//   NodeTree node(R"(input: "x" output: "y" op_type: "Softmax"
//                    attribute { name: "axis" i: 1 })");
//   SoftmaxLayer::OnnxBuilder builder(*node, "Softmax", 13);
//   expectNodraError([&] { builder.build(nullptr); }, -10, "...");
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace nodra::test {

// A parsed text node (ONNX NodeProto or Caffe LayerParameter text form).
class NodeTree {
public:
    explicit NodeTree(const std::string& text)
        : tree_(std::make_unique<util::ptree::BoostPTreeAdapter>(
              std::make_shared<std::istringstream>(text))) {}
    util::ptree::IPTree& operator*() { return *tree_; }
    util::ptree::IPTree* operator->() { return tree_.get(); }

private:
    std::unique_ptr<util::ptree::BoostPTreeAdapter> tree_;
};

// `action` raises a NodraException with exactly that status and message (the
// message without any layer prefix).
inline void expectNodraError(const std::function<void()>& action, int32_t status,
                             const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const util::exceptions::NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), message);
    }
}

}  // namespace nodra::test
