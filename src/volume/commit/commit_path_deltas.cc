/*
 * Turns staged file upserts and path removals into a commit intent and lands it through
 * CommitVersion, retrying while the service asks for a rebase. commit_path_deltas checks the
 * paths, then builds the intent inline, or from kInlineIntentLimit changes on it uploads the
 * encoded deltas as an intent object and sends only a reference to it. Both builders take the
 * author from resolve_commit_author. That function tries the session's configured author, then the
 * client's shared cache, then a who-am-i lookup whose outcome is cached either way. Without a
 * caller-given commit id, each attempt reads the ref tip for its base.
 */
#include "volume/commit/commit_path_deltas.h"

#include <algorithm>
#include <utility>

#include "logging/log.h"
#include "volume/call/rpc.h"
#include "volume/commit/author_urn.h"
#include "volume/commit/commit_id.h"
#include "volume/commit/committed_version.h"
#include "volume/commit/file_paths.h"
#include "volume/commit/file_tree_commit_id.h"
#include "volume/commit/path_deltas.h"
#include "volume/commit/path_intent_frames.h"
#include "volume/content/content_hash.h"
#include "volume/log_targets.h"
#include "volume/transport/author.h"
#include "volume/transport/signed_request.h"
#include "volume/upload/object_sink.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

constexpr v2::ObjectKind kIntentObjectKind = v2::ObjectKind::kCommitIntent;

std::string fresh_commit_id() {
  // A function-local static, so one generator is built on first use and shared by every later
  // commit in the process.
  static const CommitIdGenerator generator;
  return generator.next();
}

std::string ref_text(const std::optional<std::string>& ref_name) {
  // A missing ref name means kDefaultRef.
  return ref_name ? *ref_name : std::string(kDefaultRef);
}

// PUTs the intent frames unless the store holds them under this reference
// already.
runtime::Task<Result<void>> upload_intent_object(VolumeClient client, v2::VolumeRef volume,
                                                 v2::UploadedObjectReference ref, http::SharedBytes frames) {
  // Asks for a single signed upload URL for this reference. An empty answer list is an error.
  // already_exists skips the PUT, which lets a repeated commit id reuse the stored intent object.
  std::vector<v2::UploadedObjectReference> one{ref};
  Result<std::vector<v2::UploadUrlItem>> items = co_await request_upload_urls(client, volume, std::move(one));
  if (!items) co_return std::unexpected(std::move(items.error()));
  if (items->empty()) co_return std::unexpected(VolumeClientError::transport("RequestUploadURLs returned no items"));
  if (items->front().already_exists) co_return Result<void>();

  SignedRequest request;
  request.label = "upload intent";
  request.method = http::HttpMethod::kPut;
  request.url = std::move(items->front().signed_upload_uri);
  request.headers = octet_stream_headers();
  // The body lambda returns the same shared frames every time, so each retry resends identical
  // bytes without re-encoding.
  request.body = [frames]() -> http::RequestBody { return frames; };
  request.max_attempts = kIntentUploadAttempts;
  // No throttle: a 429 is retried like any other failed status.
  request.url_refresher = [client, volume, ref]() { return refresh_upload_url(client, volume, ref); };
  // The PUT's retry waits run on the client's own clock, the same one its RPC calls use.
  const Clock clock = client.context().clock;
  Result<http::HttpResponse> answer = co_await signed_request_with_retry(client.transport(), std::move(request), clock);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

runtime::Task<Result<v2::CommitIntent>> build_uploaded_path_intent(VolumeClient client, v2::VolumeRef volume,
                                                                   std::vector<UploadedFile> upserts,
                                                                   std::vector<v2::PathRemoveDelta> removals,
                                                                   std::optional<std::string> commit_id,
                                                                   std::optional<std::string> ref_name) {
  // The caller's commit id is used when given. Otherwise a fresh UUIDv7 is generated.
  std::string identity = commit_id ? *commit_id : fresh_commit_id();
  if (Result<void> checked = check_no_inline_content(upserts); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const std::vector<v2::PathFileDelta> deltas = to_path_file_deltas(upserts);
  http::SharedBytes frames(encode_path_intent_frames(deltas, removals));
  // This can only fail when the caller passed an empty commit_id, because generated identities are
  // never empty. The frames are already encoded at this point but not yet uploaded.
  if (identity.empty()) {
    co_return std::unexpected(
        VolumeClientError::rpc(ConnectCode::kInvalidArgument, "uploaded intents require a non-empty commit_id"));
  }
  v2::UploadedObjectReference ref;
  // The object key is the commit identity itself, so one commit id always names one intent object.
  // The hash and size describe the frames.
  ref.object_key = identity;
  ref.hash = blake3_hex(frames.view());
  ref.content_size = frames.size();
  ref.kind = kIntentObjectKind;
  Result<void> uploaded = co_await upload_intent_object(client, volume, ref, frames);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));

  std::optional<std::string> author = co_await resolve_commit_author(client);
  v2::CommitIntent intent;
  intent.volume = std::move(volume);
  intent.commit_id = std::move(identity);
  intent.ref = ref_text(ref_name);
  // These are the content objects the upserts point at. The intent object is referenced only
  // through the deltas field.
  intent.uploaded_object_references = dedupe_object_refs(upserts);
  intent.author = author.value_or("");
  // The deltas variant holds the reference to the uploaded frames instead of the path lists.
  intent.deltas.emplace<v2::CommitIntent::kDeltasObject>(std::move(ref));
  co_return intent;
}

}  // namespace

