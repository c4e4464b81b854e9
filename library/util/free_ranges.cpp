// The free ranges of a reserved region (free_ranges.h).
#include "util/free_ranges.h"

#include <iterator>

namespace nodra::util {

FreeRanges::Ranges::const_iterator FreeRanges::find(size_t count, Fit fit) const {
    auto found = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < count) continue;
        if (fit == Fit::First) return it;
        if (found == free_.end() || it->second < found->second) found = it;
    }
    return found;
}

size_t FreeRanges::take(Ranges::const_iterator range, size_t count) {
    const size_t first = range->first;
    const size_t rest = range->second - count;
    // The range's node moves to the rest: nothing is allocated.
    auto node = free_.extract(range);
    if (rest > 0) {
        node.key() = first + count;
        node.mapped() = rest;
        free_.insert(std::move(node));
    }
    return first;
}

size_t FreeRanges::takeTop(size_t count) {
    const size_t first = top_;
    top_ += count;
    return first;
}

FreeRanges::Freed FreeRanges::give(size_t first, size_t count) noexcept {
    // A merged neighbour's node records the merged range: nothing is allocated then.
    Ranges::node_type node;
    auto next = free_.lower_bound(first);
    if (next != free_.end() && next->first == first + count) {
        count += next->second;
        auto following = std::next(next);
        node = free_.extract(next);
        next = following;
    }
    if (next != free_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == first) {
            first = previous->first;
            count += previous->second;
            node = free_.extract(previous);
        }
    }
    if (first + count == top_) {
        top_ = first;
        return Freed{first, count, true};
    }
    if (!node.empty()) {
        node.key() = first;
        node.mapped() = count;
        free_.insert(std::move(node));
    } else {
        try {
            free_.emplace(first, count);
        } catch (...) {
            // Without a node to record it the range stays out of use.
        }
    }
    return Freed{first, count, false};
}

}  // namespace nodra::util
