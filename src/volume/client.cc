#include "volume/client.h"

#include <algorithm>

#include "volume/timing.h"

namespace orvik::volume {
namespace {

constexpr std::uint64_t kMaxRetryDelayMs = 30000;

// 1000 ms after the first attempt, 2000 ms after the second, capped at 30 s.
std::uint64_t attempt_delay_ms(int attempt) {
  const int shift = std::min(attempt - 1, 15);
  return std::min<std::uint64_t>(1000ULL << shift, kMaxRetryDelayMs);
}

bool is_rpc_code(const VolumeClientError& error, ConnectCode code) {
  return error.kind() == VolumeClientError::Kind::Rpc && error.connect_error().code == code;
}

runtime::Task<Result<std::string>> connect_unary_once_impl(VolumeClient self, std::string url,
                                                           http::SharedBytes body) {
  http::HeaderList headers = self.session().headers();
  http::HeaderList sent = headers;
  Result<std::string> outcome = co_await volume::connect_unary(self.transport(), url, body, std::move(headers));
  if (outcome || !is_rpc_code(outcome.error(), ConnectCode::Unauthenticated)) co_return outcome;
  Result<bool> refreshed = co_await self.session().refresh_rejected(sent);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  if (!*refreshed) co_return outcome;
  http::HeaderList fresh = self.session().headers();
  Result<std::string> resent = co_await volume::connect_unary(self.transport(), std::move(url), std::move(body),
                                                              std::move(fresh));
  co_return resent;
}

runtime::Task<Result<std::string>> connect_unary_impl(VolumeClient self, std::string url, http::SharedBytes body) {
  for (int attempt = 1;; ++attempt) {
    Result<std::string> outcome = co_await self.connect_unary_once(url, body);
    if (outcome) co_return outcome;
    const VolumeClientError& error = outcome.error();
    const bool unavailable = is_rpc_code(error, ConnectCode::Unavailable);
    const bool transport = error.kind() == VolumeClientError::Kind::Transport;
    if (attempt >= VolumeClient::kMaxAttempts || !(unavailable || transport)) co_return outcome;
    ORVIK_LOG(logging::Level::Warn, kClientLogTarget, unavailable ? "rpc unavailable attempt=" : "rpc transport error attempt=",
              attempt, "/", VolumeClient::kMaxAttempts, " error=", error.to_string());
    co_await self.retry_sleep(attempt_delay_ms(attempt));
  }
}

runtime::Task<Result<std::string>> rpc_bytes_impl(VolumeClient self, std::string method, http::SharedBytes body) {
  const std::size_t request_bytes = body.size();
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "rpc ", method, " start request_bytes=", request_bytes);
  std::string url = self.method_url(method);
  Result<std::string> answer = co_await self.connect_unary(std::move(url), std::move(body));
  if (!answer) {
    ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "rpc ", method, " failed request_bytes=", request_bytes,
              " error=", answer.error().to_string());
    co_return std::unexpected(VolumeClient::rpc_transport_error(method, request_bytes, std::move(answer.error())));
  }
  ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "rpc ", method, " ok response_bytes=", answer->size());
  co_return answer;
}


// ---- management operations ----

void remember_volume(const VolumeClient& client, const std::optional<v2::VolumeInfo>& volume) {
  if (volume) client.cache_volume_id(volume->name, volume->volume_id);
}

runtime::Task<Result<v2::CreateVolumeResponse>> create_volume_impl(VolumeClient self, std::string name,
                                                                   std::optional<v2::VolumeKind> kind) {
  v2::CreateVolumeRequest request;
  request.name = std::move(name);
  request.volume_kind = kind.value_or(v2::VolumeKind::kUnspecified);
  Result<v2::CreateVolumeResponse> response =
      co_await self.rpc<v2::CreateVolumeResponse>("CreateVolume", std::move(request));
  if (response) remember_volume(self, response->volume);
  co_return response;
}

runtime::Task<Result<void>> create_volume_if_needed_impl(VolumeClient self, std::string name, v2::VolumeKind kind) {
  Result<v2::CreateVolumeResponse> response = co_await self.create_volume(std::move(name), kind);
  if (response || is_rpc_code(response.error(), ConnectCode::AlreadyExists)) co_return Result<void>();
  co_return std::unexpected(std::move(response.error()));
}

runtime::Task<Result<v2::DeleteVolumeResponse>> delete_volume_impl(VolumeClient self, std::string name) {
  v2::DeleteVolumeRequest request;
  request.volume = self.volume_ref(name);
  Result<v2::DeleteVolumeResponse> response =
      co_await self.rpc_with_volume<v2::DeleteVolumeResponse>("DeleteVolume", std::move(request), false);
  // Success or failure, the old id is no longer trusted.
  self.evict_volume_id(name);
  co_return response;
}

runtime::Task<Result<v2::GetVolumeResponse>> get_volume_impl(VolumeClient self, std::string name,
                                                             std::optional<v2::VersionSelector> version) {
  v2::GetVolumeRequest request;
  request.volume = self.volume_ref(name);
  request.version = std::move(version);
  Result<v2::GetVolumeResponse> response =
      co_await self.rpc_with_volume<v2::GetVolumeResponse>("GetVolume", std::move(request), true);
  if (response) remember_volume(self, response->volume);
  co_return response;
}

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

runtime::Task<Result<v2::ListVolumesResponse>> list_volumes_impl(VolumeClient self, std::int32_t limit,
                                                                 std::string cursor, std::string name_prefix,
                                                                 std::optional<v2::VolumeKind> kind) {
  v2::ListVolumesRequest request;
  request.limit = limit;
  request.cursor = std::move(cursor);
  request.name_prefix = std::move(name_prefix);
  request.volume_kind = kind;
  Result<v2::ListVolumesResponse> response =
      co_await self.rpc<v2::ListVolumesResponse>("ListVolumes", std::move(request));
  co_return response;
}

