/*
 * Builds the process-wide logger on first use and gives it one sink whose filter is fixed from two
 * environment variables. getGlobalLogger holds the logger in a function-local static and calls
 * createGlobalLogger, which hands the raw values to makeDebugSink; the sink's constructor turns
 * them into a level limit and an optional compiled expression. Later changes of the environment do
 * not reach an existing sink.
 */
#include "util/global_logger.h"

#include <boost/xpressive/xpressive.hpp>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace nodra::util {

namespace {

// The sink of the engine's logger: coloured lines on stdout, restricted by level
// and an optional search expression.
class nodra_dbg_sink : public tarlog::builtin::color_print_sink {
public:
    nodra_dbg_sink(const char* levelWord, const char* filterExpression) {
        const int32_t level = parseLogLevel(levelWord);
        std::optional<boost::xpressive::sregex> expression;
        if (filterExpression) expression = boost::xpressive::sregex::compile(filterExpression);
        filter = [level, expression = std::move(expression)](const tarlog::log_t& record) {
            // Larger numbers are more verbose: with WARN as 4, a DEBUG record at 5 is dropped and
            // an ERROR record at 0 goes on. Testing the level first spares dropped records the
            // search.
            if (record.level > level) return false;
            return !expression || boost::xpressive::regex_search(record.text, *expression);
        };
    }

    void write(const tarlog::log_t& record) override { color_print_sink::write(record); }
    ~nodra_dbg_sink() override = default;
};

}  // namespace

int32_t parseLogLevel(const char* value) {
    if (!value) return tarlog::LEVEL_TRACE;
    static constexpr std::pair<const char*, int32_t> kWords[] = {
        {"ERROR", tarlog::LEVEL_ERROR}, {"ALERT", tarlog::LEVEL_ALERT},
        {"INFO", tarlog::LEVEL_INFO},   {"CRITICAL", tarlog::LEVEL_CRITICAL},
        {"WARN", tarlog::LEVEL_WARN},   {"DEBUG", tarlog::LEVEL_DEBUG},
    };
    for (const auto& [word, level] : kWords) {
        if (std::strcmp(value, word) == 0) return level;
    }
    // An unknown word filters less, not more: "warn" in lower case gives 6 instead of 4.
    return tarlog::LEVEL_TRACE;
}

std::shared_ptr<tarlog::sink> makeDebugSink(const char* levelWord, const char* filterExpression) {
    return std::make_shared<nodra_dbg_sink>(levelWord, filterExpression);
}

std::shared_ptr<tarlog::logger> createGlobalLogger() {
    auto logger = std::make_shared<tarlog::logger>();
    logger->add_sink(
        makeDebugSink(std::getenv("NODRA_LOG_LEVEL"), std::getenv("NODRA_LOG_FILTER")));
    return logger;
}

std::shared_ptr<tarlog::logger>& getGlobalLogger() {
    // A throwing initialiser leaves the static uninitialised; the next call retries.
    static std::shared_ptr<tarlog::logger> instance = createGlobalLogger();
    return instance;
}

}  // namespace nodra::util
