/*
 * Builds the texts that a network call leaves behind: the error detail kept on the handle, and one
 * line for its API logger if it has one. Both writers swallow exceptions, since an escaping one
 * would end the program in these noexcept functions.
 */
#include "api/network_call.h"

#include "api/api_logger.h"
#include "util/status_codes.h"

namespace nodra {

std::string formatErrorDetail(const char* function, int32_t status, const char* text) {
    std::string detail = function;
    detail += ": ";
    detail += std::to_string(status);
    detail += '(';
    detail += util::statusShortName(status);
    detail += ") ";
    detail += text ? text : "";
    return detail;
}

void setErrorDetail(NODRANetwork* network, const char* function, int32_t status,
                    const char* text) noexcept {
    try {
        network->errorDetail = formatErrorDetail(function, status, text);
    } catch (...) {
        // clear() cannot throw, and it leaves no half-valid detail behind.
        network->errorDetail.clear();
    }
}

void logCall(NODRANetwork* network, const char* function, LoggedArguments arguments,
             int32_t status) noexcept {
    if (!network->apiLogger) return;
    try {
        std::string line = function;
        line += '(';
        bool first = true;
        for (const LoggedArgument& argument : arguments) {
            // Two arguments give "f(a=1, b=2) = 0".
            if (!first) line += ", ";
            first = false;
            line += argument.name;
            line += '=';
            line += std::to_string(argument.value);
        }
        line += ") = ";
        line += std::to_string(status);
        network->apiLogger->record(line);
    } catch (...) {
    }
}

}  // namespace nodra
