/*
 * Pins down the exact output and filtering of the logging code, from a single record up to the
 * sink built from a level word and a search expression. Records come from two small builders with
 * fixed fields, so expected lines can be spelled out or recomputed with the line formatter.
 * Console sinks are checked by capturing stdout, while the logger is checked through a sink that
 * appends to a vector. The logger queues records on append and hands them to its sinks at a flush
 * or on destruction, so those checks compare the vector only after one of these.
 */
#include "util/tarlog.h"

#include <gtest/gtest.h>

#include <boost/xpressive/regex_error.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/global_logger.h"

namespace tarlog_test {
namespace {

using namespace std::chrono;

// Builds a UTC time from its parts, in ticks of 100 ns: one second is 10,000,000 ticks, so a
// fraction of 5 prints as .0000005. Nothing is range-checked; keep the fraction below 10,000,000
// or it carries into the seconds. The day only moves the date, which the formatted time of day
// leaves out.
tarlog::time_point at(int64_t hours, int64_t minutes, int64_t seconds, int64_t fraction,
                      int64_t days = 19000) {
    const int64_t t = (((days * 24 + hours) * 60 + minutes) * 60 + seconds) * 10000000 + fraction;
    return tarlog::time_point(tarlog::ticks(t));
}

// The file and function fields are plain pointers; string literals keep them valid however long a
// logger holds the record.
tarlog::log_t record(int32_t level, std::string text = "message") {
    tarlog::log_t r;
    r.text = std::move(text);
    r.level = level;
    r.time = at(1, 2, 3, 4);
    r.file = "file.cpp";
    r.line = 7;
    r.function = "fn";
    return r;
}

TEST(TarlogLevels, NamesAndColours) {
    struct Case {
        int32_t level;
        const char* name;
        uint32_t color;
    };
    // Valid levels run from 0 to 6. The rows just outside and at both int32 limits require the
    // fallback name and white instead of a read past a table. Names are padded to four characters
    // to keep the columns aligned.
    const Case cases[] = {
        {-1, "----", 0xFFFFFF}, {0, " ERR", 0xC3443D}, {1, "ALRT", 0xFABA76},
        {2, "INFO", 0x85D6B2},  {3, "CRIT", 0xC3443D}, {4, "WARN", 0xFADE9B},
        {5, " DBG", 0x3F9EBD},  {6, "TRCE", 0x778899}, {7, "----", 0xFFFFFF},
        {INT32_MIN, "----", 0xFFFFFF}, {INT32_MAX, "----", 0xFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tarlog::level_name(c.level), c.name) << c.level;
        EXPECT_EQ(tarlog::level_color(c.level), c.color) << c.level;
    }
}

TEST(TarlogFormat, BaseName) {
    // The last separator of either kind counts, so a/b\c.cpp gives c.cpp, and a path ending in one
    // has an empty base name.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c.cpp", "c.cpp"}, {"C:\\src\\x\\y.cpp", "y.cpp"}, {"a/b\\c.cpp", "c.cpp"},
        {"plain.cpp", "plain.cpp"}, {"dir/", ""}, {"", ""},
    };
    for (const auto& [path, base] : cases) EXPECT_STREQ(tarlog::base_name(path), base) << path;
    EXPECT_STREQ(tarlog::base_name(nullptr), "");
}

TEST(TarlogFormat, TimeOfDayIsUtcWithSevenFractionDigits) {
    EXPECT_EQ(tarlog::format_time_of_day(at(12, 34, 56, 1234567)), "12:34:56.1234567");
    EXPECT_EQ(tarlog::format_time_of_day(at(0, 0, 0, 0)), "00:00:00.0000000");
    EXPECT_EQ(tarlog::format_time_of_day(at(23, 59, 59, 9999999)), "23:59:59.9999999");
    EXPECT_EQ(tarlog::format_time_of_day(at(0, 0, 0, 5)), "00:00:00.0000005");
    // Before 1970 the time of day still counts forward from midnight.
    EXPECT_EQ(tarlog::format_time_of_day(tarlog::time_point(tarlog::ticks(-1))),
              "23:59:59.9999999");
    // Only the length is checked at the extremes: 8 characters of clock, a dot and 7 digits.
    // Rounding the earliest time down to a whole day would leave the range of the type, so this is
    // where careless arithmetic overflows.
    EXPECT_EQ(tarlog::format_time_of_day(tarlog::time_point::min()).size(), 16u);
    EXPECT_EQ(tarlog::format_time_of_day(tarlog::time_point::max()).size(), 16u);
}

TEST(TarlogFormat, LineLayout) {
    tarlog::log_t r = record(2, "hello {} {0} }{");
    r.time = at(12, 34, 56, 1234567);
    r.file = "foo.cpp";
    r.line = 42;
    r.function = "func";
    // File and function are right-aligned in 24 columns, the line number left-aligned in 4. Braces
    // in the text come out unchanged, so the message must not be treated as a format string.
    EXPECT_EQ(tarlog::format_line(r),
              "[12:34:56.1234567] [INFO] [                 foo.cpp: 42  (                    func)]"
              " | hello {} {0} }{");

    // Longer names are not cut; the line number widens beyond 4 columns.
    r.file = "a_very_long_source_file_name.cpp";
    r.function = "an_even_longer_function_name";
    r.line = 123456;
    r.level = 9;
    EXPECT_EQ(tarlog::format_line(r),
              "[12:34:56.1234567] [----] [a_very_long_source_file_name.cpp: 123456"
              "(an_even_longer_function_name)] | hello {} {0} }{");

    // Null names print as 24 blanks, and an empty text still leaves the separator at the end.
    r.file = nullptr;
    r.function = nullptr;
    r.line = -3;
    r.text.clear();
    EXPECT_EQ(tarlog::format_line(r), "[12:34:56.1234567] [----] [                        : -3  "
                                      "(                        )] | ");
}

TEST(TarlogFormat, MakeRecordTakesBaseNameAndCurrentTime) {
    // Both bounds are cut to whole ticks because the record's time is. An uncut bound of 150 ns
    // would lie after a record taken at 160 ns and stored as tick 1, that is 100 ns.
    const auto before = time_point_cast<tarlog::ticks>(system_clock::now());
    const tarlog::log_t r = tarlog::make_record("t", 4, "/x/y/z.cpp", 9, "g");
    const auto after = time_point_cast<tarlog::ticks>(system_clock::now());
    EXPECT_EQ(r.text, "t");
    EXPECT_EQ(r.level, 4);
    EXPECT_STREQ(r.file, "z.cpp");
    EXPECT_EQ(r.line, 9);
    EXPECT_STREQ(r.function, "g");
    EXPECT_LE(before, r.time);
    EXPECT_LE(r.time, after);
}

TEST(TarlogFormat, Colorize) {
    // Each colour byte becomes three decimal digits: C3, 44 and 3D give 195, 068 and 061. The
    // newline comes before the reset sequence.
    EXPECT_EQ(tarlog::colorize("line {}", 0xC3443D),
              "\033[38;2;195;068;061mline {}\n\033[0m");
    EXPECT_EQ(tarlog::colorize("", 0x000000), "\033[38;2;000;000;000m\n\033[0m");
    EXPECT_EQ(tarlog::colorize("x", 0xFFFFFF), "\033[38;2;255;255;255mx\n\033[0m");
}

TEST(TarlogSinks, PrintSinksWriteToStdout) {
    const tarlog::log_t r = record(4, "text {}");
    const std::string line = tarlog::format_line(r);

    tarlog::builtin::print_sink plain;
    EXPECT_TRUE(plain.filter(record(INT32_MAX)));
    testing::internal::CaptureStdout();
    plain.write(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + "\n");

    tarlog::builtin::color_print_sink colored;
    EXPECT_TRUE(colored.filter(record(-5)));
    testing::internal::CaptureStdout();
    colored.write(r);
    std::fflush(stdout);
    // Level 4 has colour FADE9B, hence 250, 222 and 155.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[38;2;250;222;155m" + line + "\n\033[0m");
}

// Collects what it is asked to write.
class RecordingSink : public tarlog::sink {
public:
    // The vector is borrowed and must outlive the sink, including the flush in the logger's
    // destructor. The level limit is inclusive.
    RecordingSink(std::string name, std::vector<std::string>* out, int32_t maxLevel)
        : name_(std::move(name)), out_(out) {
        filter = [maxLevel](const tarlog::log_t& r) { return r.level <= maxLevel; };
        formatter = [](const tarlog::log_t& r) { return r.text; };
    }
    // Does not apply the filter itself and takes no lock, so calls must not overlap.
    void write(const tarlog::log_t& r) override { out_->push_back(name_ + ":" + formatter(r)); }

private:
    std::string name_;
    std::vector<std::string>* out_;
};

TEST(TarlogLogger, FlushPassesRecordsSinkBySinkThroughFilters) {
    // Declared outside the inner block because the logger's destructor still writes to it.
    std::vector<std::string> written;
    {
        tarlog::logger log;
        log.add_sink(std::make_shared<RecordingSink>("a", &written, 6));
        log.add_sink(std::make_shared<RecordingSink>("b", &written, 2));
        EXPECT_EQ(log.sink_count(), 2u);
        log.append(record(0, "r0"));
        log.append(record(4, "r4"));
        log.append(record(2, "r2"));
        EXPECT_EQ(log.record_count(), 3u);
        log.flush();
        EXPECT_EQ(log.record_count(), 0u);
        // All of the first sink's records come before the second's, each in append order. Sink b
        // stops at level 2 and so drops r4.
        EXPECT_EQ(written, (std::vector<std::string>{"a:r0", "a:r4", "a:r2", "b:r0", "b:r2"}));

        // A second flush has nothing left; the destructor flushes what is queued.
        log.flush();
        EXPECT_EQ(written.size(), 5u);
        log.append(record(1, "late"));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"a:r0", "a:r4", "a:r2", "b:r0", "b:r2", "a:late",
                                                 "b:late"}));
}

