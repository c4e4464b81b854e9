// Graph inputs: the blobs whose data the host supplies. They become blobs of the
// graph, not layers; DataLayer only scopes their builders.
#pragma once

#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class DataLayer {
public:
    DataLayer() = delete;

    // One entry of an ONNX graph's "input" list (a value info: "name" and "type"). A
    // symbolic or negative dim leaves the shape unsettled; a sequence type makes a
    // sequence input. With `untypedAllowed` (the inputs of an If or Loop graph, whose
    // types the operator gives) an entry without "type" is a float32 input of
    // unsettled shape, which the owning layer sets before each run.
    class OnnxBuilder : public DataBlobBuilder {
    public:
        explicit OnnxBuilder(util::ptree::IPTree& valueInfo, bool untypedAllowed = false);
    };

    // A Caffe "Input" layer with its "input_param".
    class CaffeBuilder : public DataBlobBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
    };

    // The net-level input of a Caffe description ("input" with "input_dim" or
    // "input_shape"); only the first "input" becomes a graph input, of rank 4.
    class OldInputCaffeBuilder : public DataBlobBuilder {
    public:
        explicit OldInputCaffeBuilder(util::ptree::IPTree& net);
    };
};

}  // namespace nodra::core
