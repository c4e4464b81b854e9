/*
 * Queues log records and later prints them through filtered sinks. make_record() stamps a record,
 * append() stores it, and flush() offers it to the sinks, which turn it into text with their
 * formatter. Queue and sink list have separate mutexes; only flush() holds both.
 */
#include "util/tarlog.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <utility>

namespace tarlog {

namespace {

struct LevelEntry {
    const char* name;
    uint32_t color;
};

// Indexed by level 0..6.
constexpr LevelEntry kLevels[] = {
    {" ERR", 0xC3443D}, {"ALRT", 0xFABA76}, {"INFO", 0x85D6B2}, {"CRIT", 0xC3443D},
    {"WARN", 0xFADE9B}, {" DBG", 0x3F9EBD}, {"TRCE", 0x778899},
};
constexpr int32_t kLevelCount = static_cast<int32_t>(sizeof(kLevels) / sizeof(kLevels[0]));

// Record strings may be null, and a null pointer cannot be formatted as text.
const char* orEmpty(const char* s) { return s ? s : ""; }

}  // namespace

const char* base_name(const char* path) {
    if (!path) return "";
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Only the text is owned by the record. The file and function pointers are stored as they are, so
// the strings behind them must live until the record has been flushed; literals such as __FILE__
// do.
log_t make_record(std::string text, int32_t level, const char* path, int32_t line,
                  const char* function) {
    log_t record;
    record.text = std::move(text);
    record.level = level;
    record.time = std::chrono::time_point_cast<ticks>(std::chrono::system_clock::now());
    record.file = base_name(path);
    record.line = line;
    record.function = orEmpty(function);
    return record;
}

const char* level_name(int32_t level) {
    return level >= 0 && level < kLevelCount ? kLevels[level].name : "----";
}

uint32_t level_color(int32_t level) {
    return level >= 0 && level < kLevelCount ? kLevels[level].color : 0xFFFFFF;
}

std::string format_time_of_day(time_point time) {
    constexpr int64_t perSecond = 10000000;
    constexpr int64_t perDay = 86400 * perSecond;
    const int64_t t = time.time_since_epoch().count();
    // Time of day in [0, perDay), also for times before 1970.
    const int64_t tod = (t % perDay + perDay) % perDay;
    const int64_t seconds = tod / perSecond;
    return fmt::format("{:02}:{:02}:{:02}.{:07}", seconds / 3600, seconds / 60 % 60,
                       seconds % 60, tod % perSecond);
}

std::string format_line(const log_t& record) {
    return fmt::format("[{}] [{}] [{:>24}: {:<4}({:>24})] | {}", format_time_of_day(record.time),
                       level_name(record.level), orEmpty(record.file), record.line,
                       orEmpty(record.function), record.text);
}

// Splits the colour into its three bytes, so 0xC3443D is written as 195;068;061.
std::string colorize(const std::string& line, uint32_t rgb) {
    return fmt::format("\033[38;2;{:03};{:03};{:03}m{}\n\033[0m", (rgb >> 16) & 0xFF,
                       (rgb >> 8) & 0xFF, rgb & 0xFF, line);
}

sink::sink() = default;
sink::~sink() = default;

namespace builtin {

// The base class leaves both functions unset, and flush() skips a sink without a filter, so a sink
// derived directly from it must set them itself.
print_sink::print_sink() {
    filter = [](const log_t&) { return true; };
    formatter = format_line;
}

print_sink::~print_sink() = default;

void print_sink::write(const log_t& record) { std::cout << formatter(record) << std::endl; }

color_print_sink::color_print_sink() = default;
color_print_sink::~color_print_sink() = default;

void color_print_sink::write(const log_t& record) {
    const std::string out = colorize(formatter(record), level_color(record.level));
    // Writes by length, so a zero byte in the text does not cut the line short. The line break is
    // already part of the coloured string.
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace builtin

logger::logger() = default;

logger::~logger() {
    try {
        flush();
    } catch (...) {
        // A sink that fails at process exit has nowhere to report to.
    }
}

// The pointer must not be null, because flush() dereferences it for each queued record.
void logger::add_sink(std::shared_ptr<sink> s) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sinks_.push_back(std::move(s));
}

void logger::append(log_t record) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    records_.push_back(std::move(record));
}

void logger::flush() {
    // Locks both mutexes together without risk of deadlock and holds them while the sinks write.
    // Filters, formatters and sinks must therefore not call back into this logger.
    std::scoped_lock lock(recordMutex_, sinkMutex_);
    for (const auto& s : sinks_) {
        for (const auto& record : records_) {
            if (s->filter && s->filter(record)) s->write(record);
        }
    }
    // Reached only when no sink has thrown; otherwise the records stay queued.
    records_.clear();
}

std::size_t logger::sink_count() const {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    return sinks_.size();
}

// Returns null for an index past the end. The returned pointer shares ownership, so the sink stays
// alive even after the logger is gone.
std::shared_ptr<sink> logger::sink_at(std::size_t index) const {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    return index < sinks_.size() ? sinks_[index] : nullptr;
}

std::size_t logger::record_count() const {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return records_.size();
}

}  // namespace tarlog
