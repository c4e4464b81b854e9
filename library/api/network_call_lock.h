// The per-handle call lock. Every export that touches a network holds its handle's
// lock for the whole call, so calls on one handle from several threads run one after
// the other, while calls on different handles run in parallel. A call that touches
// two networks (nodraCopyBlobData) holds both locks, taken together so that two
// copies between the same pair in opposite directions cannot deadlock.
#pragma once

#include <mutex>

#include "api/nodra_network.h"

namespace nodra {

class NetworkCallLock {
public:
    // `second` may be null or `first` itself; both must be network handles.
    explicit NetworkCallLock(NODRANetwork* first, NODRANetwork* second = nullptr)
        : first_(first->callMutex, std::defer_lock) {
        if (second && second != first) {
            second_ = std::unique_lock<std::mutex>(second->callMutex, std::defer_lock);
            std::lock(first_, second_);
        } else {
            first_.lock();
        }
    }

private:
    std::unique_lock<std::mutex> first_;
    std::unique_lock<std::mutex> second_;
};

}  // namespace nodra
