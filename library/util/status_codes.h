// The status-code table: the message and short name of every status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace nodra::util {

struct StatusEntry {
    int32_t code;
    const char* message;
    const char* shortName;
};

// The whole table (first entry, number of entries), in order of falling code.
std::pair<const StatusEntry*, std::size_t> statusTable();

// Message of a status code; "Unknown status code." for a code not in the table.
const char* statusMessage(int32_t code);
// Short name written after the code in the error detail; "" for an unknown code.
const char* statusShortName(int32_t code);

}  // namespace nodra::util