TEST(TarlogLogger, ConcurrentAppendAndAddSink) {
    std::vector<std::string> written;
    tarlog::logger log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log] {
            for (int i = 0; i < 200; ++i) log.append(record(0, "x"));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 3; ++i) log.add_sink(std::make_shared<RecordingSink>("s", &written, 6));
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.record_count(), 800u);
    log.flush();
    // Each of the 3 sinks gets all 800 records, even those queued before it was added, since
    // delivery waits for the flush.
    EXPECT_EQ(written.size(), 2400u);
}

TEST(DebugSink, LevelWords) {
    // Words must match exactly, including case and spaces; anything else, or no word at all, means
    // level 6, the most verbose.
    const std::pair<const char*, int32_t> cases[] = {
        {nullptr, 6}, {"ERROR", 0}, {"ALERT", 1}, {"INFO", 2}, {"CRITICAL", 3}, {"WARN", 4},
        {"DEBUG", 5}, {"debug", 6}, {"ERROR ", 6}, {" ERROR", 6}, {"", 6}, {"TRACE", 6},
        {"WARNING", 6}, {"ERR", 6},
    };
    for (const auto& [word, level] : cases) {
        EXPECT_EQ(nodra::util::parseLogLevel(word), level) << (word ? word : "(unset)");
    }
}

