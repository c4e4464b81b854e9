// Helpers of the tensor operation tests: tensors over vectors the test owns, and
// a check of the exception type and message together.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra::test {

using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

inline Shape dims(const std::vector<int32_t>& d) { return Shape(d); }

template <typename T>
Tensor viewOf(std::vector<T>& storage, const Shape& shape,
              const std::shared_ptr<NodraInstance>& owner, int32_t datatype = 1) {
    return Tensor(storage.data(), shape, datatype, owner);
}

template <typename T>
ConstTensor constViewOf(const std::vector<T>& storage, const Shape& shape,
                        const std::shared_ptr<NodraInstance>& owner, int32_t datatype = 1) {
    return ConstTensor(storage.data(), shape, datatype, owner);
}

inline std::vector<float> iotaFloats(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// Runs fn and expects exception E with exactly `message`.
template <typename E, typename Fn>
void expectThrowWithMessage(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected an exception with message \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.message(), message);
    }
}

}  // namespace nodra::test
