// A small program the plug-ins start beside themselves to do work whose libraries
// must stay out of the host process (listing devices), and the word format of its
// answer: 32-bit numbers and length-prefixed texts, written to its standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nodra::dnn {

void putAnswerNumber(std::string& out, uint32_t value);
void putAnswerText(std::string& out, const std::string& text);
// Writes all of `data` to `fd`; false on a write error.
bool writeAnswer(int fd, const std::string& data);

// Reads an answer in order; a read past the end clears `ok` and gives 0 or "".
struct AnswerReader {
    const std::string& in;
    size_t at = 0;
    bool ok = true;

    uint32_t number();
    std::string text();
};

// Starts `program` (an absolute path; argv[0] is `name`, no other argument) with
// posix_spawn and the host's environment, its standard output on a pipe, and waits
// for it. What it wrote, when it exited with status 0 and wrote at most `maxBytes`;
// nothing when it is missing, could not start, failed or said too much.
std::optional<std::string> runChildForAnswer(const std::string& program, const char* name,
                                             size_t maxBytes);

}  // namespace nodra::dnn
