#include "remote_call/polling.h"

#include <algorithm>
#include <cmath>

namespace orvik::remote_call {

std::chrono::nanoseconds PollBackoff::delay_for(std::uint64_t attempt) const {
  const int n = static_cast<int>(std::min<std::uint64_t>(attempt, 64));
  const auto seconds = [](std::chrono::nanoseconds d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
  };
  const double max_seconds = seconds(max_delay);
  // Integer exponent by repeated squaring, so results match a powi exactly.
  double power = 1.0;
  double base = multiplier;
  for (int e = n; e > 0; e >>= 1) {
    if (e & 1) power *= base;
    base *= base;
  }
  double d = seconds(initial_delay) * power;
  d = std::isfinite(d) ? std::min(d, max_seconds) : max_seconds;
  // The value is at most max_delay, so it fits the nanosecond count.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(d * 1e9)));
}

RemoteCallStatus RemoteCallStatus::from_raw(std::int32_t raw) {
  RemoteCallStatus status;
  status.raw = raw;
  status.kind = (raw >= 0 && raw <= 4) ? static_cast<RemoteCallStatusKind>(raw)
                                       : RemoteCallStatusKind::kUnknown;
  return status;
}

std::string_view RemoteCallStatus::name() const {
  switch (kind) {
    case RemoteCallStatusKind::kUnspecified: return "unspecified";
    case RemoteCallStatusKind::kPending: return "pending";
    case RemoteCallStatusKind::kRunning: return "running";
    case RemoteCallStatusKind::kCompleted: return "completed";
    case RemoteCallStatusKind::kFailed: return "failed";
    case RemoteCallStatusKind::kUnknown: return "unknown";
  }
  return "unknown";
}

}  // namespace orvik::remote_call
