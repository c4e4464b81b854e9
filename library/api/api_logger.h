// The API call log of one network: one line per exported call (the function, its
// scalar arguments and its status), and the text of the call in progress or last
// made. Data contents, names and keys never enter it. Present on a network only
// while logging is on (nodraEnableDebugLog).
//
// Header-only: libraries built apart from the engine that drive a network handle
// (the pose estimator) call clearLastApi on the handle's logger themselves, and
// libnodra.so exports only its C interface.
#pragma once

#include <mutex>
#include <string>

namespace nodra {

class APILogger {
public:
    // Empties the last-called-API text; every export calls it on entry.
    void clearLastApi() {
        std::lock_guard<std::mutex> lock(mutex_);
        lastApi_.clear();
    }

    // The line of the last finished call ("" right after clearLastApi).
    std::string lastApi() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastApi_;
    }

    // Appends one call's line (without its newline) and makes it the last API text.
    void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastApi_ = line;
        log_ += line;
        log_ += '\n';
    }

    // The whole log, one line per call, each ending with a newline.
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    mutable std::mutex mutex_;
    std::string lastApi_;
    std::string log_;
};

}  // namespace nodra
