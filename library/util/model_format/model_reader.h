// Entry points that turn an opened model stream into the objects the graph builder
// reads. Each leaves the stream rewound to offset 0, because the same stream is read
// again later through a data source for the weight bytes.
#pragma once

#include <istream>
#include <memory>

#include "util/blob_data_source.h"
#include "util/ptree.h"

namespace nodra::util::protobuf_model {

class CaffeNet;

// Throws NodraErrorFileAPI "Cannot read file" for a stream that is not good (before or
// after the rewind) and NodraBroken "The empty file was passed." for an empty one.
void checkModelStream(std::istream& stream);

// Parses a binary ONNX model (an OnnxModel behind the tree). A model without a graph
// raises NodraBroken "Invalid ONNX Model format". With a data source every tensor of the
// graph and its subgraphs is bound to it.
std::unique_ptr<ptree::IPTree> readOnnxModel(std::istream& stream,
                                            const std::shared_ptr<BlobDataSource>& dataSource);

// Parses a Caffe weight file; an empty stream raises NodraBroken "Weight file is empty.".
std::unique_ptr<CaffeNet> readCaffeWeights(std::istream& stream);

// Parses a network description in protobuf text form.
std::unique_ptr<ptree::IPTree> openModelStream(const std::shared_ptr<std::istream>& stream);

}  // namespace nodra::util::protobuf_model