runtime::Task<std::optional<std::string>> resolve_commit_author(VolumeClient client) {
  // A configured author short-circuits both the cache and the lookup.
  if (const std::optional<std::string>& configured = client.session().commit_author()) co_return *configured;
  const std::shared_ptr<CommitAuthorCache> cache = client.commit_author_cache();
  // An empty cached author stands for a lookup that found none.
  if (std::optional<std::string> cached = cache->get()) {
    // An empty cached value records an earlier lookup that found nothing, so no new lookup is
    // made.
    if (cached->empty()) co_return std::nullopt;
    co_return std::move(*cached);
  }
  Result<std::optional<WhoAmI>> who =
      co_await whoami_author(client.transport(), client.session(), client.base_url());
  std::optional<std::string> author;
  // An author exists only when the lookup succeeded, returned an answer, and both fields are
  // non-empty. For example, "env-1" and "alice" give "orvik:env-1:agent:alice". Any failure just
  // means the commit carries no author.
  if (who && *who && !(*who)->user.empty() && !(*who)->environment_id.empty()) {
    author = agent_author_urn((*who)->environment_id, (*who)->user);
  }
  // The empty string is stored when nothing was found, so a failed lookup is not repeated through
  // this cache.
  cache->set_once(author.value_or(""));
  co_return author;
}

