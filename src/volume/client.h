#ifndef ORVIK_VOLUME_CLIENT_H_
#define ORVIK_VOLUME_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_transport.h"
#include "http/http_types.h"
#include "logging/log.h"
#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/commit_author_cache.h"
#include "volume/connect.h"
#include "volume/error.h"
#include "volume/session.h"
#include "volume/volume_id_cache.h"
#include "wire/message.h"

namespace orvik::volume {

namespace v2 = protos::volume_v2;

/// Target of every record the client core writes.
inline constexpr std::string_view kClientLogTarget = "orvik_volume_client::client";

/// Waits `ms` milliseconds between attempts of the call loop. The default
/// sleeps on the runtime's timer; tests install one that records the waits.
using RetrySleeper = std::function<runtime::Task<void>(std::uint64_t ms)>;

/// The engine object behind every volume operation: base URL, session,
/// transport, the volume-id cache and the commit-author cache. Copies share
/// the session state and both caches; every returned Task holds its own copy
/// of the client, so the client value need not outlive it.
class VolumeClient {
 public:
  /// Attempts of one volume-service call (the first and two retries).
  static constexpr int kMaxAttempts = 3;

  /// A client with a fresh transport and empty caches.
  VolumeClient(std::string base_url, BearerSession session);

  /// Same base URL, session (shared token and refresh state) and caches,
  /// with `transport` instead (e.g. one with a signed-URL limiter).
  [[nodiscard]] VolumeClient clone_with_transport(http::HttpTransport transport) const;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const BearerSession& session() const { return session_; }
  [[nodiscard]] const http::HttpTransport& transport() const { return transport_; }
  [[nodiscard]] const std::shared_ptr<CommitAuthorCache>& commit_author_cache() const { return author_cache_; }

  /// A VolumeRef with `name` and the cached id for it (empty when unknown).
  [[nodiscard]] v2::VolumeRef volume_ref(std::string_view name) const;
  /// Stores (name, id); ignored when either is empty.
  void cache_volume_id(std::string_view name, std::string_view volume_id) const;
  void evict_volume_id(std::string_view name) const;

  /// "{base URL without trailing '/'}/orvik.volume.v2.VolumeService/{method}".
  [[nodiscard]] std::string method_url(std::string_view method) const;

  /// One volume-service call: encode, the attempt loop, decode.
  template <wire::Message Response, wire::Message Request>
  [[nodiscard]] runtime::Task<Result<Response>> rpc(std::string method, Request request) const;

  /// `rpc` for a request naming a volume: a not_found answer to a request
  /// that carried a cached volume id evicts it, and with `retry_by_name` the
  /// call is sent once more with the name only.
  template <wire::Message Response, wire::Message Request>
  [[nodiscard]] runtime::Task<Result<Response>> rpc_with_volume(std::string method, Request request,
                                                                bool retry_by_name) const;

  /// The attempt loop: at most three attempts; unavailable answers and
  /// transport failures wait 1000 ms, then 2000 ms; an unauthenticated
  /// answer refreshes the token and resends once within the attempt.
  [[nodiscard]] runtime::Task<Result<std::string>> connect_unary(std::string url, http::SharedBytes body) const;

  /// One attempt: session headers, the Connect call, and the refresh with a
  /// single resend after an unauthenticated answer.
  [[nodiscard]] runtime::Task<Result<std::string>> connect_unary_once(std::string url,
                                                                      http::SharedBytes body) const;

  /// Rewrites a Transport error into "{method} could not be delivered, ...";
  /// other kinds pass through unchanged.
  [[nodiscard]] static VolumeClientError rpc_transport_error(std::string_view method, std::size_t request_bytes,
                                                             VolumeClientError error);

  // ---- management operations ----

