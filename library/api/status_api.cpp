/*
 * Turns a status code into text by forwarding to nodra::util::statusMessage.
 */
#include "nodra/nodra.h"
#include "util/status_codes.h"

NODRA_API const char* nodraGetStatusString(int32_t code) {
    return nodra::util::statusMessage(code);
}
