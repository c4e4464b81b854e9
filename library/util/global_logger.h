// The process-wide logger of the engine and the macro of its log points.
// The logger is created on first use; it then reads NODRA_LOG_LEVEL and
// NODRA_LOG_FILTER once and carries one sink that writes coloured lines to stdout.
#pragma once

#include <cstdint>
#include <memory>

#include "util/concat_message.h"
#include "util/tarlog.h"

namespace nodra::util {

// The process-wide logger, created by createGlobalLogger on the first call. A failed
// creation (an invalid NODRA_LOG_FILTER) throws and is tried again by the next call.
std::shared_ptr<tarlog::logger>& getGlobalLogger();

// A new logger with one debug sink configured from the environment.
std::shared_ptr<tarlog::logger> createGlobalLogger();

// Level of a NODRA_LOG_LEVEL value: the whole value compared case-sensitively with
// "ERROR" 0, "ALERT" 1, "INFO" 2, "CRITICAL" 3, "WARN" 4, "DEBUG" 5; null or any
// other value gives 6.
int32_t parseLogLevel(const char* value);

// The engine's debug sink: a record passes when its level is not above the level
// of levelWord and, with a filter expression (ECMAScript syntax), when the
// expression is found anywhere in its text. A null filterExpression means no
// filter; an invalid one throws boost::xpressive::regex_error.
std::shared_ptr<tarlog::sink> makeDebugSink(const char* levelWord, const char* filterExpression);

}  // namespace nodra::util

// A log point of the engine. Log points are disabled: each makes sure the
// process-wide logger exists and queues nothing. The message parts are
// type-checked but not evaluated.
#define NODRA_LOG(level, ...)                                                     \
    do {                                                                          \
        (void)::nodra::util::getGlobalLogger();                                   \
        if (false) {                                                              \
            (void)(level);                                                        \
            (void)::nodra::util::concatMessage(__VA_ARGS__);                      \
        }                                                                         \
    } while (0)
