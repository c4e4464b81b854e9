// A small logger: queued records and a list of sinks. Each sink decides with its
// filter whether a record concerns it and writes the record as one formatted line.
// The records are passed through the sinks when the logger is flushed (at the
// latest when it is destroyed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <ratio>
#include <string>
#include <vector>

namespace tarlog {

// Record times: system clock at 100-nanosecond resolution.
using ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
using time_point = std::chrono::time_point<std::chrono::system_clock, ticks>;

// Severity levels; a smaller number is more severe.
enum level : int32_t {
    LEVEL_ERROR = 0,
    LEVEL_ALERT = 1,
    LEVEL_INFO = 2,
    LEVEL_CRITICAL = 3,
    LEVEL_WARN = 4,
    LEVEL_DEBUG = 5,
    LEVEL_TRACE = 6,
};

struct log_t {
    std::string text;
    int32_t level = LEVEL_TRACE;
    time_point time{};
    const char* file = "";      // base name of the source file
    int32_t line = 0;
    const char* function = "";
};

// The part of a path after its last '/' or '\\' (the whole path when it has neither).
const char* base_name(const char* path);
// A record stamped with the current time; file is reduced to its base name.
log_t make_record(std::string text, int32_t level, const char* path, int32_t line,
                  const char* function);

// Four-character display name of a level ("----" for a level outside the table).
const char* level_name(int32_t level);
// 24-bit RGB foreground colour of a level (0xFFFFFF outside the table).
uint32_t level_color(int32_t level);

// UTC time of day as "HH:MM:SS.fffffff".
std::string format_time_of_day(time_point time);
// "[time] [level] [file(>24): line(<4)(function(>24))] | text"; the text is kept verbatim.
std::string format_line(const log_t& record);
// line + "\n" wrapped in the 24-bit foreground colour escape and the reset sequence.
std::string colorize(const std::string& line, uint32_t rgb);

class sink {
public:
    sink();
    virtual void write(const log_t& record) = 0;
    virtual ~sink();

    std::function<bool(const log_t&)> filter;
    std::function<std::string(const log_t&)> formatter;
};

namespace builtin {

// Writes each formatted record to std::cout followed by std::endl.
class print_sink : public sink {
public:
    print_sink();
    void write(const log_t& record) override;
    ~print_sink() override;
};

// Writes each formatted record to the C standard output in its level's colour.
class color_print_sink : public print_sink {
public:
    color_print_sink();
    void write(const log_t& record) override;
    ~color_print_sink() override;
};

}  // namespace builtin

class logger {
public:
    logger();
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    void add_sink(std::shared_ptr<sink> s);
    // Queues a record; it reaches the sinks on the next flush.
    void append(log_t record);
    // Passes every queued record, in order, through every sink whose filter accepts
    // it (sink by sink), then clears the queue.
    void flush();

    std::size_t sink_count() const;
    std::shared_ptr<sink> sink_at(std::size_t index) const;
    std::size_t record_count() const;

private:
    std::list<log_t> records_;
    std::vector<std::shared_ptr<sink>> sinks_;
    mutable std::mutex recordMutex_;
    mutable std::mutex sinkMutex_;
    [[maybe_unused]] uint64_t reserved_ = 0;
};

}  // namespace tarlog
