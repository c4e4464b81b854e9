// What a layer tells about each of its outputs when shapes are inferred: a tensor of
// a given shape, a sequence with given element shapes, or nothing yet (the output
// stays unsettled). LayerBase::inferOutputShapes returns one entry per output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "util/shape.h"

namespace nodra::core {

struct OutputShapeInfo {
    // Nothing known: the output becomes unsettled.
    OutputShapeInfo() = default;
    // A tensor output of this shape.
    OutputShapeInfo(Shape tensorShape)  // NOLINT: implicit so braced lists read naturally
        : hasShape(true), shape(std::move(tensorShape)) {}
    // A sequence output with these element shapes.
    OutputShapeInfo(std::vector<Shape> sequenceShapes)  // NOLINT: as above
        : isSequence(true), elementShapes(std::move(sequenceShapes)) {}

    bool hasShape = false;
    bool isSequence = false;
    Shape shape;
    std::vector<Shape> elementShapes;
};

using OutputShapeInfoList = std::vector<OutputShapeInfo>;
using DatatypeList = std::vector<int32_t>;

// The element type codes of a layer's outputs, in output order.
inline DatatypeList makeDatatypeList(std::initializer_list<int32_t> types) {
    return DatatypeList(types);
}

}  // namespace nodra::core
