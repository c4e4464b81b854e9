// The Col2Im builder's attribute table: each known attribute fills its field
// (saturating above the int32 range, a repeat replacing the earlier list), and an
// unknown one is refused before its tree is read.
#include "core/graph/layer/col2im_attributes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace col2im_attributes_test {
namespace {

// Stands in for an attribute tree: answers getUIntList("ints") and counts reads.
struct FakeAttributeTree {
    std::vector<uint32_t> ints;
    mutable int reads = 0;
    std::vector<uint32_t> getUIntList(const std::string& key) const {
        ++reads;
        return key == "ints" ? ints : std::vector<uint32_t>{};
    }
};

TEST(Col2ImAttributes, HandlersFillTheirFields) {
    const auto& handlers = nodra::core::col2ImAttributeHandlers;
    ASSERT_EQ(handlers.size(), 3u);
    EXPECT_EQ(handlers.begin()->first, "dilations");
    EXPECT_EQ(std::next(handlers.begin())->first, "pads");
    EXPECT_EQ(handlers.rbegin()->first, "strides");

    nodra::core::Col2ImAttributeFields fields;
    FakeAttributeTree dilations{{2, 3}};
    FakeAttributeTree pads{{1, 1, 0, 4294967295u}};
    FakeAttributeTree strides{{}};
    nodra::core::applyCol2ImAttribute(fields, "dilations", dilations);
    nodra::core::applyCol2ImAttribute(fields, "pads", pads);
    nodra::core::applyCol2ImAttribute(fields, "strides", strides);
    EXPECT_EQ(fields.dilations, (std::vector<int32_t>{2, 3}));
    // Values beyond the int32 range saturate rather than turning negative.
    EXPECT_EQ(fields.pads, (std::vector<int32_t>{1, 1, 0, INT32_MAX}));
    EXPECT_TRUE(fields.strides.empty());

    // A repeated attribute replaces the earlier list.
    FakeAttributeTree again{{5}};
    nodra::core::applyCol2ImAttribute(fields, "dilations", again);
    EXPECT_EQ(fields.dilations, (std::vector<int32_t>{5}));
}

TEST(Col2ImAttributes, UnknownAttributeIsRefused) {
    nodra::core::Col2ImAttributeFields fields;
    for (const char* name : {"foo", "Pads", "kernel_shape", ""}) {
        FakeAttributeTree tree{{1}};
        try {
            nodra::core::applyCol2ImAttribute(fields, name, tree);
            ADD_FAILURE() << "no error for '" << name << "'";
        } catch (const nodra::util::exceptions::NodraLayerInitializeFailed& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Unknown attribute '") + name + "' is found.");
            EXPECT_EQ(e.status(), -10);
        }
        EXPECT_EQ(tree.reads, 0);
    }
    EXPECT_TRUE(fields.dilations.empty() && fields.pads.empty() && fields.strides.empty());
}

}  // namespace
}  // namespace col2im_attributes_test
