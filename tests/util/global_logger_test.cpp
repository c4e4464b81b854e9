// The process-wide logger is created once per process, so the steps of its life
// run in one test, in order.
#include "util/global_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace global_logger_test {
namespace {

int countedCalls = 0;
std::string sideEffect() {
    ++countedCalls;
    return "x";
}

TEST(GlobalLogger, LifeOfTheProcessWideLogger) {
    // An invalid filter makes every attempt fail, and each attempt reads the
    // environment again.
    ASSERT_EQ(setenv("NODRA_LOG_FILTER", "(unclosed", 1), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THROW(nodra::util::getGlobalLogger(), std::runtime_error) << attempt;
        EXPECT_THROW(NODRA_LOG(tarlog::LEVEL_ERROR, "a"), std::runtime_error) << attempt;
    }

    // Once the variable is valid, the next call creates the logger with one sink
    // configured from the environment at that moment.
    ASSERT_EQ(setenv("NODRA_LOG_FILTER", "conv", 1), 0);
    ASSERT_EQ(setenv("NODRA_LOG_LEVEL", "INFO", 1), 0);
    std::shared_ptr<tarlog::logger>& logger = nodra::util::getGlobalLogger();
    ASSERT_TRUE(logger);
    ASSERT_EQ(logger->sink_count(), 1u);
    const auto sink = logger->sink_at(0);
    const auto make = [](int32_t level, const char* text) {
        return tarlog::make_record(text, level, __FILE__, __LINE__, "f");
    };
    EXPECT_TRUE(sink->filter(make(2, "conv1")));
    EXPECT_FALSE(sink->filter(make(3, "conv1")));
    EXPECT_FALSE(sink->filter(make(0, "pool1")));

    // Later changes of the environment have no effect.
    ASSERT_EQ(setenv("NODRA_LOG_FILTER", "(", 1), 0);
    ASSERT_EQ(unsetenv("NODRA_LOG_LEVEL"), 0);
    EXPECT_EQ(&nodra::util::getGlobalLogger(), &logger);
    EXPECT_EQ(nodra::util::getGlobalLogger().get(), logger.get());
    EXPECT_FALSE(logger->sink_at(0)->filter(make(3, "conv1")));

    // Log points queue nothing, print nothing and do not evaluate their message.
    testing::internal::CaptureStdout();
    NODRA_LOG(tarlog::LEVEL_ERROR, "conv ", 1, " failed {}", sideEffect());
    NODRA_LOG(tarlog::LEVEL_INFO, "conv");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(countedCalls, 0);
    EXPECT_EQ(logger->record_count(), 0u);
}

}  // namespace
}  // namespace global_logger_test
