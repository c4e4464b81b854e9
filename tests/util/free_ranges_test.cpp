// FreeRanges: the offsets of a region's blocks; which free range a block takes under
// each fit, and how a freed block merges with its neighbours or lowers the top.
#include "util/free_ranges.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace free_ranges_test {

using nodra::util::FreeRanges;

namespace {

std::vector<std::pair<size_t, size_t>> rangesOf(const FreeRanges& ranges) {
    return {ranges.ranges().begin(), ranges.ranges().end()};
}

// A region of 100 units with blocks at [0,10) [10,30) [30,35) [35,60) [60,64),
// then [10,30) and [35,60) freed: free ranges of 20 and 25 units, the top at 64.
FreeRanges holed() {
    FreeRanges ranges(100);
    for (size_t count : {10, 20, 5, 25, 4}) ranges.takeTop(count);
    ranges.give(10, 20);
    ranges.give(35, 25);
    return ranges;
}

}  // namespace

TEST(FreeRanges, FitsChooseTheirRange) {
    struct Case {
        FreeRanges::Fit fit;
        size_t count;
        bool found;
        size_t first;
    };
    const Case cases[] = {
        {FreeRanges::Fit::First, 20, true, 10}, {FreeRanges::Fit::Best, 20, true, 10},
        {FreeRanges::Fit::First, 21, true, 35}, {FreeRanges::Fit::Best, 21, true, 35},
        {FreeRanges::Fit::First, 3, true, 10},  {FreeRanges::Fit::Best, 26, false, 0},
    };
    for (const Case& c : cases) {
        FreeRanges ranges = holed();
        auto range = ranges.find(c.count, c.fit);
        ASSERT_EQ(range != ranges.ranges().end(), c.found) << c.count;
        if (!c.found) continue;
        EXPECT_EQ(ranges.take(range, c.count), c.first) << c.count;
    }
    // Best fit takes the smaller of two ranges that hold the block, first fit the lower.
    FreeRanges ranges(100);
    for (size_t count : {30, 5, 10, 5}) ranges.takeTop(count);
    ranges.give(0, 30);
    ranges.give(35, 10);
    EXPECT_EQ(ranges.find(8, FreeRanges::Fit::First)->first, 0u);
    EXPECT_EQ(ranges.find(8, FreeRanges::Fit::Best)->first, 35u);
    EXPECT_EQ(ranges.take(ranges.find(8, FreeRanges::Fit::Best), 8), 35u);
    EXPECT_EQ(rangesOf(ranges), (std::vector<std::pair<size_t, size_t>>{{0, 30}, {43, 2}}));
}

TEST(FreeRanges, GivenBlocksMergeAndLowerTheTop) {
    FreeRanges ranges = holed();
    EXPECT_TRUE(ranges.roomAtTop(36));
    EXPECT_FALSE(ranges.roomAtTop(37));

    // [30,35) joins both neighbours into one range.
    FreeRanges::Freed freed = ranges.give(30, 5);
    EXPECT_EQ(freed.first, 10u);
    EXPECT_EQ(freed.count, 50u);
    EXPECT_FALSE(freed.atTop);
    EXPECT_EQ(rangesOf(ranges), (std::vector<std::pair<size_t, size_t>>{{10, 50}}));

    // The block at the top merges with the range below it and lowers the top to it.
    freed = ranges.give(60, 4);
    EXPECT_EQ(freed.first, 10u);
    EXPECT_EQ(freed.count, 54u);
    EXPECT_TRUE(freed.atTop);
    EXPECT_EQ(ranges.top(), 10u);
    EXPECT_TRUE(ranges.ranges().empty());

    // The last block empties the region.
    freed = ranges.give(0, 10);
    EXPECT_TRUE(freed.atTop);
    EXPECT_EQ(ranges.top(), 0u);
    EXPECT_TRUE(ranges.roomAtTop(100));
}

}  // namespace free_ranges_test