  [[nodiscard]] runtime::Task<Result<v2::CreateVolumeResponse>> create_volume(
      std::string name, std::optional<v2::VolumeKind> kind) const;
  /// Creates the volume; an already_exists answer counts as success.
  [[nodiscard]] runtime::Task<Result<void>> create_volume_if_needed(std::string name, v2::VolumeKind kind) const;
  /// Forgets the name's cached id once the call has completed, either way.
  [[nodiscard]] runtime::Task<Result<v2::DeleteVolumeResponse>> delete_volume(std::string name) const;
  [[nodiscard]] runtime::Task<Result<v2::GetVolumeResponse>> get_volume(
      std::string name, std::optional<v2::VersionSelector> version) const;
  /// The tip version of the volume (of `ref_name` when given).
  [[nodiscard]] runtime::Task<Result<v2::VersionInfo>> tip_version(std::string name,
                                                                   std::optional<std::string> ref_name) const;
  [[nodiscard]] runtime::Task<Result<v2::ListVolumesResponse>> list_volumes(
      std::int32_t limit, std::string cursor, std::string name_prefix,
      std::optional<v2::VolumeKind> kind) const;
  [[nodiscard]] runtime::Task<Result<v2::ListVolumeVersionsResponse>> list_volume_versions(
      std::string name, std::int32_t limit, std::string cursor, std::optional<std::string> ref_name) const;
  [[nodiscard]] runtime::Task<Result<v2::ListFilesResponse>> list_files(
      std::string name, std::string path, bool recursive, std::int32_t limit, std::string cursor,
      std::optional<v2::VersionSelector> version) const;
  [[nodiscard]] runtime::Task<Result<v2::GetFileResponse>> get_file(v2::GetFileRequest request) const;
  [[nodiscard]] runtime::Task<Result<v2::CreateRefResponse>> create_ref(std::string name, std::string ref_name,
                                                                       std::uint64_t from_version_id) const;
  [[nodiscard]] runtime::Task<Result<v2::DeleteRefResponse>> delete_ref(std::string name,
                                                                       std::string ref_name) const;
  [[nodiscard]] runtime::Task<Result<v2::ListRefsResponse>> list_refs(std::string name) const;

  /// Replaces how the attempt loop waits (tests); shared by later copies.
  void set_retry_sleeper(RetrySleeper sleeper) {
    sleeper_ = std::make_shared<const RetrySleeper>(std::move(sleeper));
  }

  // ---- pieces of the call path, shared by the templates above ----

  /// The encoded request through the attempt loop, with the start/ok/failed
  /// records and the delivery-failure rewrite; the answer's body bytes.
  [[nodiscard]] runtime::Task<Result<std::string>> rpc_bytes(std::string method, http::SharedBytes body) const;

  /// After a failed volume-scoped call: evicts a stale cached id on
  /// not_found and says whether to resend by name (logging the warning).
  [[nodiscard]] bool should_retry_by_name(std::string_view method, const VolumeClientError& error,
                                          const std::string& name, bool carried_id, bool retry_by_name) const;

  /// The wait between attempts (the installed sleeper, or the timer).
  [[nodiscard]] runtime::Task<void> retry_sleep(std::uint64_t ms) const;

 private:

  std::string base_url_;
  BearerSession session_;
  http::HttpTransport transport_;
  std::shared_ptr<VolumeIdCache> ids_;
  std::shared_ptr<CommitAuthorCache> author_cache_;
  std::shared_ptr<const RetrySleeper> sleeper_;
};

/// The volume a request names: `volume` of every volume-scoped request, the
/// intent's volume for CommitVersion. Null when the request has none.
/// (Declared after the class; the templates below find it by lookup.)
template <class Request>
std::optional<v2::VolumeRef>* request_volume(Request& request) {
  return &request.volume;
}
inline std::optional<v2::VolumeRef>* request_volume(v2::CommitVersionRequest& request) {
  return request.intent ? &request.intent->volume : nullptr;
}

namespace detail {

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> rpc(VolumeClient self, std::string method, Request request) {
  http::SharedBytes body(wire::encode(request));
  Result<std::string> answer = co_await self.rpc_bytes(std::move(method), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  wire::Result<Response> decoded = wire::decode<Response>(std::string_view(*answer));
  if (!decoded) co_return std::unexpected(VolumeClientError::decode(decoded.error().message()));
  co_return std::move(*decoded);
}

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> rpc_with_volume(VolumeClient self, std::string method, Request request,
                                                bool retry_by_name) {
  std::optional<v2::VolumeRef>* volume = request_volume(request);
  const bool carried_id = volume != nullptr && *volume && !(*volume)->volume_id.empty();
  const std::string name = volume != nullptr && *volume ? (*volume)->name : std::string();
  Request first_request = request;
  Result<Response> first = co_await detail::rpc<Response>(self, method, std::move(first_request));
  if (first || !self.should_retry_by_name(method, first.error(), name, carried_id, retry_by_name)) {
    co_return first;
  }
  // The same request by name only.
  (*request_volume(request))->volume_id.clear();
  Result<Response> second = co_await detail::rpc<Response>(self, std::move(method), std::move(request));
  co_return second;
}

}  // namespace detail

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> VolumeClient::rpc(std::string method, Request request) const {
  return detail::rpc<Response>(*this, std::move(method), std::move(request));
}

template <wire::Message Response, wire::Message Request>
runtime::Task<Result<Response>> VolumeClient::rpc_with_volume(std::string method, Request request,
                                                              bool retry_by_name) const {
  return detail::rpc_with_volume<Response>(*this, std::move(method), std::move(request), retry_by_name);
}

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CLIENT_H_
