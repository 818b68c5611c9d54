#ifndef ORVIK_VOLUME_CALL_RPC_H_
#define ORVIK_VOLUME_CALL_RPC_H_

#include <optional>
#include <string>
#include <utility>

#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/call/call_context.h"
#include "volume/call/call_loop.h"
#include "volume/error.h"
#include "volume/transport/connect_codec.h"
#include "wire/message.h"

namespace orvik::volume {

/// The volume a request names: `volume` of every volume-scoped request, the
/// intent's volume for CommitVersion. Null when the request has none.
template <class Request>
std::optional<protos::volume_v2::VolumeRef>* request_volume(Request& request) {
  return &request.volume;
}
inline std::optional<protos::volume_v2::VolumeRef>* request_volume(protos::volume_v2::CommitVersionRequest& request) {
  return request.intent ? &request.intent->volume : nullptr;
}

namespace detail {

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> rpc(CallContext context, std::string method, Request request) {
  http::SharedBytes body = encode_request(request);
  Result<std::string> answer = co_await rpc_bytes(context, std::move(method), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_response<Response>(*answer);
}

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> rpc_with_volume(CallContext context, std::string method, Request request,
                                                bool retry_by_name) {
  std::optional<protos::volume_v2::VolumeRef>* volume = request_volume(request);
  const bool carried_id = volume != nullptr && *volume && !(*volume)->volume_id.empty();
  const std::string name = volume != nullptr && *volume ? (*volume)->name : std::string();
  Request first_request = request;
  Result<Response> first = co_await detail::rpc<Response>(context, method, std::move(first_request));
  if (first || !should_retry_by_name(context, method, first.error(), name, carried_id, retry_by_name)) {
    co_return first;
  }
  // The same request by name only.
  (*request_volume(request))->volume_id.clear();
  Result<Response> second = co_await detail::rpc<Response>(context, std::move(method), std::move(request));
  co_return second;
}

}  // namespace detail

/// One volume-service call: encode, the attempt loop, decode.
template <wire::Message Response, wire::Message Request>
[[nodiscard]] runtime::Task<Result<Response>> rpc(const CallContext& context, std::string method, Request request) {
  return detail::rpc<Response>(context, std::move(method), std::move(request));
}

/// `rpc` for a request naming a volume: a not_found answer to a request
/// that carried a cached volume id evicts it, and with `retry_by_name` the
/// call is sent once more with the name only.
template <wire::Message Response, wire::Message Request>
[[nodiscard]] runtime::Task<Result<Response>> rpc_with_volume(const CallContext& context, std::string method,
                                                              Request request, bool retry_by_name) {
  return detail::rpc_with_volume<Response>(context, std::move(method), std::move(request), retry_by_name);
}

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CALL_RPC_H_
