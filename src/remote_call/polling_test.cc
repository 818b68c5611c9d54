#include "remote_call/polling.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvik::remote_call {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(PollBackoffTest, DefaultsGrowToTheCap) {
  const PollBackoff backoff;  // 50 ms, 1.7, 5000 ms
  const std::pair<std::uint64_t, std::int64_t> kCases[] = {
      {0, 50'000'000},         {1, 85'000'000},         {2, 144'500'000},
      {3, 245'650'000},        {4, 417'605'000},        {5, 709'928'500},
      {6, 1'206'878'450},      {7, 2'051'693'365},      {8, 3'487'878'720},
      {9, 5'000'000'000},      {10, 5'000'000'000},     {64, 5'000'000'000},
      {1000, 5'000'000'000},   {UINT64_MAX, 5'000'000'000},
  };
  for (const auto& [attempt, ns] : kCases) {
    EXPECT_EQ(backoff.delay_for(attempt).count(), ns) << "attempt " << attempt;
  }
}

TEST(PollBackoffTest, EdgeConfigurations) {
  struct Case {
    double multiplier;
    nanoseconds initial, max;
    std::uint64_t attempt;
    nanoseconds expected;
  };
  const Case kCases[] = {
      // Multiplier 1: always min(initial, max).
      {1.0, milliseconds(50), milliseconds(5000), 0, milliseconds(50)},
      {1.0, milliseconds(50), milliseconds(5000), 1000, milliseconds(50)},
      // Initial above max: max for every attempt.
      {1.7, milliseconds(9000), milliseconds(5000), 0, milliseconds(5000)},
      {1.7, milliseconds(9000), milliseconds(5000), 5, milliseconds(5000)},
      // An infinite product falls back to max.
      {1e300, std::chrono::seconds(1), milliseconds(7), 2, milliseconds(7)},
      // Sub-millisecond parts survive the seconds round trip.
      {1.0, nanoseconds(1'234'567'891), std::chrono::seconds(10), 3, nanoseconds(1'234'567'891)},
      {1.0, nanoseconds(0), milliseconds(5), 0, nanoseconds(0)},
      // Multipliers the binding would already have replaced count as 1.
      {std::nan(""), milliseconds(50), milliseconds(5000), 7, milliseconds(50)},
      {0.0, milliseconds(50), milliseconds(5000), 7, milliseconds(50)},
      {-2.0, milliseconds(50), milliseconds(5000), 7, milliseconds(50)},
      // Delays near the clock's range stop at 2^62 ns instead of wrapping
      // into the past (a zero-length sleep and a spinning poll loop).
      {1.7, nanoseconds::max(), nanoseconds::max(), 3, nanoseconds(std::int64_t{1} << 62)},
      {std::numeric_limits<double>::infinity(), milliseconds(1), nanoseconds::max(), 70, milliseconds(1)},
      {1e300, std::chrono::seconds(1), nanoseconds::max(), 70, nanoseconds(std::int64_t{1} << 62)},
  };
  for (const auto& c : kCases) {
    const PollBackoff backoff{c.multiplier, c.initial, c.max};
    EXPECT_EQ(backoff.delay_for(c.attempt), c.expected)
        << c.multiplier << " " << c.initial.count() << " " << c.attempt;
  }
  // The exponent stops at 64: below the cap, attempt 1000 waits what 64 does.
  const PollBackoff uncapped{1.5, nanoseconds(1), std::chrono::hours(1)};
  EXPECT_EQ(uncapped.delay_for(1000), uncapped.delay_for(64));
  EXPECT_GT(uncapped.delay_for(64), uncapped.delay_for(63));
  EXPECT_LT(uncapped.delay_for(64), std::chrono::hours(1));
}

TEST(RemoteCallStatusTest, KindsAndNames) {
  const std::tuple<std::int32_t, RemoteCallStatusKind, std::string_view> kCases[] = {
      {0, RemoteCallStatusKind::kUnspecified, "unspecified"},
      {1, RemoteCallStatusKind::kPending, "pending"},
      {2, RemoteCallStatusKind::kRunning, "running"},
      {3, RemoteCallStatusKind::kCompleted, "completed"},
      {4, RemoteCallStatusKind::kFailed, "failed"},
      {5, RemoteCallStatusKind::kUnknown, "unknown"},
      {7, RemoteCallStatusKind::kUnknown, "unknown"},
      {-1, RemoteCallStatusKind::kUnknown, "unknown"},
  };
  for (const auto& [raw, kind, name] : kCases) {
    const auto status = RemoteCallStatus::from_raw(raw);
    EXPECT_EQ(status.kind, kind);
    EXPECT_EQ(status.raw, raw);
    EXPECT_EQ(status.name(), name);
  }
}

}  // namespace
}  // namespace orvik::remote_call
