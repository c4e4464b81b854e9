// Checks an accelerator plug-in's exports share: its provider identity, read through
// dlsym from a loaded plug-in, and the getters' tolerance of null out-pointers.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>

#include "dnn/dnn_accelerator_exports.h"

namespace nodra::test {

inline void expectProviderIdentity(void* plugin, const char* name, int32_t id, int32_t type) {
    using namespace dnn;
    ASSERT_NE(plugin, nullptr);
    const auto getName = reinterpret_cast<GetAcceleratorProviderNameFn>(
        dlsym(plugin, kGetAcceleratorProviderNameName));
    const auto getId =
        reinterpret_cast<GetAcceleratorProviderIDFn>(dlsym(plugin, kGetAcceleratorProviderIDName));
    const auto getType = reinterpret_cast<GetAcceleratorProviderTypeFn>(
        dlsym(plugin, kGetAcceleratorProviderTypeName));
    ASSERT_TRUE(getName && getId && getType);
    const char* gotName = nullptr;
    int32_t gotId = 0;
    int32_t gotType = 0;
    getName(&gotName);
    getId(&gotId);
    getType(&gotType);
    EXPECT_STREQ(gotName, name);
    EXPECT_EQ(gotId, id);
    EXPECT_EQ(gotType, type);
    // Null out-pointers are ignored.
    getName(nullptr);
    getId(nullptr);
    getType(nullptr);
}

}  // namespace nodra::test
