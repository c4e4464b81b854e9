// The layers of ONNX sequence values: SequenceConstruct, SequenceEmpty, SequenceAt,
// SequenceErase, SequenceInsert and SequenceLength. None of them copies tensor data:
// a sequence holds shared references to element blobs, and these layers move the
// references between sequences or wrap a tensor input in a new element blob (named
// input name + "_sqe") that is a read-only alias of it. Positions are read as
// integers (through float32) and checked against the sequence length: [-n, n) for
// SequenceAt and SequenceErase, [-n, n] for SequenceInsert; a position outside is
// refused with NodraInvalidLayer and no element outside the list is ever touched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

// The builder of the sequence layers without attributes: checks the opset window
// (11 to the newest), reads the common node keys and ignores any attribute.
class SequenceNodeBuilderBase : public LayerBuilder {
public:
    SequenceNodeBuilderBase(util::ptree::IPTree& node, int32_t opset);
};

template <typename Layer>
class SequenceNodeBuilder : public SequenceNodeBuilderBase {
public:
    using SequenceNodeBuilderBase::SequenceNodeBuilderBase;
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
        auto layer = std::make_shared<Layer>();
        initLayer(*layer, instance);
        return layer;
    }
};

// Inputs: tensors (one or more). Output: a sequence of "_sqe" aliases of them.
class SequenceConstructLayer : public LayerBase {
public:
    using OnnxBuilder = SequenceNodeBuilder<SequenceConstructLayer>;

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceConstruct"; }
};

// No input. Output: an empty sequence of element type dtype.
class SequenceEmptyLayer : public LayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t dtype = 1;
    };

    explicit SequenceEmptyLayer(int32_t dtype) : dtype_(dtype) {}

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override { return {std::vector<Shape>{}}; }
    DatatypeList inferOutputDatatypes() override { return {dtype_}; }
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceEmpty"; }

    int32_t getDtype() const { return dtype_; }

private:
    int32_t dtype_;
};

// Inputs: a sequence and a position. Output: a read-only alias of that element.
class SequenceAtLayer : public LayerBase {
public:
    using OnnxBuilder = SequenceNodeBuilder<SequenceAtLayer>;

    bool canInferOutputShape() override;
    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceAt"; }
};

// Inputs: a sequence and an optional position (default the last element). Output:
// the sequence without that element.
class SequenceEraseLayer : public LayerBase {
public:
    using OnnxBuilder = SequenceNodeBuilder<SequenceEraseLayer>;

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceErase"; }

private:
    // The erased index, counted from the front.
    size_t erasedIndex(size_t count);
};

// Inputs: a sequence, a tensor and an optional position (default the end). Output:
// the sequence with a "_sqe" alias of the tensor inserted before that position.
class SequenceInsertLayer : public LayerBase {
public:
    using OnnxBuilder = SequenceNodeBuilder<SequenceInsertLayer>;

    bool canInferOutputShape() override;
    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceInsert"; }

private:
    // The index the new element takes, counted from the front.
    size_t insertedIndex(size_t count);
};

// Input: a sequence. Output: its number of elements, an int64 scalar.
class SequenceLengthLayer : public LayerBase {
public:
    using OnnxBuilder = SequenceNodeBuilder<SequenceLengthLayer>;

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override { return {Shape::makeScalar()}; }
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "SequenceLength"; }
};

// A new element blob for a sequence: a read-only alias of `source` named
// source name + "_sqe", made with the layer's instance and finished.
std::shared_ptr<Blob> makeSequenceElementAlias(const LayerBase& layer, Blob& source);

}  // namespace nodra::core
