/*
 * Computes the back-off between polls and maps the service's status numbers to kinds. It then
 * implements RemoteCallClient's polling in layers: poll_once sends one poll and decodes the reply
 * into a PollResult. poll_next_result sleeps after an empty in-progress poll and advances the
 * attempt count. poll_next turns any failure into a failed PollResult. get_result_chunks repeats
 * polls, carrying the cursor and count forward, until the call completes or fails.
 */
#include "remote_call/polling.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "protos/runtime_v1.h"
#include "remote_call/client.h"
#include "runtime/time.h"
#include "wire/message.h"

namespace orvik::remote_call {

// The longest sleep between polls, about 146 years: far beyond any real
// setting, and far enough from the clock's range that a deadline computed
// from it cannot wrap around into the past.
constexpr std::int64_t kMaxDelayNanos = std::int64_t{1} << 62;

// With the defaults, attempt 2 gives 0.05 s * 1.7^2 = 0.1445 s = 144,500,000 ns. Attempt 9 gives
// about 5.93 s, which is cut to the 5 s cap.
std::chrono::nanoseconds PollBackoff::delay_for(std::uint64_t attempt) const {
  // Attempts past 64 reuse exponent 64, so a very large attempt count cannot make the loop run
  // long.
  const int n = static_cast<int>(std::min<std::uint64_t>(attempt, 64));
  // The binding already replaces such multipliers; the engine does not rely on it.
  const double growth = std::isfinite(multiplier) && multiplier >= 1.0 ? multiplier : 1.0;
  // Whole seconds and the nanosecond remainder are converted separately, so 1,234,567,891 ns keeps
  // its sub-second digits through the double.
  const auto seconds = [](std::chrono::nanoseconds d) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
  };
  const double max_seconds = seconds(max_delay);
  // Integer exponent by repeated squaring, so results match a powi exactly.
  double power = 1.0;
  double base = growth;
  // Each set bit of the exponent multiplies in one squared base; n = 5 (binary 101) multiplies in
  // base^1 and base^4.
  for (int e = n; e > 0; e >>= 1) {
    if (e & 1) power *= base;
    base *= base;
  }
  double d = seconds(initial_delay) * power;
  // A product that overflows to infinity, or a zero initial delay times an infinite power (NaN),
  // is not finite and falls back to the cap.
  d = std::isfinite(d) ? std::min(d, max_seconds) : max_seconds;
  const double nanos = d * 1e9;
  // A value at or above 2^62 ns returns the limit. Anything below it rounds into an int64 without
  // overflow.
  if (!(nanos < static_cast<double>(kMaxDelayNanos))) return std::chrono::nanoseconds(kMaxDelayNanos);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(nanos)));
}

RemoteCallStatus RemoteCallStatus::from_raw(std::int32_t raw) {
  RemoteCallStatus status;
  status.raw = raw;
  // Numbers 0..4 equal the enumerators' values and convert directly. Any other number, such as 7
  // or -1, becomes kUnknown while raw keeps it.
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
  // Reached only for a kind outside the listed enumerators, such as one produced by a cast.
  return "unknown";
}

}  // namespace orvik::remote_call

// ---------------------------------------------------------------------------
// The polling operations of RemoteCallClient.

