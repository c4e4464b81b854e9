// CaffeBnScaleFuser: a Caffe BatchNorm (mean, variance, moving-average factor) read
// only by a per-channel Scale (gamma, optional beta) becomes one batch normalization
// in ONNX layout with gamma and beta and the factor already applied to mean and
// variance; the Scale leaves the graph and its output is written by the batch
// normalization. The convolution and batch-normalization pass can then fold it.
#pragma once

#include <memory>
#include <string>

#include "core/graph/fuse/layer_fuser.h"

namespace nodra::core::fuse {

class CaffeBnScaleFuser : public LayerFuser {
public:
    CaffeBnScaleFuser(Graph& graph, std::weak_ptr<NodraInstance> context);
    std::string name() const override { return "CaffeBnScaleFuser"; }
    bool fuse(LayerPtr& layer) override;
};

}  // namespace nodra::core::fuse
