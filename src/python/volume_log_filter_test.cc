/*
 * Tests volume_record_enabled against a table of log targets and against every pairing of level
 * and maximum-level filter. Both tests change the global maximum level through set_max_level, and
 * the fixture sets it back to Off after each test.
 */
#include "python/volume_log_filter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvik::python {
namespace {

using logging::Level;
using logging::LevelFilter;

class VolumeLogFilterTest : public ::testing::Test {
 protected:
  void TearDown() override { logging::set_max_level(LevelFilter::Off); }
};

TEST_F(VolumeLogFilterTest, TargetPrefix) {
  // With the maximum at Trace every level passes, so in this table only the target decides the
  // result.
  logging::set_max_level(LevelFilter::Trace);
  struct Case {
    std::string_view target;
    bool forwarded;
  };
  static constexpr Case kCases[] = {
      {"orvik_volume_client::client", true},
      {"orvik_volume_client::upload", true},
      {"orvik_volume_client", true},
      {"orvik_volume_clientele", true},  // a plain prefix test: no separator needed
      {"orvik_volume_clien", false},
      {"orvik_service_auth", false},
      {"curl", false},
      {"", false},
      {"ORVIK_VOLUME_CLIENT::client", false},
      {"x::orvik_volume_client", false},
  };
  // Error is the most severe level and passes at Trace, so each case checks the prefix test alone.
  for (const Case& c : kCases) EXPECT_EQ(volume_record_enabled(Level::Error, c.target), c.forwarded) << c.target;
}

TEST_F(VolumeLogFilterTest, LevelAgainstTheMaximum) {
  constexpr std::string_view kTarget = "orvik_volume_client::client";
  static constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  static constexpr LevelFilter kFilters[] = {LevelFilter::Off,   LevelFilter::Error, LevelFilter::Warn,
                                             LevelFilter::Info,  LevelFilter::Debug, LevelFilter::Trace};
  for (const LevelFilter filter : kFilters) {
    logging::set_max_level(filter);
    for (const Level level : kLevels) {
      // Expects Level and LevelFilter to share one numbering with Off lowest. For example, filter
      // Warn admits Error and Warn but not Info, and Off admits nothing.
      EXPECT_EQ(volume_record_enabled(level, kTarget), static_cast<int>(level) <= static_cast<int>(filter))
          << "filter " << static_cast<int>(filter) << " level " << static_cast<int>(level);
    }
  }
}

}  // namespace
}  // namespace orvik::python
