/*
 * Turns an opened stream into a parsed ONNX tree, Caffe weights or a protobuf text tree. Each
 * reader first makes sure the stream holds bytes, then puts a Rewind guard on the stack, so the
 * position returns to offset 0 after a successful parse and after a throw alike.
 */
#include "util/model_format/model_reader.h"

#include "util/exceptions.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"
#include "util/model_format/ptree_adapter.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using exceptions::NodraErrorFileAPI;

namespace {

// Rewinds the stream when the guarded reader leaves, also when it fails.
class Rewind {
public:
    explicit Rewind(std::istream& stream) : stream_(stream) {}
    ~Rewind() {
        // Parsing to the end can leave failbit set, and seekg does nothing while it is set, so the
        // state is cleared first.
        stream_.clear();
        stream_.seekg(0, std::ios_base::beg);
    }
    Rewind(const Rewind&) = delete;
    Rewind& operator=(const Rewind&) = delete;

private:
    std::istream& stream_;
};

}  // namespace

void checkModelStream(std::istream& stream) {
    if (!stream.good()) throw NodraErrorFileAPI("Cannot read file");
    stream.seekg(0, std::ios_base::end);
    // A failed seek makes tellg return -1, which is not 0, so it passes this test and is reported
    // by the good() check at the end.
    if (stream.tellg() == 0) {
        stream.seekg(0, std::ios_base::beg);
        throw NodraBroken("The empty file was passed.");
    }
    stream.seekg(0, std::ios_base::beg);
    if (!stream.good()) throw NodraErrorFileAPI("Cannot read file");
}

std::unique_ptr<ptree::IPTree> readOnnxModel(std::istream& stream,
                                            const std::shared_ptr<BlobDataSource>& dataSource) {
    auto model = std::make_unique<OnnxModel>();
    checkModelStream(stream);
    Rewind rewind(stream);
    model->parseAll(stream);
    if (model->count("g") == 0 && model->count("graph") == 0) {
        throw NodraBroken("Invalid ONNX Model format");
    }
    if (dataSource && model->graph) {
        // The collected pointers share the model's own tensors, so binding them here changes the
        // returned tree.
        for (const auto& tensor : collectGraphTensors(*model->graph)) {
            tensor->setDataSource(dataSource);
        }
    }
    return model;
}

std::unique_ptr<CaffeNet> readCaffeWeights(std::istream& stream) {
    Rewind rewind(stream);
    // Unlike checkModelStream, this accepts a stream that an earlier read left at its end.
    stream.clear();
    stream.seekg(0, std::ios_base::beg);
    if (std::istream::traits_type::eq_int_type(stream.peek(), std::istream::traits_type::eof())) {
        throw NodraBroken("Weight file is empty.");
    }
    auto net = std::make_unique<CaffeNet>();
    net->parseAll(stream);
    return net;
}

std::unique_ptr<ptree::IPTree> openModelStream(const std::shared_ptr<std::istream>& stream) {
    if (!stream) throw NodraErrorFileAPI("Cannot read file");
    checkModelStream(*stream);
    Rewind rewind(*stream);
    return std::make_unique<ptree::BoostPTreeAdapter>(stream);
}

}  // namespace nodra::util::protobuf_model
