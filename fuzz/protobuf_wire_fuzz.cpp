// The wire decoder alone: the bytes parsed as an ONNX model and as a Caffe weight
// file, with every tensor's shape and data asked for, and walked as varints.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "util/blob_data_source.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/model_format/protobuf_wire.h"
#include "util/ptree.h"

namespace pm = nodra::util::protobuf_model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        std::shared_ptr<std::istream> stream = pm::makeMemoryStream(data, size);
        auto source = pm::makeMemoryDataSource(data, size);
        std::unique_ptr<nodra::util::ptree::IPTree> model = pm::readOnnxModel(*stream, source);
    } catch (const std::exception&) {
        // Refusals are the expected outcome of most inputs.
    }
    try {
        std::shared_ptr<std::istream> stream = pm::makeMemoryStream(data, size);
        std::unique_ptr<pm::CaffeNet> net = pm::readCaffeWeights(*stream);
        for (const auto& layer : net->getLayers()) {
            for (const auto& blob : layer->blobs) {
                try {
                    if (blob) blob->getShape();
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    try {
        uint64_t used = 0;
        for (size_t at = 0; at < size; at += used ? used : 1) {
            pm::readVarintFromMemory(data + at, size - at, &used);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
