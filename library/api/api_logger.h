// The API call log of one network: one line per exported call (the function, its
// scalar arguments and its status), and the text of the call in progress or last
// made. Data contents, names and keys never enter it. Present on a network only
// while logging is on (nodraEnableDebugLog).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace nodra {

class APILogger {
public:
    // Empties the last-called-API text; every export calls it on entry.
    void clearLastApi();
    // The line of the last finished call ("" right after clearLastApi).
    std::string lastApi() const;
    // Appends one call's line (without its newline) and makes it the last API text.
    void record(const std::string& line);
    // The whole log, one line per call, each ending with a newline.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string lastApi_;
    std::string log_;
};

}  // namespace nodra
