// The free ranges of one reserved region, in units the owner chooses (pages for the
// run arena, bytes for the weight pool): blocks lie below the region's top,
// freed blocks leave ranges that later blocks reuse, and a freed block merges with
// the free ranges beside it or lowers the top. The owner keeps its own lock and the
// memory itself; this keeps only the offsets.
#pragma once

#include <cstddef>
#include <map>

namespace nodra::util {

class FreeRanges {
public:
    using Ranges = std::map<size_t, size_t>;  // below top: first unit -> unit count

    enum class Fit {
        First,  // the lowest range that holds the block
        Best,   // the smallest range that holds it, the lowest of equal ones
    };

    explicit FreeRanges(size_t units = 0) : units_(units) {}

    size_t units() const { return units_; }
    size_t top() const { return top_; }
    const Ranges& ranges() const { return free_; }

    // A free range of at least `count` units, or ranges().end().
    Ranges::const_iterator find(size_t count, Fit fit) const;
    // Takes `count` units from the start of `range` (from find()); returns the first.
    size_t take(Ranges::const_iterator range, size_t count);
    // Whether `count` units fit above the top; take them with takeTop().
    bool roomAtTop(size_t count) const { return units_ - top_ >= count; }
    size_t takeTop(size_t count);

    struct Freed {
        size_t first = 0;  // the merged free range
        size_t count = 0;
        bool atTop = false;  // the range lowered the top instead of being kept
    };
    // Gives [first, first + count) back. When no node can be made for the range
    // (allocation failed), it stays out of use: no block is placed over it again.
    Freed give(size_t first, size_t count) noexcept;

private:
    size_t units_;
    size_t top_ = 0;
    Ranges free_;
};

}  // namespace nodra::util