runtime::Task<Result<v2::ListVolumeVersionsResponse>> list_volume_versions_impl(
    VolumeClient self, std::string name, std::int32_t limit, std::string cursor,
    std::optional<std::string> ref_name) {
  v2::ListVolumeVersionsRequest request;
  request.volume = self.volume_ref(name);
  request.limit = limit;
  request.cursor = std::move(cursor);
  request.ref_name = std::move(ref_name);
  Result<v2::ListVolumeVersionsResponse> response = co_await self.rpc_with_volume<v2::ListVolumeVersionsResponse>(
      "ListVolumeVersions", std::move(request), true);
  co_return response;
}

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
      co_await self.rpc_with_volume<v2::ListFilesResponse>("ListFiles", std::move(request), true);
  co_return response;
}

runtime::Task<Result<v2::GetFileResponse>> get_file_impl(VolumeClient self, v2::GetFileRequest request) {
  Result<v2::GetFileResponse> response =
      co_await self.rpc_with_volume<v2::GetFileResponse>("GetFile", std::move(request), true);
  co_return response;
}

runtime::Task<Result<v2::CreateRefResponse>> create_ref_impl(VolumeClient self, std::string name,
                                                             std::string ref_name, std::uint64_t from_version_id) {
  v2::CreateRefRequest request;
  request.volume = self.volume_ref(name);
  request.name = std::move(ref_name);
  request.from_version_id = from_version_id;
  Result<v2::CreateRefResponse> response =
      co_await self.rpc_with_volume<v2::CreateRefResponse>("CreateRef", std::move(request), false);
  co_return response;
}

runtime::Task<Result<v2::DeleteRefResponse>> delete_ref_impl(VolumeClient self, std::string name,
                                                             std::string ref_name) {
  v2::DeleteRefRequest request;
  request.volume = self.volume_ref(name);
  request.name = std::move(ref_name);
  Result<v2::DeleteRefResponse> response =
      co_await self.rpc_with_volume<v2::DeleteRefResponse>("DeleteRef", std::move(request), false);
  co_return response;
}

runtime::Task<Result<v2::ListRefsResponse>> list_refs_impl(VolumeClient self, std::string name) {
  v2::ListRefsRequest request;
  request.volume = self.volume_ref(name);
  Result<v2::ListRefsResponse> response =
      co_await self.rpc_with_volume<v2::ListRefsResponse>("ListRefs", std::move(request), true);
  co_return response;
}

}  // namespace

VolumeClient::VolumeClient(std::string base_url, BearerSession session)
    : base_url_(std::move(base_url)),
      session_(std::move(session)),
      transport_(),
      ids_(std::make_shared<VolumeIdCache>()),
      author_cache_(std::make_shared<CommitAuthorCache>()) {}

VolumeClient VolumeClient::clone_with_transport(http::HttpTransport transport) const {
  VolumeClient copy = *this;
  copy.transport_ = std::move(transport);
  return copy;
}

v2::VolumeRef VolumeClient::volume_ref(std::string_view name) const {
  v2::VolumeRef ref;
  ref.name = std::string(name);
  ref.volume_id = ids_->get(name).value_or(std::string());
  return ref;
}

void VolumeClient::cache_volume_id(std::string_view name, std::string_view volume_id) const {
  ids_->put(name, volume_id);
}

void VolumeClient::evict_volume_id(std::string_view name) const { ids_->evict(name); }

std::string VolumeClient::method_url(std::string_view method) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + v2::kVolumeService.size() + method.size() + 2);
  url.append(base).append("/").append(v2::kVolumeService).append("/").append(method);
  return url;
}

runtime::Task<Result<std::string>> VolumeClient::connect_unary(std::string url, http::SharedBytes body) const {
  return connect_unary_impl(*this, std::move(url), std::move(body));
}

runtime::Task<Result<std::string>> VolumeClient::connect_unary_once(std::string url, http::SharedBytes body) const {
  return connect_unary_once_impl(*this, std::move(url), std::move(body));
}

runtime::Task<Result<std::string>> VolumeClient::rpc_bytes(std::string method, http::SharedBytes body) const {
  return rpc_bytes_impl(*this, std::move(method), std::move(body));
}

runtime::Task<void> VolumeClient::retry_sleep(std::uint64_t ms) const {
  if (sleeper_ && *sleeper_) return (*sleeper_)(ms);
  return sleep_ms(ms);
}

bool VolumeClient::should_retry_by_name(std::string_view method, const VolumeClientError& error,
                                        const std::string& name, bool carried_id, bool retry_by_name) const {
  if (!carried_id || !is_rpc_code(error, ConnectCode::NotFound)) return false;
  evict_volume_id(name);
  if (!retry_by_name) return false;
  ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "rpc ", method, " not found with cached volume_id volume=", name,
            ", retrying by name");
  return true;
}

VolumeClientError VolumeClient::rpc_transport_error(std::string_view method, std::size_t request_bytes,
                                                    VolumeClientError error) {
  if (error.kind() != VolumeClientError::Kind::Transport) return error;
  const std::string& text = error.message();
  const bool browser = text.find("Failed to fetch") != std::string::npos || text.find("TypeError") != std::string::npos;
  const std::string_view reason =
      browser ? "the browser timed out the request before any response arrived. Check browser logs for the "
                "underlying error (e.g., TLS, proxy, or request size)"
              : "it failed before any response arrived";
  return VolumeClientError::transport(logging::cat(method, " could not be delivered, ", reason,
                                                   ". Request body was ", request_bytes,
                                                   " bytes. Original error: ", text));
}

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
