/*
 * Implements the remote-call engine as coroutines over a RuntimeChannel. `connect` builds a client
 * step by step (target, optional service auth, channel, base metadata, limits); any early return
 * drops the partly built client and whatever it already holds. Each operation composes its headers
 * with `call_metadata`, encodes its request, checks it against the encoding limit, sends it
 * through `unary` or the channel's bidi call, checks each response against the decoding limit and
 * decodes it. The first failure at any stage comes back as a RemoteCallError, and nothing more is
 * sent. `purge_function` and `purge_all` share `purge_queue` and differ only in the request's
 * target and in how they read its per-function counts.
 */
#include "remote_call/client.h"

#include <utility>

#include "protos/runtime_v1.h"
#include "remote_call/request_encoding.h"
#include "wire/message.h"

namespace orvik::remote_call {
namespace {

namespace pb = orvik::protos::runtime_v1;

// Only these two keys are taken from the interceptor's headers; any other header it returns is
// ignored.
constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kServerKey = "x-orvik-server";

}  // namespace

// For example, length 5000 with limit 4096 reads "found 5000 bytes, the limit is: 4096 bytes".
RemoteCallError response_too_large(std::size_t length, std::size_t limit) {
  return RemoteCallError::status(StatusCode::kOutOfRange,
                                 "Error, message length too large: found " + std::to_string(length) +
                                     " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

RemoteCallError decode_failure(const wire::DecodeError& error) {
  return RemoteCallError::status(StatusCode::kInternal, error.message());
}

Result<ChannelTarget> RemoteCallClient::resolve_target(const RemoteCallClientConfig& config) {
  return parse_channel_target(config.normalized_endpoint(), config.use_tls);
}

runtime::Task<Result<std::shared_ptr<RemoteCallClient>>> RemoteCallClient::connect(
    RemoteCallClientConfig config, ServiceAuthStarter starter, ChannelConnector connector) {
  // The config is moved into a shared pointer so the coroutine receives it behind a pointer
  // instead of by value.
  auto shared = std::make_shared<const RemoteCallClientConfig>(std::move(config));
  return connect_impl(std::move(shared), std::move(starter), std::move(connector));
}

runtime::Task<Result<std::shared_ptr<RemoteCallClient>>> RemoteCallClient::connect_impl(
    std::shared_ptr<const RemoteCallClientConfig> config, ServiceAuthStarter starter,
    ChannelConnector connector) {
  using Out = Result<std::shared_ptr<RemoteCallClient>>;
  // 1-2. Endpoint and TLS.
  auto target = resolve_target(*config);
  // An unparsable endpoint fails before anything is opened or started.
  if (!target) co_return Out(std::unexpect, std::move(target.error()));

  // The constructor is private, so the shared pointer takes a raw `new`.
  std::shared_ptr<RemoteCallClient> client(new RemoteCallClient());

  // 3. Service authentication: the first working token before anything else.
  if (config->service_auth) {
    if (!starter) {
      co_return Out(std::unexpect,
                    RemoteCallError::service_auth("service authentication is not available in this build"));
    }
    // The starter's error is passed through unchanged; producing the `ServiceAuth` error is the
    // starter's job.
    auto started = co_await starter(*config->service_auth);
    if (!started) co_return Out(std::unexpect, std::move(started.error()));
    // Stored before the channel connects, so a later failure releases the auth runtime, and with
    // it the refresh task, together with `client`.
    client->service_auth_ = std::move(*started);
  }

  // 4. The channel, connected eagerly. On failure `client` (and with it any
  // started refresh task) is released on the way out.
  if (!connector) connector = connect_grpc_channel;
  // The connector gets a reference to `target`, which lives in this coroutine frame until the
  // await below completes.
  const ChannelTarget& channel_target = *target;
  auto channel = co_await connector(channel_target);
  if (!channel) co_return Out(std::unexpect, std::move(channel.error()));
  client->channel_ = std::move(*channel);

  // 5. Base metadata.
  auto base = metadata_map(config->metadata);
  // Base metadata is validated only after the channel has connected, so a bad pair still costs a
  // connection.
  if (!base) co_return Out(std::unexpect, std::move(base.error()));
  client->base_metadata_ = std::move(*base);

  // 6. Poll back-off and message size limits.
  client->poll_backoff_ = config->poll_backoff;
  // The decoding limit always has a value; an empty encoding limit means no check on outgoing
  // requests.
  client->max_decoding_message_size_ =
      config->max_decoding_message_size.value_or(kDefaultMaxDecodingMessageSize);
  client->max_encoding_message_size_ = config->max_encoding_message_size;
  co_return client;
}

Result<MetadataMap> RemoteCallClient::call_metadata(const MetadataPairs& per_call) const {
  // A copy, so the shared base map is never altered by one call's headers.
  MetadataMap map = base_metadata_;
  if (service_auth_) {
    // The interceptor runs on every call; when it refuses, the call fails before anything is sent.
    const std::optional<MetadataPairs> headers = service_auth_->intercept();
    if (!headers) {
      return std::unexpected(
          RemoteCallError::status(StatusCode::kUnauthenticated, "working token not yet available"));
    }
    // If the interceptor returns authorization=a and then authorization=b, only b is inserted; a
    // key it does not return is skipped.
    for (const std::string_view key : {kAuthorizationKey, kServerKey}) {
      // The last value the interceptor set for the key wins, as in a header map.
      const std::string* value = nullptr;
      for (const auto& [k, v] : *headers) {
        if (k == key) value = &v;
      }
      if (value == nullptr) continue;
      if (auto inserted = insert_metadata(map, key, *value); !inserted) {
        return std::unexpected(std::move(inserted.error()));
      }
    }
  }
  // The first bad per-call pair returns its error; the map built so far is discarded with this
  // local copy.
  for (const auto& [key, value] : per_call) {
    if (auto inserted = insert_metadata(map, key, value); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return map;
}

Result<void> RemoteCallClient::check_request_size(const OutgoingMessage& request) const {
  // The comparison is strict: with a limit of 100, a 100-byte request passes and a 101-byte
  // request fails with OUT_OF_RANGE.
  if (max_encoding_message_size_ && request.size() > *max_encoding_message_size_) {
    return std::unexpected(RemoteCallError::status(
        StatusCode::kOutOfRange, "Error, encoded message length too large: found " +
                                     std::to_string(request.size()) + " bytes, the limit is: " +
                                     std::to_string(*max_encoding_message_size_) + " bytes"));
  }
  return {};
}

Result<void> RemoteCallClient::check_response_size(const std::string& response) const {
  // Same strict test as for requests, against the limit that always has a value.
  if (response.size() > max_decoding_message_size_) {
    return std::unexpected(response_too_large(response.size(), max_decoding_message_size_));
  }
  return {};
}

runtime::Task<Result<std::string>> RemoteCallClient::unary(std::string_view path, OutgoingMessage request,
                                                           MetadataMap metadata) const {
  if (auto fits = check_request_size(request); !fits) {
    co_return Result<std::string>(std::unexpect, std::move(fits.error()));
  }
  // The limit is also handed to the channel so it can end an oversized call early; the result is
  // still checked here.
  auto response = co_await channel_->unary(path, std::move(request), metadata, max_decoding_message_size_);
  // Channel errors are returned unchanged.
  if (!response) co_return response;
  if (auto fits = check_response_size(*response); !fits) {
    co_return Result<std::string>(std::unexpect, std::move(fits.error()));
  }
  co_return response;
}

runtime::Task<Result<std::string>> RemoteCallClient::enqueue(std::string function_name, std::string input,
                                                             MetadataPairs metadata) const {
  using Out = Result<std::string>;
  auto map = call_metadata(metadata);
  if (!map) co_return Out(std::unexpect, std::move(map.error()));
  // Always the bytes alternative, also when empty: the service tells an
  // empty input from no input.
  OutgoingMessage encoded = encode_enqueue_request(function_name, std::move(input));
  auto response = co_await unary(pb::kEnqueueRemoteCallPath, std::move(encoded), std::move(*map));
  if (!response) co_return Out(std::unexpect, std::move(response.error()));
  // A body the codec rejects becomes INTERNAL through `decode_failure`.
  auto decoded = wire::decode<pb::EnqueueRemoteCallResponse>(*response);
  if (!decoded) co_return Out(std::unexpect, decode_failure(decoded.error()));
  co_return std::move(decoded->call_id);
}

runtime::Task<Result<std::vector<std::string>>> RemoteCallClient::call_ipc(std::string function_name,
                                                                           std::vector<std::string> inputs,
                                                                           MetadataPairs metadata) const {
  using Out = Result<std::vector<std::string>>;
  // Every request is encoded and size-checked before metadata is built; the first oversized input
  // stops the call before anything is sent.
  std::vector<OutgoingMessage> requests;
  requests.reserve(inputs.size());
  for (auto& input : inputs) {
    requests.push_back(encode_call_function_request(function_name, std::move(input)));
    if (auto fits = check_request_size(requests.back()); !fits) {
      co_return Out(std::unexpect, std::move(fits.error()));
    }
  }
  // The inputs were moved from, so only empty strings remain to clear.
  inputs.clear();
  auto map = call_metadata(metadata);
  if (!map) co_return Out(std::unexpect, std::move(map.error()));
  // bidi takes the metadata by reference; `map` stays alive in the coroutine frame across the
  // await.
  auto responses =
      co_await channel_->bidi(pb::kCallFunctionPath, std::move(requests), *map, max_decoding_message_size_);
  if (!responses) co_return Out(std::unexpect, std::move(responses.error()));
  std::vector<std::string> chunks;
  chunks.reserve(responses->size());
  for (auto& message : *responses) {
    // Each response is checked against the decoding limit before decoding; one oversized message
    // fails the whole call.
    if (auto fits = check_response_size(message); !fits) {
      co_return Out(std::unexpect, std::move(fits.error()));
    }
    auto decoded = wire::decode<pb::CallFunctionResponse>(message);
    if (!decoded) co_return Out(std::unexpect, decode_failure(decoded.error()));
    // The raw message is emptied once decoded, so only the extracted chunk is kept.
    message.clear();
    chunks.push_back(std::move(decoded->feather_stream));
  }
  co_return chunks;
}

runtime::Task<Result<pb::PurgeQueueResponse>> RemoteCallClient::purge_queue(
    std::shared_ptr<const pb::PurgeQueueRequest> request) const {
  using Out = Result<pb::PurgeQueueResponse>;
  // Purging sends no per-call pairs, only the base metadata and any service-auth headers.
  auto map = call_metadata({});
  if (!map) co_return Out(std::unexpect, std::move(map.error()));
  // The request arrives behind a shared pointer and is encoded into one outgoing message.
  OutgoingMessage encoded(wire::encode(*request));
  auto response = co_await unary(pb::kPurgeQueuePath, std::move(encoded), std::move(*map));
  if (!response) co_return Out(std::unexpect, std::move(response.error()));
  auto decoded = wire::decode<pb::PurgeQueueResponse>(*response);
  if (!decoded) co_return Out(std::unexpect, decode_failure(decoded.error()));
  co_return std::move(*decoded);
}

runtime::Task<Result<std::uint64_t>> RemoteCallClient::purge_function(std::string function_name) const {
  using Out = Result<std::uint64_t>;
  auto request = std::make_shared<pb::PurgeQueueRequest>();
  // The target alternative names a single function, so the answer's map is expected to concern
  // only it.
  request->target.emplace<pb::PurgeQueueRequest::kFunctionName>(function_name);
  auto decoded = co_await purge_queue(std::move(request));
  if (!decoded) co_return Out(std::unexpect, std::move(decoded.error()));
  const auto it = decoded->items_removed_by_function.find(function_name);
  // A function missing from the answer counts as zero items removed.
  co_return it == decoded->items_removed_by_function.end() ? std::uint64_t{0} : it->second;
}

runtime::Task<Result<std::map<std::string, std::uint64_t>>> RemoteCallClient::purge_all() const {
  using Out = Result<std::map<std::string, std::uint64_t>>;
  auto request = std::make_shared<pb::PurgeQueueRequest>();
  // The all-queues target; the whole per-function map is returned as it came.
  request->target.emplace<pb::PurgeQueueRequest::kAll>(true);
  auto decoded = co_await purge_queue(std::move(request));
  if (!decoded) co_return Out(std::unexpect, std::move(decoded.error()));
  co_return std::move(decoded->items_removed_by_function);
}

}  // namespace orvik::remote_call
