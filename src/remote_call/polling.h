#ifndef ORVIK_REMOTE_CALL_POLLING_H_
#define ORVIK_REMOTE_CALL_POLLING_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::remote_call {

/// Spacing of consecutive empty polls of a pending or running call.
struct PollBackoff {
  /// Growth per attempt; at least 1.0 and finite (the binding guarantees it).
  double multiplier = 1.7;
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(50);
  std::chrono::nanoseconds max_delay = std::chrono::milliseconds(5000);

  /// initial_delay * multiplier^min(attempt, 64), capped at max_delay, rounded
  /// to the nearest nanosecond, and never above 2^62 ns (so that a deadline
  /// computed from it cannot overflow). A multiplier that is not finite or
  /// below 1 counts as 1. Pure: the poll loop sleeps what this returns.
  [[nodiscard]] std::chrono::nanoseconds delay_for(std::uint64_t attempt) const;
};

/// State of a queued call as the service reports it.
enum class RemoteCallStatusKind {
  kUnspecified = 0,
  kPending = 1,
  kRunning = 2,
  kCompleted = 3,
  kFailed = 4,
  kUnknown,
};

/// The status kind plus the raw number received; kUnknown for every number
/// outside 0..4, which is kept as it came.
struct RemoteCallStatus {
  RemoteCallStatusKind kind = RemoteCallStatusKind::kUnspecified;
  std::int32_t raw = 0;

  [[nodiscard]] static RemoteCallStatus from_raw(std::int32_t raw);
  /// "unspecified", "pending", "running", "completed", "failed" or "unknown".
  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] bool in_progress() const {
    return kind == RemoteCallStatusKind::kPending || kind == RemoteCallStatusKind::kRunning;
  }
};

/// The outcome of one poll.
struct PollResult {
  /// Result chunks delivered by this poll, in order (columnar-IPC streams).
  std::vector<std::string> chunks;
  /// The cursor to send with the next poll.
  std::string cursor;
  /// The first reported error's message, or the text of a local failure.
  std::optional<std::string> error_message;
  RemoteCallStatus status;
  /// The attempt number to pass to the next poll.
  std::uint64_t poll_count = 0;
};

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_POLLING_H_
