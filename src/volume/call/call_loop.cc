/*
 * Runs one unary volume-service call in three layers. connect_unary_once sends once and, on
 * UNAUTHENTICATED, asks the session to refresh and resends once. connect_unary repeats that per
 * the retry policy for UNAVAILABLE and transport failures. rpc_bytes builds the method URL, logs,
 * and rewrites transport failures into a delivery message. The public wrappers take the context by
 * reference and pass it by value into the coroutines, so each task keeps its own copy.
 */
#include "volume/call/call_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "logging/log.h"
#include "volume/log_targets.h"
#include "volume/transport/connect_call.h"

namespace orvik::volume {
namespace {

runtime::Task<CallResult<std::string>> connect_unary_once_impl(CallContext context, std::string url,
                                                               http::SharedBytes body) {
  http::HeaderList headers = context.session.headers();
  // Keeps the headers actually sent, since `headers` is moved into the call, so refresh_rejected
  // is told which credentials the service rejected.
  http::HeaderList sent = headers;
  Result<std::string> outcome = co_await volume::connect_unary(context.transport, url, body, std::move(headers));
  if (outcome) co_return std::move(*outcome);
  if (!outcome.error().is_rpc(ConnectCode::kUnauthenticated)) {
    co_return std::unexpected(CallFailure{std::move(outcome.error())});
  }
  Result<bool> refreshed = co_await context.session.refresh_rejected(sent);
  // Flagged as the refresher's own failure, so rpc_bytes returns it without the delivery rewrite.
  if (!refreshed) co_return std::unexpected(CallFailure{std::move(refreshed.error()), true});
  // No refresh took place, so the original UNAUTHENTICATED is returned as it is.
  if (!*refreshed) co_return std::unexpected(CallFailure{std::move(outcome.error())});
  http::HeaderList fresh = context.session.headers();
  Result<std::string> resent =
      co_await volume::connect_unary(context.transport, std::move(url), std::move(body), std::move(fresh));
  // A second rejection is returned as it is: each attempt resends at most once.
  if (!resent) co_return std::unexpected(CallFailure{std::move(resent.error())});
  co_return std::move(*resent);
}

runtime::Task<CallResult<std::string>> connect_unary_impl(CallContext context, std::string url,
                                                          http::SharedBytes body) {
  // Used only in the log line; the loop ends when delay_for gives no delay or the failure is not
  // retriable.
  const std::uint32_t max_attempts = std::max<std::uint32_t>(context.retry.max_attempts, 1);
  bool resent_after_transport_failure = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    CallResult<std::string> outcome = co_await connect_unary_once(context, url, body);
    if (outcome) co_return outcome;
    VolumeClientError& error = outcome.error().error;
    // An empty delay means the policy allows no further attempt for this attempt number.
    const std::optional<std::uint64_t> delay = context.retry.delay_for(attempt);
    if (!delay || !is_retriable_call_failure(error)) {
      // Example: attempt 1 fails on transport and attempt 2 gets ALREADY_EXISTS; the message then
      // gains the resend note, since attempt 1 may have created the resource.
      if (resent_after_transport_failure && error.is_rpc(ConnectCode::kAlreadyExists)) {
        // Creating calls are resent too; the first may have been applied.
        error = VolumeClientError::rpc(ConnectCode::kAlreadyExists,
                                       logging::cat(error.message(), kResentAfterTransportFailureNote));
      }
      co_return outcome;
    }
    // Once set, the flag stays set for every later attempt of this call.
    resent_after_transport_failure =
        resent_after_transport_failure || error.kind() == VolumeClientError::Kind::kTransport;
    const bool unavailable = error.is_rpc(ConnectCode::kUnavailable);
    ORVIK_LOG(logging::Level::Warn, kClientLogTarget,
              unavailable ? "rpc unavailable attempt=" : "rpc transport error attempt=", attempt, "/", max_attempts,
              " error=", error.to_string());
    co_await context.clock.sleep_ms(*delay);
  }
}

runtime::Task<Result<std::string>> rpc_bytes_impl(CallContext context, std::string method, http::SharedBytes body) {
  const std::size_t request_bytes = body.size();
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "rpc ", method, " start request_bytes=", request_bytes);
  std::string url = context.method_url(method);
  // Resolves to the public connect_unary, which copies the context into its own task.
  CallResult<std::string> answer = co_await connect_unary(context, std::move(url), std::move(body));
  if (!answer) {
    CallFailure& failure = answer.error();
    ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "rpc ", method, " failed request_bytes=", request_bytes,
              " error=", failure.error.to_string());
    // The refresher's failure happened here, not on the way to the service.
    if (failure.from_refresher) co_return std::unexpected(std::move(failure.error));
    co_return std::unexpected(rpc_transport_error(method, request_bytes, std::move(failure.error)));
  }
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "rpc ", method, " ok response_bytes=", answer->size());
  co_return std::move(*answer);
}

}  // namespace

bool is_retriable_call_failure(const VolumeClientError& error) {
  // UNAVAILABLE and transport failures are retriable; every other error ends the loop after one
  // attempt.
  return error.is_rpc(ConnectCode::kUnavailable) || error.kind() == VolumeClientError::Kind::kTransport;
}

runtime::Task<CallResult<std::string>> connect_unary_once(const CallContext& context, std::string url,
                                                          http::SharedBytes body) {
  return connect_unary_once_impl(context, std::move(url), std::move(body));
}

runtime::Task<CallResult<std::string>> connect_unary(const CallContext& context, std::string url,
                                                     http::SharedBytes body) {
  return connect_unary_impl(context, std::move(url), std::move(body));
}

runtime::Task<Result<std::string>> rpc_bytes(const CallContext& context, std::string method, http::SharedBytes body) {
  return rpc_bytes_impl(context, std::move(method), std::move(body));
}

VolumeClientError rpc_transport_error(std::string_view method, std::size_t request_bytes, VolumeClientError error) {
  // Service errors are returned unchanged; only transport failures get the delivery wording.
  if (error.kind() != VolumeClientError::Kind::kTransport) return error;
  const std::string& text = error.message();
  const std::string_view reason =
      is_browser_fetch_failure(text)
          ? "the browser timed out the request before any response arrived. Check browser logs for the "
            "underlying error (e.g., TLS, proxy, or request size)"
          : "it failed before any response arrived";
  // Example: "M could not be delivered, it failed before any response arrived. Request body was 42
  // bytes. Original error: {text}".
  return VolumeClientError::transport(logging::cat(method, " could not be delivered, ", reason,
                                                   ". Request body was ", request_bytes,
                                                   " bytes. Original error: ", text));
}

bool should_retry_by_name(const CallContext& context, std::string_view method, const VolumeClientError& error,
                          const std::string& name, bool carried_id, bool retry_by_name) {
  // Only a NOT_FOUND on a request that carried a cached id counts. The cache entry is evicted even
  // when retry_by_name is false, so later calls fall back to sending the name alone.
  if (!carried_id || !error.is_rpc(ConnectCode::kNotFound)) return false;
  context.ids->evict(name);
  if (!retry_by_name) return false;
  ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "rpc ", method, " not found with cached volume_id volume=", name,
            ", retrying by name");
  return true;
}

}  // namespace orvik::volume
