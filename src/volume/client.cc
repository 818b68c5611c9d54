/*
 * Implements VolumeClient's management operations. Each public method passes a copy of the client
 * to a free coroutine, so the task owns the context and the shared caches. The coroutine builds
 * the request, filling `volume` from volume_ref with any cached id, then sends it through rpc or
 * rpc_with_volume. Answers that carry a VolumeInfo refresh the shared id cache. Reads scoped to a
 * volume pass retry_by_name=true, so a not_found on a stale cached id evicts it and resends by
 * name; the delete and create-ref calls pass false.
 */
#include "volume/client.h"

#include <utility>

#include "volume/call/rpc.h"

namespace orvik::volume {
namespace {


// Caches the answer's name→id pair only when a volume came back; put drops it if either part is
// empty.
void remember_volume(const VolumeClient& client, const std::optional<v2::VolumeInfo>& volume) {
  if (volume) client.cache_volume_id(volume->name, volume->volume_id);
}

// CreateVolume names no VolumeRef, so it goes through plain rpc; an absent kind is sent as
// kUnspecified. On success the new id is cached, so later calls on the name send it.
runtime::Task<Result<v2::CreateVolumeResponse>> create_volume_impl(VolumeClient self, std::string name,
                                                                   std::optional<v2::VolumeKind> kind) {
  v2::CreateVolumeRequest request;
  request.name = std::move(name);
  request.volume_kind = kind.value_or(v2::VolumeKind::kUnspecified);
  Result<v2::CreateVolumeResponse> response =
      co_await rpc<v2::CreateVolumeResponse>(self.context(), "CreateVolume", std::move(request));
  if (response) remember_volume(self, response->volume);
  co_return response;
}

// Goes through self.create_volume, so a real create still caches the id. already_exists counts as
// success, including when an earlier resent attempt created the volume. Any other error is
// returned unchanged.
runtime::Task<Result<void>> create_volume_if_needed_impl(VolumeClient self, std::string name, v2::VolumeKind kind) {
  Result<v2::CreateVolumeResponse> response = co_await self.create_volume(std::move(name), kind);
  if (response || response.error().is_rpc(ConnectCode::kAlreadyExists)) co_return Result<void>();
  co_return std::unexpected(std::move(response.error()));
}

// Not resent by name on not_found (retry_by_name=false). The cached id is evicted after the call
// either way, so the next call on the name sends the name only.
runtime::Task<Result<v2::DeleteVolumeResponse>> delete_volume_impl(VolumeClient self, std::string name) {
  v2::DeleteVolumeRequest request;
  request.volume = self.volume_ref(name);
  Result<v2::DeleteVolumeResponse> response =
      co_await rpc_with_volume<v2::DeleteVolumeResponse>(self.context(), "DeleteVolume", std::move(request), false);
  // Success or failure, the old id is no longer trusted.
  self.evict_volume_id(name);
  co_return response;
}

// Resent by name once if a cached id draws not_found. The id from the answer is then cached again,
// which restores the entry the eviction removed.
runtime::Task<Result<v2::GetVolumeResponse>> get_volume_impl(VolumeClient self, std::string name,
                                                             std::optional<v2::VersionSelector> version) {
  v2::GetVolumeRequest request;
  request.volume = self.volume_ref(name);
  request.version = std::move(version);
  Result<v2::GetVolumeResponse> response =
      co_await rpc_with_volume<v2::GetVolumeResponse>(self.context(), "GetVolume", std::move(request), true);
  if (response) remember_volume(self, response->volume);
  co_return response;
}

// A selector is built only when ref_name is given: tip_version("v", "main") sends GetVolume with
// kRefName "main", while nullopt sends none. A successful answer with no version is turned into a
// transport error.
runtime::Task<Result<v2::VersionInfo>> tip_version_impl(VolumeClient self, std::string name,
                                                        std::optional<std::string> ref_name) {
  std::optional<v2::VersionSelector> selector;
  if (ref_name) {
    v2::VersionSelector by_ref;
    by_ref.selector.emplace<v2::VersionSelector::kRefName>(std::move(*ref_name));
    selector = std::move(by_ref);
  }
  Result<v2::GetVolumeResponse> response = co_await self.get_volume(std::move(name), std::move(selector));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->version) {
    co_return std::unexpected(VolumeClientError::transport("GetVolume returned no version on the volume tip"));
  }
  co_return std::move(*response->version);
}

// ListVolumes names no single volume, so it uses plain rpc and caches nothing. A missing kind
// stays unset in the request, unlike create_volume, which sends kUnspecified.
runtime::Task<Result<v2::ListVolumesResponse>> list_volumes_impl(VolumeClient self, std::int32_t limit,
                                                                 std::string cursor, std::string name_prefix,
                                                                 std::optional<v2::VolumeKind> kind) {
  v2::ListVolumesRequest request;
  request.limit = limit;
  request.cursor = std::move(cursor);
  request.name_prefix = std::move(name_prefix);
  request.volume_kind = kind;
  Result<v2::ListVolumesResponse> response =
      co_await rpc<v2::ListVolumesResponse>(self.context(), "ListVolumes", std::move(request));
  co_return response;
}

// Filled from volume_ref like the other scoped reads, so a stale cached id is evicted and the call
// resent by name.
runtime::Task<Result<v2::ListVolumeVersionsResponse>> list_volume_versions_impl(
    VolumeClient self, std::string name, std::int32_t limit, std::string cursor,
    std::optional<std::string> ref_name) {
  v2::ListVolumeVersionsRequest request;
  request.volume = self.volume_ref(name);
  request.limit = limit;
  request.cursor = std::move(cursor);
  request.ref_name = std::move(ref_name);
  Result<v2::ListVolumeVersionsResponse> response = co_await rpc_with_volume<v2::ListVolumeVersionsResponse>(self.context(), "ListVolumeVersions", std::move(request), true);
  co_return response;
}

// Same by-name resend as the other reads; path, recursive, limit, cursor and version are passed
// through unchanged.
runtime::Task<Result<v2::ListFilesResponse>> list_files_impl(VolumeClient self, std::string name, std::string path,
                                                             bool recursive, std::int32_t limit, std::string cursor,
                                                             std::optional<v2::VersionSelector> version) {
  v2::ListFilesRequest request;
  request.volume = self.volume_ref(name);
  request.path = std::move(path);
  request.recursive = recursive;
  request.limit = limit;
  request.cursor = std::move(cursor);
  request.version = std::move(version);
  Result<v2::ListFilesResponse> response =
      co_await rpc_with_volume<v2::ListFilesResponse>(self.context(), "ListFiles", std::move(request), true);
  co_return response;
}

// The caller's request is sent as given; volume_ref is not applied, so the cached id is neither
// added nor checked. A by-name resend happens only if the caller's volume carried an id.
runtime::Task<Result<v2::GetFileResponse>> get_file_impl(VolumeClient self, v2::GetFileRequest request) {
  Result<v2::GetFileResponse> response =
      co_await rpc_with_volume<v2::GetFileResponse>(self.context(), "GetFile", std::move(request), true);
  co_return response;
}

// Resend by name is off, so a not_found on a stale id is returned after the id is evicted.
runtime::Task<Result<v2::CreateRefResponse>> create_ref_impl(VolumeClient self, std::string name,
                                                             std::string ref_name, std::uint64_t from_version_id) {
  v2::CreateRefRequest request;
  request.volume = self.volume_ref(name);
  request.name = std::move(ref_name);
  request.from_version_id = from_version_id;
  Result<v2::CreateRefResponse> response =
      co_await rpc_with_volume<v2::CreateRefResponse>(self.context(), "CreateRef", std::move(request), false);
  co_return response;
}

// Resend by name is off, as for create_ref; the cached id is not touched here beyond what
// should_retry_by_name does on not_found.
runtime::Task<Result<v2::DeleteRefResponse>> delete_ref_impl(VolumeClient self, std::string name,
                                                             std::string ref_name) {
  v2::DeleteRefRequest request;
  request.volume = self.volume_ref(name);
  request.name = std::move(ref_name);
  Result<v2::DeleteRefResponse> response =
      co_await rpc_with_volume<v2::DeleteRefResponse>(self.context(), "DeleteRef", std::move(request), false);
  co_return response;
}

// A read, so a not_found on a cached id leads to one resend by name.
runtime::Task<Result<v2::ListRefsResponse>> list_refs_impl(VolumeClient self, std::string name) {
  v2::ListRefsRequest request;
  request.volume = self.volume_ref(name);
  Result<v2::ListRefsResponse> response =
      co_await rpc_with_volume<v2::ListRefsResponse>(self.context(), "ListRefs", std::move(request), true);
  co_return response;
}

}  // namespace

