// What the parts of the fake accelerator module share: the objects it hands out
// (buffers, memories, handles, argument objects) and small helpers. Private to
// fake_accelerator_module.cpp and tests/support/fake/*.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "support/fake_accelerator_module.h"
#include "support/grid_sample_reference.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::test {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

struct FakeAcceleratorModule::Buffer : dnn::DnnBufferInterface {
    std::vector<uint8_t> bytes;
    bool delayed = false;  // storage grows to fit the memories made over it
};

struct FakeAcceleratorModule::Memory : dnn::DnnMemoryInterface {
    std::weak_ptr<Buffer> buffer;
    dnn::DimXYZW shape{};
    size_t offset = 0;       // in elements
    size_t elementSize = 4;  // 2 on a half-precision device
    size_t count() const { return shape.count > 0 ? static_cast<size_t>(shape.count) : 0; }
};

struct FakeAcceleratorModule::Handle : dnn::DnnHandleInterface {
    bool activation = false;
    // Eltwise operation code, -2 for Expand, -1 for any other handle.
    int32_t operation = -1;
    bool convolution = false;
    // Cast target of a cast handle, -1 for any other handle.
    int32_t castTarget = -1;
    dnn::DnnMemoryRef output;
    dnn::DnnMemoryRef input;                // activation: empty = in place on output
    std::vector<dnn::DnnMemoryRef> inputs;  // Eltwise and Expand operands
    ActivationArgs args;
    // Convolutions.
    FakeConvolutionCall convCall;
    dnn::DnnMemoryRef weight;
    dnn::DnnMemoryRef bias;
    // Set for a pooling handle (which uses output and input).
    bool pooling = false;
    FakePoolingCall poolingCall{};
    // Gemm: input is A; b and c the other operands.
    bool gemm = false;
    dnn::DnnMemoryRef b;
    dnn::DnnMemoryRef c;
    float alpha = 1.0f;
    float beta = 0.0f;
    bool transA = false;
    bool transB = false;
    bool reduce = false;
    ReduceArgs reduceArgs;
    // The operator groups' handles (softmax, transpose, where).
    OperatorKind kind = OperatorKind::None;
    std::vector<dnn::DnnMemoryRef> memories;  // output first, then the inputs in order
    FakeOperatorCall call;
    // Set for a data-movement handle: its call and memories (outputs, then inputs).
    std::shared_ptr<FakeDataMovementCall> move;
    // Concat: memories holds the output, then the inputs.
    bool concat = false;
    uint8_t concatAxis = 0;
    // Random numbers: the creation and the handle's own generator.
    FakeRandomCall random;
    std::mt19937 engine;
};

struct FakeAcceleratorModule::ArgsObject : dnn::DnnActivationArgsInterface {
    ActivationArgs args;
};

namespace {

constexpr int32_t kExpandOperation = -2;

inline bool sameRef(const dnn::DnnMemoryRef& a, const dnn::DnnMemoryRef& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// The record's extents, outermost first: w, z, y, x.
inline std::array<int64_t, 4> extentsOf(const dnn::DimXYZW& shape) {
    return {shape.w, shape.z, shape.y, shape.x};
}

// Index into extentsOf of the axis an axis mask names.
inline int recordIndex(int32_t mask) {
    switch (mask) {
        case 1:
            return 3;
        case 2:
            return 2;
        case 4:
            return 1;
        case 8:
            return 0;
        default:
            throw util::exceptions::NodraDnnError("Unexpected axis mask.");
    }
}

}  // namespace

}  // namespace nodra::test
