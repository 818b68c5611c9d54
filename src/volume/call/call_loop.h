#ifndef ORVIK_VOLUME_CALL_CALL_LOOP_H_
#define ORVIK_VOLUME_CALL_CALL_LOOP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/call/call_context.h"
#include "volume/error.h"

namespace orvik::volume {

/// Appended to an already_exists message when the request was sent again
/// after a transport failure: the earlier attempt may have been applied.
inline constexpr std::string_view kResentAfterTransportFailureNote =
    " (the request was sent again after a transport failure; an earlier attempt may have been applied)";

/// Whether the attempt loop tries a failed call again: unavailable answers
/// and transport failures, the failures after which the same request may
/// well succeed. Everything else is returned at once.
[[nodiscard]] bool is_retriable_call_failure(const VolumeClientError& error);

/// The failure of one call: its error, and whether it is the token
/// refresher's own (which is reported as it is, never as a delivery failure).
struct CallFailure {
  VolumeClientError error;
  bool from_refresher = false;
};

template <class T>
using CallResult = std::expected<T, CallFailure>;

/// One attempt: session headers, the Connect call, and after an
/// unauthenticated answer one token refresh and, when it says so, one
/// resend with fresh headers.
[[nodiscard]] runtime::Task<CallResult<std::string>> connect_unary_once(const CallContext& context, std::string url,
                                                                        http::SharedBytes body);

/// The attempt loop: at most `context.retry.max_attempts` attempts; a
/// retriable failure waits `context.retry.delay_for(attempt)` on the
/// context's clock (1000 ms, then 2000 ms) and logs a warning. Calls that
/// are not idempotent are resent too; an already_exists answer after a
/// transport failure says so (`kResentAfterTransportFailureNote`).
[[nodiscard]] runtime::Task<CallResult<std::string>> connect_unary(const CallContext& context, std::string url,
                                                                   http::SharedBytes body);

/// The encoded request of `method` through the attempt loop, with the
/// start/ok/failed records and the delivery-failure rewrite; the answer's
/// body bytes.
[[nodiscard]] runtime::Task<Result<std::string>> rpc_bytes(const CallContext& context, std::string method,
                                                           http::SharedBytes body);

/// Rewrites a Transport error into "{method} could not be delivered, ...";
/// other kinds pass through unchanged.
[[nodiscard]] VolumeClientError rpc_transport_error(std::string_view method, std::size_t request_bytes,
                                                    VolumeClientError error);

/// After a failed volume-scoped call: evicts a stale cached id on not_found
/// and says whether to resend by name (logging the warning).
[[nodiscard]] bool should_retry_by_name(const CallContext& context, std::string_view method,
                                        const VolumeClientError& error, const std::string& name, bool carried_id,
                                        bool retry_by_name);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CALL_CALL_LOOP_H_
