// Log lines that clients cause: one per source and minute, with the count of the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include "log_limit.h"
}

namespace {

const gint64 kMinute = 60 * G_USEC_PER_SEC;

std::vector<std::string> lines;

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    lines.emplace_back(message);
}

class LogLimitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lines.clear();
        old_ = g_log_set_default_handler(capture, nullptr);
        limit_ = log_limit_new("refusals", kMinute);
    }
    void TearDown() override
    {
        log_limit_free(limit_);
        g_log_set_default_handler(old_, nullptr);
    }
    LogLimit *limit_ = nullptr;
    GLogFunc old_ = nullptr;
};

TEST_F(LogLimitTest, OneLinePerSourceAndMinuteWithTheCountOfTheRest)
{
    for (int i = 0; i < 1000; i++)
        log_limit_message(limit_, "10.0.0.9", i * G_USEC_PER_SEC / 100, "refused %d", i);
    EXPECT_TRUE(log_limit_message(limit_, "10.0.0.1", 5 * G_USEC_PER_SEC, "refused other"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "refused 0");
    EXPECT_EQ(lines[1], "refused other");
    EXPECT_EQ(log_limit_suppressed(limit_), 999u);
    // Within the minute: counted; after it, the next line says how many.
    EXPECT_FALSE(log_limit_message(limit_, "10.0.0.9", kMinute - 1, "refused late"));
    EXPECT_TRUE(log_limit_message(limit_, "10.0.0.9", kMinute, "refused again"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "refused again (and 1000 more refusals from 10.0.0.9 not logged)");
}

TEST_F(LogLimitTest, TheFlushSaysWhatWasHeldBackAndForgets)
{
    log_limit_message(limit_, "a", 0, "first");
    log_limit_message(limit_, "a", 1, "second");
    log_limit_message(limit_, "b", 0, "only");
    EXPECT_EQ(log_limit_flush(limit_, kMinute - 1), 0u);
    EXPECT_EQ(log_limit_flush(limit_, kMinute), 1u);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "1 more refusals from a not logged");
    // Forgotten: the next line of a goes out at once, without a count.
    EXPECT_TRUE(log_limit_message(limit_, "a", kMinute + 1, "third"));
    EXPECT_EQ(lines.back(), "third");
}

TEST_F(LogLimitTest, ManySourcesShareOneKeyBeyondTheBound)
{
    for (int i = 0; i < LOG_LIMIT_KEYS + 500; i++)
        log_limit_message(limit_, ("10.1." + std::to_string(i)).c_str(), 0, "refused %d", i);
    // The first LOG_LIMIT_KEYS sources have a line each, the others one between them.
    EXPECT_EQ(lines.size(), static_cast<size_t>(LOG_LIMIT_KEYS) + 1);
    EXPECT_EQ(log_limit_suppressed(limit_), 499u);
}

} // namespace
