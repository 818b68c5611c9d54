#ifndef ORVIK_VOLUME_CLIENT_H_
#define ORVIK_VOLUME_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "protos/volume_v2.h"
#include "runtime/task.h"
#include "volume/call/call_context.h"
#include "volume/commit_author_cache.h"
#include "volume/error.h"
#include "volume/retry/clock.h"
#include "volume/transport/session.h"

namespace orvik::volume {

namespace v2 = protos::volume_v2;

/// The engine object behind every volume operation: the call context (base
/// URL, session, transport, volume-id cache, clock) and the commit-author
/// cache, with the management operations. Copies share the session state and
/// both caches; every returned Task holds its own copy of what it needs, so
/// the client value need not outlive it.
class VolumeClient {
 public:
  /// A client with a fresh transport, the real clock and empty caches.
  VolumeClient(std::string base_url, BearerSession session);
  /// A client over `transport` and `clock` (tests pass fakes), empty caches.
  VolumeClient(std::string base_url, BearerSession session, http::HttpClient transport, Clock clock);

  /// Same base URL, session (shared token and refresh state), clock and
  /// caches, with `transport` instead (e.g. one with a signed-URL limiter).
  [[nodiscard]] VolumeClient clone_with_transport(http::HttpClient transport) const;

  /// What the call loop and the transfer engines need.
  [[nodiscard]] const CallContext& context() const { return context_; }
  [[nodiscard]] const std::string& base_url() const { return context_.base_url; }
  [[nodiscard]] const BearerSession& session() const { return context_.session; }
  [[nodiscard]] const http::HttpClient& transport() const { return context_.transport; }
  [[nodiscard]] const std::shared_ptr<CommitAuthorCache>& commit_author_cache() const { return author_cache_; }

  /// A VolumeRef with `name` and the cached id for it (empty when unknown).
  [[nodiscard]] v2::VolumeRef volume_ref(std::string_view name) const { return context_.volume_ref(name); }
  /// Stores (name, id); ignored when either is empty.
  void cache_volume_id(std::string_view name, std::string_view volume_id) const {
    context_.ids->put(name, volume_id);
  }
  void evict_volume_id(std::string_view name) const { context_.ids->evict(name); }

  /// Creates the volume. The call is retried after a transport failure
  /// although it may have been applied: a retry that then finds the volume
  /// answers already_exists, and the message says so.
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

 private:
  CallContext context_;
  std::shared_ptr<CommitAuthorCache> author_cache_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CLIENT_H_
