/*
 * Tests the logging facade against the shared capture sink. They check that messages are built
 * only when their level passes, that Off suppresses everything, that no second sink can be
 * installed, and that level names parse as listed. The fixture drains the sink before each test
 * and sets the level back to Off after it.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "logging/capture_sink.h"

namespace orvik::logging {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = CaptureSink::install();
    ASSERT_NE(sink_, nullptr);
    // Drops records left by earlier tests, since one sink serves the whole process.
    sink_->take();
  }
  void TearDown() override { set_max_level(LevelFilter::Off); }
  CaptureSink* sink_ = nullptr;
};

TEST_F(LogTest, MessageIsNotBuiltAboveTheMaximumLevel) {
  set_max_level(LevelFilter::Info);
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("debug text");
  };
  log_with(Level::Debug, "orvik_volume_client::client", make);
  EXPECT_EQ(built, 0);
  log_with(Level::Info, "orvik_volume_client::client", make);
  EXPECT_EQ(built, 1);

  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // Trace is above Info, so count() is never called: the macro evaluates its arguments only inside
  // the level test.
  ORVIK_LOG(Level::Trace, "t", "n=", count());
  EXPECT_EQ(evaluated, 0);
  ORVIK_LOG(Level::Warn, "t", "n=", count(), " 100%");
  EXPECT_EQ(evaluated, 1);

  auto records = sink_->take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "orvik_volume_client::client");
  EXPECT_EQ(records[0].message, "debug text");
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[1].target, "t");
  // count() ran once and returned 1, so cat joins "n=", "1" and " 100%".
  EXPECT_EQ(records[1].message, "n=1 100%");
}

TEST_F(LogTest, OffSuppressesEverything) {
  set_max_level(LevelFilter::Off);
  ORVIK_LOG(Level::Error, "t", "x");
  EXPECT_TRUE(sink_->take().empty());
  set_max_level(LevelFilter::Trace);
  ORVIK_LOG(Level::Trace, "t", "x");
  EXPECT_EQ(sink_->take().size(), 1u);
}

TEST_F(LogTest, OnlyOneSinkIsEverInstalled) {
  // The capture sink is already installed: every later installer loses.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each new CaptureSink loses the compare-exchange and is dropped inside set_sink.
      if (set_sink(std::make_unique<CaptureSink>())) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 0);
  EXPECT_EQ(sink(), sink_);
}

TEST(ParseLevelFilter, AcceptedAndRefusedNames) {
  struct Case {
    const char* text;
    std::optional<LevelFilter> want;
  };
  // Covers trimming, mixed case and each alias, and the refusal of empty, numeric, unlisted,
  // partial and split names.
  const Case cases[] = {
      {"off", LevelFilter::Off},      {"none", LevelFilter::Off},     {"Disabled", LevelFilter::Off},
      {"error", LevelFilter::Error},  {"warn", LevelFilter::Warn},    {"  WARNING \t", LevelFilter::Warn},
      {"info", LevelFilter::Info},    {"Debug", LevelFilter::Debug},  {"TRACE", LevelFilter::Trace},
      {"", std::nullopt},             {"   ", std::nullopt},          {"fatal", std::nullopt},
      {"critical", std::nullopt},     {"3", std::nullopt},            {"info x", std::nullopt},
      {"infos", std::nullopt},        {"w arn", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_level_filter(c.text), c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace orvik::logging