// Delegates with a default-constructed HttpClient and the real clock.
VolumeClient::VolumeClient(std::string base_url, BearerSession session)
    : VolumeClient(std::move(base_url), std::move(session), http::HttpClient(), Clock::real()) {}

// Each constructed client gets its own new author cache; copies of the client share it through the
// shared_ptr.
VolumeClient::VolumeClient(std::string base_url, BearerSession session, http::HttpClient transport, Clock clock)
    : context_(std::move(base_url), std::move(session), std::move(transport), std::move(clock)),
      author_cache_(std::make_shared<CommitAuthorCache>()) {}

// The copy keeps the original's session, clock and caches; only the transport member of its
// context is replaced.
VolumeClient VolumeClient::clone_with_transport(http::HttpClient transport) const {
  VolumeClient copy = *this;
  copy.context_.transport = std::move(transport);
  return copy;
}

// Passing *this by value puts a client copy in the coroutine frame, so the returned task does not
// depend on this object staying alive.
runtime::Task<Result<v2::CreateVolumeResponse>> VolumeClient::create_volume(std::string name,
                                                                            std::optional<v2::VolumeKind> kind) const {
  return create_volume_impl(*this, std::move(name), kind);
}

runtime::Task<Result<void>> VolumeClient::create_volume_if_needed(std::string name, v2::VolumeKind kind) const {
  return create_volume_if_needed_impl(*this, std::move(name), kind);
}

