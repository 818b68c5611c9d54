#ifndef ORVIK_REMOTE_CALL_CLIENT_H_
#define ORVIK_REMOTE_CALL_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protos/runtime_v1.h"
#include "remote_call/channel.h"
#include "remote_call/config.h"
#include "remote_call/error.h"
#include "remote_call/metadata.h"
#include "remote_call/polling.h"
#include "runtime/task.h"

namespace orvik::wire {
class DecodeError;
}

namespace orvik::remote_call {

/// The working-token side of a client with service authentication. The
/// service-auth engine implements it; the remote-call engine only reads it.
/// Destroying the last reference must stop the background refresh (it owns
/// the `AuthRefreshTask`).
class ServiceAuthRuntime {
 public:
  virtual ~ServiceAuthRuntime() = default;

  /// Runs the working-token interceptor on an empty request and returns the
  /// headers it would attach (the engine copies "authorization" and
  /// "x-orvik-server" from them), or nullopt when it refuses because no
  /// working token is available yet. Called on every call, from any thread.
  [[nodiscard]] virtual std::optional<MetadataPairs> intercept() const = 0;
};

/// Step 3 of connecting a client with service authentication: build the
/// exchange-token provider from the configuration, perform the first exchange
/// and start the refresh loop in the background on the runtime of the calling
/// thread (`runtime::Runtime::current()`). A failed first exchange must come
/// back as a `ServiceAuth` error carrying the exchange failure's text.
/// Pass a plain function, not a capturing lambda coroutine (its captures
/// would die before the coroutine runs).
using ServiceAuthStarter = std::function<runtime::Task<Result<std::shared_ptr<ServiceAuthRuntime>>>(
    const ServiceAuthConfig&)>;

/// The connected remote-call engine client: one HTTP/2 channel to the runtime
/// service shared by every call, validated base metadata, the poll back-off,
/// the message size limits and, with service auth, the working-token state.
/// Every operation may run concurrently with the others; none mutates the
/// client.
class RemoteCallClient {
 public:
  /// Opens the channel to a parsed target; connect_grpc_channel unless a
  /// test substitutes its own.
  using ChannelConnector =
      std::function<runtime::Task<Result<std::shared_ptr<RuntimeChannel>>>(const ChannelTarget&)>;

  /// Connects: parse the endpoint, decide TLS, start service auth (through
  /// `starter`; without one a configuration with `service_auth` fails with a
  /// `ServiceAuth` error), connect the channel eagerly, validate the base
  /// metadata. Must run on a thread of a runtime::Runtime.
  [[nodiscard]] static runtime::Task<Result<std::shared_ptr<RemoteCallClient>>> connect(
      RemoteCallClientConfig config, ServiceAuthStarter starter = {},
      ChannelConnector connector = {});

  /// The channel target that `connect` would use, with the TLS decision; pure.
  [[nodiscard]] static Result<ChannelTarget> resolve_target(const RemoteCallClientConfig& config);


  /// Queues a call; the call id. `metadata` holds the per-call pairs (none
  /// is the same as an empty list).
  [[nodiscard]] runtime::Task<Result<std::string>> enqueue(std::string function_name, std::string input,
                                                           MetadataPairs metadata = {}) const;

  // Polling and results.
  [[nodiscard]] runtime::Task<Result<PollResult>> poll_once(std::string call_id,
                                                            std::string cursor) const;
  [[nodiscard]] runtime::Task<Result<PollResult>> poll_next_result(std::string call_id,
                                                                   std::string cursor,
                                                                   std::uint64_t poll_count) const;
  /// Never fails: an error becomes a PollResult with status failed, no
  /// chunks, the cursor and poll count passed in and the error's text.
  [[nodiscard]] runtime::Task<PollResult> poll_next(std::string call_id, std::string cursor,
                                                    std::uint64_t poll_count) const;
  [[nodiscard]] runtime::Task<Result<std::vector<std::string>>> get_result_chunks(
      std::string call_id) const;

  /// The synchronous call over the bidirectional stream: one request per
  /// input chunk, in order; every result chunk, in order.
  [[nodiscard]] runtime::Task<Result<std::vector<std::string>>> call_ipc(std::string function_name,
                                                                         std::vector<std::string> inputs,
                                                                         MetadataPairs metadata = {}) const;

  // Purging.
  [[nodiscard]] runtime::Task<Result<std::uint64_t>> purge_function(std::string function_name) const;
  [[nodiscard]] runtime::Task<Result<std::map<std::string, std::uint64_t>>> purge_all() const;

  /// The metadata of one call: the base metadata, then the service-auth
  /// headers, then the per-call pairs (each replacing an earlier value of its
  /// key). Fails before anything is sent: UNAUTHENTICATED "working token not
  /// yet available" when the interceptor refuses, or the first bad pair.
  [[nodiscard]] Result<MetadataMap> call_metadata(const MetadataPairs& per_call) const;

  [[nodiscard]] const PollBackoff& poll_backoff() const { return poll_backoff_; }

 private:
  RemoteCallClient() = default;

  // Aggregates travel into coroutines behind a pointer: g++ 12 miscompiles
  // by-value aggregate parameters of coroutines.
  static runtime::Task<Result<std::shared_ptr<RemoteCallClient>>> connect_impl(
      std::shared_ptr<const RemoteCallClientConfig> config, ServiceAuthStarter starter,
      ChannelConnector connector);

  /// One unary call of the runtime service with the size limits applied.
  runtime::Task<Result<std::string>> unary(std::string_view path, OutgoingMessage request,
                                           MetadataMap metadata) const;
  /// "PurgeQueue" with the given target; both purge operations read its answer.
  runtime::Task<Result<protos::runtime_v1::PurgeQueueResponse>> purge_queue(
      std::shared_ptr<const protos::runtime_v1::PurgeQueueRequest> request) const;
  [[nodiscard]] Result<void> check_request_size(const OutgoingMessage& request) const;
  [[nodiscard]] Result<void> check_response_size(const std::string& response) const;

  std::shared_ptr<RuntimeChannel> channel_;
  MetadataMap base_metadata_;
  PollBackoff poll_backoff_;
  std::size_t max_decoding_message_size_ = kDefaultMaxDecodingMessageSize;
  std::optional<std::size_t> max_encoding_message_size_;
  std::shared_ptr<ServiceAuthRuntime> service_auth_;
};

/// A response the codec rejects: INTERNAL with the decoder's description.
[[nodiscard]] RemoteCallError decode_failure(const wire::DecodeError& error);

/// The status text of a response larger than the decoding limit:
/// "Error, message length too large: found {length} bytes, the limit is: {limit} bytes".
[[nodiscard]] RemoteCallError response_too_large(std::size_t length, std::size_t limit);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_CLIENT_H_