TEST(DebugSink, LevelDecidesWhichRecordsPass) {
    struct Case {
        const char* word;
        int32_t recordLevel;
        bool passes;
    };
    // A record passes when its level is at most the chosen one. There is no lower bound, so
    // negative levels pass too.
    const Case cases[] = {
        {nullptr, 6, true},  {nullptr, 7, false}, {nullptr, -1, true}, {"debug", 6, true},
        {"ERROR ", 6, true}, {"INFO", 0, true},   {"INFO", 1, true},    {"INFO", 2, true},
        {"INFO", 3, false},  {"INFO", 4, false},  {"INFO", -1, true},   {"ERROR", 0, true},
        {"ERROR", 1, false}, {"ERROR", INT32_MIN, true},               {"DEBUG", 5, true},
        {"DEBUG", 6, false}, {"CRITICAL", 3, true}, {"CRITICAL", 4, false},
    };
    for (const auto& c : cases) {
        const auto sink = nodra::util::makeDebugSink(c.word, nullptr);
        EXPECT_EQ(sink->filter(record(c.recordLevel)), c.passes)
            << (c.word ? c.word : "(unset)") << " level " << c.recordLevel;
    }
}

TEST(DebugSink, FilterIsASearchInTheText) {
    struct Case {
        const char* expression;
        const char* text;
        int32_t level;
        bool passes;
    };
    // The expression may match anywhere unless anchored, and case matters. The level limit still
    // applies: the last row matches the text but fails at level 7.
    const Case cases[] = {
        {"conv", "layer conv1 fell back", 6, true},
        {"conv", "convolution", 0, true},
        {"conv", "pooling", 0, false},
        {"conv", "CONV", 0, false},
        {"^conv", "a conv", 0, false},
        {"^conv", "conv at start", 0, true},
        {"c.nv\\d", "xx cfnv7 yy", 0, true},
        {"a|b", "zzb", 0, true},
        {"", "anything", 0, true},
        {"conv", "conv but too verbose", 7, false},
    };
    for (const auto& c : cases) {
        const auto sink = nodra::util::makeDebugSink(nullptr, c.expression);
        EXPECT_EQ(sink->filter(record(c.level, c.text)), c.passes)
            << "/" << c.expression << "/ on '" << c.text << "'";
    }
}

TEST(DebugSink, InvalidExpressionThrows) {
    // The expression is compiled when the sink is made, so a bad one fails there and not at the
    // first record.
    for (const char* expression : {"(", "[a-", "*x", "a{2,1}"}) {
        EXPECT_THROW(nodra::util::makeDebugSink(nullptr, expression),
                     boost::xpressive::regex_error)
            << expression;
    }
}

TEST(DebugSink, WritesColouredLines) {
    const auto sink = nodra::util::makeDebugSink(nullptr, nullptr);
    const tarlog::log_t r = record(1, "{} kept");
    testing::internal::CaptureStdout();
    sink->write(r);
    std::fflush(stdout);
    // Level 1 has colour FABA76, hence 250, 186 and 118.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\033[38;2;250;186;118m" + tarlog::format_line(r) + "\n\033[0m");
}

}  // namespace
}  // namespace tarlog_test