runtime::Task<Result<v2::DeleteVolumeResponse>> VolumeClient::delete_volume(std::string name) const {
  return delete_volume_impl(*this, std::move(name));
}

runtime::Task<Result<v2::GetVolumeResponse>> VolumeClient::get_volume(
    std::string name, std::optional<v2::VersionSelector> version) const {
  return get_volume_impl(*this, std::move(name), std::move(version));
}

runtime::Task<Result<v2::VersionInfo>> VolumeClient::tip_version(std::string name,
                                                                 std::optional<std::string> ref_name) const {
  return tip_version_impl(*this, std::move(name), std::move(ref_name));
}

runtime::Task<Result<v2::ListVolumesResponse>> VolumeClient::list_volumes(std::int32_t limit, std::string cursor,
                                                                          std::string name_prefix,
                                                                          std::optional<v2::VolumeKind> kind) const {
  return list_volumes_impl(*this, limit, std::move(cursor), std::move(name_prefix), kind);
}

runtime::Task<Result<v2::ListVolumeVersionsResponse>> VolumeClient::list_volume_versions(
    std::string name, std::int32_t limit, std::string cursor, std::optional<std::string> ref_name) const {
  return list_volume_versions_impl(*this, std::move(name), limit, std::move(cursor), std::move(ref_name));
}

runtime::Task<Result<v2::ListFilesResponse>> VolumeClient::list_files(std::string name, std::string path,
                                                                      bool recursive, std::int32_t limit,
                                                                      std::string cursor,
                                                                      std::optional<v2::VersionSelector> version) const {
  return list_files_impl(*this, std::move(name), std::move(path), recursive, limit, std::move(cursor),
                         std::move(version));
}

runtime::Task<Result<v2::GetFileResponse>> VolumeClient::get_file(v2::GetFileRequest request) const {
  return get_file_impl(*this, std::move(request));
}

runtime::Task<Result<v2::CreateRefResponse>> VolumeClient::create_ref(std::string name, std::string ref_name,
                                                                      std::uint64_t from_version_id) const {
  return create_ref_impl(*this, std::move(name), std::move(ref_name), from_version_id);
}

runtime::Task<Result<v2::DeleteRefResponse>> VolumeClient::delete_ref(std::string name, std::string ref_name) const {
  return delete_ref_impl(*this, std::move(name), std::move(ref_name));
}

runtime::Task<Result<v2::ListRefsResponse>> VolumeClient::list_refs(std::string name) const {
  return list_refs_impl(*this, std::move(name));
}

}  // namespace orvik::volume