namespace orvik::remote_call {
namespace {
namespace pb = orvik::protos::runtime_v1;
}  // namespace

runtime::Task<Result<PollResult>> RemoteCallClient::poll_once(std::string call_id,
                                                              std::string cursor) const {
  using Out = Result<PollResult>;
  pb::PollRemoteCallRequest request;
  request.call_id = std::move(call_id);
  request.cursor = std::move(cursor);  // empty: the field is left out on the wire
  // A failure while building the call's metadata ends the poll before any request is sent.
  auto map = call_metadata({});
  if (!map) co_return Out(std::unexpect, std::move(map.error()));
  OutgoingMessage encoded(wire::encode(request));
  auto response = co_await unary(pb::kPollRemoteCallPath, std::move(encoded), std::move(*map));
  if (!response) co_return Out(std::unexpect, std::move(response.error()));
  auto decoded = wire::decode<pb::PollRemoteCallResponse>(*response);
  // A reply that does not decode is reported through decode_failure, not as a service status.
  if (!decoded) co_return Out(std::unexpect, decode_failure(decoded.error()));
  response->clear();

  PollResult result;
  result.chunks.reserve(decoded->results.size());
  // Each result's feather_stream bytes become one chunk, in the order the service sent them.
  for (auto& chunk : decoded->results) result.chunks.push_back(std::move(chunk.feather_stream));
  result.cursor = std::move(decoded->cursor);
  // Only the first reported error's message is kept; any later ones are dropped.
  if (!decoded->errors.empty()) result.error_message = std::move(decoded->errors.front().message);
  result.status = RemoteCallStatus::from_raw(static_cast<std::int32_t>(decoded->status));
  co_return result;
}

runtime::Task<Result<PollResult>> RemoteCallClient::poll_next_result(std::string call_id,
                                                                     std::string cursor,
                                                                     std::uint64_t poll_count) const {
  auto polled = co_await poll_once(std::move(call_id), std::move(cursor));
  if (!polled) co_return polled;
  // The task sleeps only when the call is pending or running and this poll brought no chunks. Any
  // other outcome resets the count to 0, so the next empty poll waits the initial delay again.
  // With the defaults, counts 0, 1, 2 sleep 50, 85 and 144.5 ms.
  if (polled->status.in_progress() && polled->chunks.empty()) {
    // The sleep follows the poll: a call's first poll goes out at once.
    const bool slept = co_await runtime::sleep_for(poll_backoff_.delay_for(poll_count));
    // An interrupted sleep is reported as a Cancelled status error instead of a poll result.
    if (!slept) {
      co_return Result<PollResult>(std::unexpect,
                                   RemoteCallError::status(StatusCode::kCancelled, "operation cancelled"));
    }
    polled->poll_count = poll_count + 1;
  } else {
    polled->poll_count = 0;
  }
  co_return polled;
}

// Never fails: any error becomes a PollResult whose status is failed.
runtime::Task<PollResult> RemoteCallClient::poll_next(std::string call_id, std::string cursor,
                                                      std::uint64_t poll_count) const {
  // A copy is needed because the original cursor goes back in the failure result, so a caller that
  // retries resumes at the same position.
  std::string cursor_copy = cursor;
  auto polled = co_await poll_next_result(std::move(call_id), std::move(cursor_copy), poll_count);
  if (polled) co_return std::move(*polled);
  PollResult failed;
  // A local failure gets raw status 4 (failed). Its message is the RemoteCallError's text, and the
  // attempt count stays as it was passed in.
  failed.status = RemoteCallStatus::from_raw(static_cast<std::int32_t>(RemoteCallStatusKind::kFailed));
  failed.cursor = std::move(cursor);
  failed.error_message = polled.error().to_string();
  failed.poll_count = poll_count;
  co_return failed;
}

runtime::Task<Result<std::vector<std::string>>> RemoteCallClient::get_result_chunks(
    std::string call_id) const {
  using Out = Result<std::vector<std::string>>;
  // Chunks from every poll accumulate in arrival order; the cursor starts empty for the first
  // poll.
  std::vector<std::string> chunks;
  std::string cursor;
  std::uint64_t poll_count = 0;
  for (;;) {
    auto polled = co_await poll_next_result(call_id, cursor, poll_count);
    if (!polled) co_return Out(std::unexpect, std::move(polled.error()));
    cursor = std::move(polled->cursor);
    poll_count = polled->poll_count;
    for (auto& chunk : polled->chunks) chunks.push_back(std::move(chunk));
    switch (polled->status.kind) {
      case RemoteCallStatusKind::kCompleted:
        co_return chunks;
      case RemoteCallStatusKind::kFailed:
        // When the service reported a failure without a message, the fixed text "Remote call
        // failed" is used.
        co_return Out(std::unexpect,
                      RemoteCallError::remote_call(polled->error_message.value_or("Remote call failed")));
      default:
        // Unspecified and unknown states are polled again at once; pending
        // and running ones after the back-off poll_next_result slept.
        break;
    }
  }
}

}  // namespace orvik::remote_call
