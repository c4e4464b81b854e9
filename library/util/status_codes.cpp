/*
 * Translates numeric status codes into fixed texts by searching one constant table. Both text
 * lookups go through findStatus() and replace a miss with a fallback string, so they do not return
 * null. statusTable() exposes the same rows for callers that want to walk them.
 */
#include "util/status_codes.h"

namespace nodra::util {
namespace {

// The codes have gaps, such as -8 and -17, so a row's position cannot be computed from its code.
// The texts are string literals and stay valid for the whole run.
constexpr StatusEntry kStatusTable[] = {
    {0, "There is no error.", "success."},
    {-1, "Argument is invalid.", "invalid Argument."},
    {-2, "Failed to access the file.", "error file api."},
    {-3, "Invalid struct version.", "invalid version."},
    {-4, "The specified file was broken.", "broken file."},
    {-5, "There is no enough memory space.", "memory insufficient."},
    {-6, "Failed to create thread.", "thread error."},
    {-7, "The internal state of the nodra is invalid.", "invalid state."},
    {-9, "Unsupported network.", "unsupported network."},
    {-10, "Incorrect layer parameter. [broken or unsupported AI model file]", "invalid layer."},
    {-11, "The content of the parameter file is invalid.", "invalid parameter info file."},
    {-12, "The specified element is not found.", "not found."},
    {-13, "The given parameter is unsupported by the GPU.", "gpu unsupported layer."},
    {-14, "An error occurred during processing on the GPU.", "gpu internal error."},
    {-15, "This function is not implemented.", "unimplemented."},
    {-16, "Operation is not allowed.", "permission denied."},
    {-18, "The shape of the blob is not defined.", "unsettled shape."},
    {-19, "The information was not available from the application.", "data removed."},
    {-23, "The dimension of the shape is 5 or more.", "ndimension shape."},
    {-128, "Unknown error.", "other error."},
};

// Returns the first row with this code, so a repeated code would hide the later row. The result is
// null for a code such as -8, and callers must test for that.
const StatusEntry* findStatus(int32_t code) {
    for (const auto& e : kStatusTable)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

std::pair<const StatusEntry*, std::size_t> statusTable() {
    // The length is derived from the array, so it follows when rows are added or removed.
    return {kStatusTable, sizeof(kStatusTable) / sizeof(kStatusTable[0])};
}

const char* statusMessage(int32_t code) {
    const StatusEntry* e = findStatus(code);
    return e ? e->message : "Unknown status code.";
}

const char* statusShortName(int32_t code) {
    const StatusEntry* e = findStatus(code);
    return e ? e->shortName : "";
}

}  // namespace nodra::util