runtime::Task<Result<v2::CommitIntent>> build_path_intent(VolumeClient client, v2::VolumeRef volume,
                                                          std::vector<UploadedFile> upserts,
                                                          std::vector<v2::PathRemoveDelta> removals,
                                                          std::optional<std::string> ref_name,
                                                          std::int32_t volume_kind) {
  if (Result<void> checked = check_no_inline_content(upserts); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::string ref = ref_text(ref_name);
  std::string identity;
  // Only a nonzero volume kind together with removals that replace the whole volume takes its
  // identity from file_tree_commit_id over the ref and the upserts. All other intents get a fresh
  // random identity.
  if (volume_kind != 0 && replaces_whole_volume(removals)) {
    Result<std::string> tree_id = file_tree_commit_id(ref, upserts);
    if (!tree_id) co_return std::unexpected(std::move(tree_id.error()));
    identity = std::move(*tree_id);
  } else {
    identity = fresh_commit_id();
  }
  std::optional<std::string> author = co_await resolve_commit_author(client);

  v2::CommitIntent intent;
  intent.volume = std::move(volume);
  intent.commit_id = std::move(identity);
  intent.ref = std::move(ref);
  intent.uploaded_object_references = dedupe_object_refs(upserts);
  // Without an author the intent carries an empty string.
  intent.author = author.value_or("");
  v2::PathDeltaList deltas;
  deltas.upserts = to_path_file_deltas(upserts);
  deltas.removes = std::move(removals);
  intent.deltas.emplace<v2::CommitIntent::kPathDeltas>(std::move(deltas));
  co_return intent;
}

runtime::Task<Result<v2::CommitVersionResponse>> commit_version(VolumeClient client, v2::CommitIntent intent) {
  v2::CommitVersionRequest request;
  request.intent = std::move(intent);
  Result<v2::CommitVersionResponse> response =
      co_await rpc_with_volume<v2::CommitVersionResponse>(client.context(), "CommitVersion", std::move(request), false);
  co_return response;
}

runtime::Task<Result<v2::CommitStatus>> commit_path_deltas(VolumeClient client, v2::VolumeRef volume,
                                                           std::vector<UploadedFile> upserts,
                                                           std::vector<v2::PathRemoveDelta> removals,
                                                           std::optional<std::string> commit_id,
                                                           std::optional<std::string> ref_name,
                                                           std::uint64_t max_commit_retries) {
  // The sizes are taken before the vectors are moved into a builder, so the log lines can still
  // report them.
  const std::size_t upsert_count = upserts.size();
  const std::size_t remove_count = removals.size();
  // The threshold is inclusive. If the limit were 1000, for example, 600 upserts plus 400 removals
  // would already go as an uploaded intent.
  const bool uploaded = upsert_count + remove_count >= kInlineIntentLimit;
  const std::string volume_name = volume.name;
  // Refs of several staged handles meet here: two contents for one path, or
  // a file below another, must not land as whichever the service applies last.
  if (Result<void> checked = check_upsert_paths(upserts); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  // This placeholder is always replaced by one of the two builders' results.
  Result<v2::CommitIntent> built = std::unexpected(VolumeClientError::transport("no intent"));
  if (uploaded) {
    built = co_await build_uploaded_path_intent(client, volume, std::move(upserts), std::move(removals), commit_id,
                                                ref_name);
  } else {
    // Passing volume kind 0 keeps build_path_intent off the file-tree identity, so the inline
    // intent starts with a fresh id.
    built = co_await build_path_intent(client, volume, std::move(upserts), std::move(removals), ref_name, 0);
  }
  if (!built) co_return std::unexpected(std::move(built.error()));
  v2::CommitIntent intent = std::move(*built);
  // A caller-given id replaces the inline intent's fresh one. The uploaded intent already carries
  // it, as the key of its stored object.
  if (commit_id && !uploaded) intent.commit_id = *commit_id;

  // A retry count of 0 still allows one attempt. With 3, the intent is sent at most three times.
  const std::uint64_t max_attempts = std::max<std::uint64_t>(1, max_commit_retries);
  for (std::uint64_t attempt = 1;; ++attempt) {
    ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "commit attempt volume=", volume_name, " attempt=", attempt,
              " upserts=", upsert_count, " removes=", remove_count, " uploaded_intent=", uploaded ? "true" : "false");
    // With a caller-given id there is no tip read and no base version is set, so the same intent
    // is resent each time. Otherwise every attempt rebases on the current tip, and inline intents
    // take a new identity, while uploaded ones keep theirs because it names the stored object.
    if (!commit_id) {
      Result<v2::VersionInfo> tip = co_await client.tip_version(volume_name, ref_name);
      if (!tip) co_return std::unexpected(std::move(tip.error()));
      intent.base_version_id = tip->version_id;
      intent.base_sequence_number = tip->sequence_number;
      if (!uploaded) intent.commit_id = fresh_commit_id();
    }
    // A copy is sent, so the intent survives for the next attempt.
    v2::CommitIntent sent = intent;
    Result<v2::CommitVersionResponse> response = co_await commit_version(client, std::move(sent));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!response->status) co_return std::unexpected(VolumeClientError::transport("CommitVersion returned no status"));
    v2::CommitStatus& status = *response->status;
    switch (status.result) {
      case v2::CommitResult::kCommitted:
        ORVIK_LOG(logging::Level::Info, kClientLogTarget, "commit complete volume=", volume_name,
                  " commit_id=", status.commit_id, " attempt=", attempt);
        co_return std::move(status);
      case v2::CommitResult::kRebaseRequired:
        ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "commit rebase required volume=", volume_name,
                  " commit_id=", status.commit_id, " attempt=", attempt);
        // With attempts left, the loop goes back for a new tip. After the last one, for example
        // with max_attempts 3, the error reads "commit rebased 3 times without landing".
        if (attempt < max_attempts) continue;
        co_return std::unexpected(VolumeClientError::rpc(
            ConnectCode::kAborted, logging::cat("commit rebased ", max_attempts, " times without landing")));
      // Every other result ends the loop as failed_precondition naming the result.
      default: {
        const std::string_view name = commit_result_name(status.result);
        ORVIK_LOG(logging::Level::Warn, kClientLogTarget, "commit failed volume=", volume_name, " result=", name,
                  " commit_id=", status.commit_id);
        co_return std::unexpected(
            VolumeClientError::rpc(ConnectCode::kFailedPrecondition, logging::cat("commit failed: ", name)));
      }
    }
  }
}

runtime::Task<Result<v2::CommitStatus>> remove_files(VolumeClient client, std::string name,
                                                     std::vector<v2::PathRemoveDelta> removals,
                                                     std::uint64_t max_commit_retries,
                                                     std::optional<std::string> ref_name) {
  // Uses the cached volume id when one exists. Passing no commit id means each attempt reads the
  // tip before sending.
  v2::VolumeRef volume = client.volume_ref(name);
  ORVIK_LOG(logging::Level::Info, kClientLogTarget, "remove files start volume=", name, " paths=", removals.size());
  std::vector<UploadedFile> no_upserts;
  Result<v2::CommitStatus> status = co_await commit_path_deltas(client, std::move(volume), std::move(no_upserts),
                                                                std::move(removals), std::nullopt,
                                                                std::move(ref_name), max_commit_retries);
  if (!status) co_return status;
  ORVIK_LOG(logging::Level::Info, kClientLogTarget, "remove files complete volume=", name,
            " result=", commit_result_word(status->result), " commit_id=", status->commit_id);
  co_return status;
}

runtime::Task<Result<v2::GetCommitStatusResponse>> get_commit_status(VolumeClient client,
                                                                     v2::GetCommitStatusRequest request) {
  // Passes the request through unchanged and returns the service's answer as it stands.
  Result<v2::GetCommitStatusResponse> response = co_await rpc_with_volume<v2::GetCommitStatusResponse>(
      client.context(), "GetCommitStatus", std::move(request), true);
  co_return response;
}

}  // namespace orvik::volume
