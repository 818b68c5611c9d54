/*
 * Finds or makes the volume version whose content is exactly a prepared file set, known by the
 * set's prepared commit id. The public entry point sets a deadline from the client's clock and
 * loops over poll_once, sleeping between polls and retrying only transport, deadline_exceeded and
 * unavailable failures. Each poll asks for the commit status of that id; a committed version ends
 * the loop, and otherwise the poll may create the volume, stage the files, build the commit intent
 * and send it. A shared Resolution carries state between polls, so staging and the intent are
 * built at most once and a pending commit is sent again only after pending_replay_ms.
 */
#include "volume/prepare/resolve_prepared_files.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "volume/commit/commit_path_deltas.h"
#include "volume/commit/committed_version.h"
#include "volume/commit/quoted_text.h"
#include "volume/prepare/stage_prepared_files.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

// Everything one resolution keeps between its polls.
struct Resolution {
  // Held through a shared_ptr so each poll_once coroutine keeps it alive across its suspensions;
  // the caller's arguments are moved in once.
  Resolution(VolumeClient c, std::string v, v2::VolumeKind k, PreparedFiles p, ResolveConfig r)
      : client(std::move(c)), volume(std::move(v)), kind(k), prepared(std::move(p)), config(std::move(r)) {}
  VolumeClient client;
  std::string volume;
  v2::VolumeKind kind;
  PreparedFiles prepared;
  ResolveConfig config;
  // Set once from the client before the first poll and reused by every status query and intent.
  v2::VolumeRef ref;
  // Becomes true once any status has been returned or the volume has been created, so a later
  // not_found never creates the volume again.
  bool seen = false;
  // Clock time at which the commit was first seen pending; reset by any other result, so the
  // replay delay counts from the latest run of pending answers.
  std::optional<std::uint64_t> pending_since;
  // Cached after the first successful staging; later polls reuse it instead of uploading again.
  std::optional<std::vector<UploadedFile>> staged;
  // Cached intent, sent unchanged on every replay.
  std::optional<v2::CommitIntent> intent;
};

// Turns a result that ends the resolution into failed_precondition with the result's name, e.g.
// "file set commit failed: Aborted".
VolumeClientError commit_failed(v2::CommitResult result) {
  return VolumeClientError::rpc(ConnectCode::kFailedPrecondition,
                                "file set commit failed: " + std::string(commit_result_name(result)));
}

VolumeClientError unexpected_identity() {
  return VolumeClientError::decode("commit status has an unexpected commit identity");
}

// Whether a failed poll is worth another one: the service or the network
// may recover before the deadline.
bool transient(const VolumeClientError& error) {
  // Anything else, such as permission_denied or failed_precondition from staging, ends the
  // resolution at once.
  return error.kind() == VolumeClientError::Kind::kTransport || error.is_rpc(ConnectCode::kDeadlineExceeded) ||
         error.is_rpc(ConnectCode::kUnavailable);
}

// One poll: a version ends the resolution, nothing means wait and poll again.
runtime::Task<Result<std::optional<v2::VersionInfo>>> poll_once(std::shared_ptr<Resolution> r) {
  using Found = std::optional<v2::VersionInfo>;
  // Reference into r->prepared, which lives as long as r, and r is held by this coroutine.
  const std::string& id = r->prepared.commit_id;
  v2::GetCommitStatusRequest query;
  query.volume = r->ref;
  query.commit_id = id;
  Result<v2::GetCommitStatusResponse> answer = co_await get_commit_status(r->client, std::move(query));
  std::optional<v2::CommitStatus> status;
  if (answer) {
    if (!answer->status) co_return std::unexpected(VolumeClientError::decode("GetCommitStatus returned no status"));
    status = std::move(answer->status);
  } else if (!answer.error().is_rpc(ConnectCode::kNotFound)) {
    co_return std::unexpected(std::move(answer.error()));
  }
  if (status) {
    r->seen = true;
    // A status for another id is treated as a decoding error, not waited out.
    if (status->commit_id != id) co_return std::unexpected(unexpected_identity());
  }
  // An error or a found version from committed_version ends this poll unchanged; only an empty
  // result goes on.
  Result<Found> landed = committed_version(status, id);
  if (!landed || *landed) co_return landed;

  // Nothing under this id and nothing seen yet: the volume may not exist, so it is created if
  // needed before staging.
  if (!status && !r->seen) {
    Result<void> created = co_await r->client.create_volume_if_needed(r->volume, r->kind);
    if (!created) co_return std::unexpected(std::move(created.error()));
    r->seen = true;
  }
  if (status && status->result == v2::CommitResult::kPending) {
    const std::uint64_t now = r->client.context().clock.now_ms();
    if (!r->pending_since) r->pending_since = now;
    // With pending_replay_ms 2500 and the first pending answer at t, polls at t+1000 and t+2000
    // return empty and the loop waits; at t+3000 the poll falls through and replays. The min keeps
    // the subtraction from wrapping if the clock reads earlier than pending_since.
    if (now - std::min(now, *r->pending_since) < r->config.pending_replay_ms) co_return Found();
  } else {
    r->pending_since.reset();
    // No status (not_found) and rebase_required fall through to send the intent; every other
    // result ends the resolution.
    if (status && status->result != v2::CommitResult::kRebaseRequired) {
      co_return std::unexpected(commit_failed(status->result));
    }
  }

  // A refused staging, e.g. files changed after preparation, is failed_precondition and so is not
  // retried by the loop.
  if (!r->staged) {
    Result<std::vector<UploadedFile>> staged =
        co_await stage_prepared_files(r->client, r->volume, r->prepared, r->config.upload);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    r->staged = std::move(*staged);
  }
  if (!r->intent) {
    // The set replaces the whole content of the volume.
    v2::PathRemoveDelta everything;
    // One recursive removal of the root together with the staged upserts makes the new version
    // hold exactly the set and nothing older.
    everything.path = "/";
    everything.recursive = true;
    std::vector<v2::PathRemoveDelta> removals{std::move(everything)};
    Result<v2::CommitIntent> intent =
        co_await build_path_intent(r->client, r->ref, *r->staged, std::move(removals), r->prepared.ref_name,
                                   static_cast<std::int32_t>(r->kind));
    if (!intent) co_return std::unexpected(std::move(intent.error()));
    // The built intent must carry the prepared id, or later status polls for that id would never
    // see this commit.
    if (intent->commit_id != id) {
      co_return std::unexpected(VolumeClientError::rpc(ConnectCode::kFailedPrecondition,
                                                       "prepared files produced a different commit identity"));
    }
    r->intent = std::move(*intent);
  }
  // The same cached intent is sent on every attempt, so replays are identical.
  Result<v2::CommitVersionResponse> sent = co_await commit_version(r->client, *r->intent);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!sent->status) co_return std::unexpected(VolumeClientError::decode("CommitVersion returned no status"));
  if (sent->status->commit_id != id) co_return std::unexpected(unexpected_identity());
  Result<Found> committed = committed_version(sent->status, id);
  if (!committed || *committed) co_return committed;
  switch (sent->status->result) {
    case v2::CommitResult::kPending:
      // A pending answer to the send starts the replay delay from now, so the next send waits at
      // least pending_replay_ms.
      r->pending_since = r->client.context().clock.now_ms();
      co_return Found();
    case v2::CommitResult::kRebaseRequired:
      // Returning empty makes the loop sleep once and poll; a poll that still sees rebase_required
      // sends again without waiting for the replay delay.
      co_return Found();
    default:
      co_return std::unexpected(commit_failed(sent->status->result));
  }
}

}  // namespace

runtime::Task<Result<v2::VersionInfo>> resolve_prepared_files(VolumeClient client, std::string volume,
                                                             v2::VolumeKind volume_kind, PreparedFiles prepared,
                                                             ResolveConfig config) {
  // Only the unspecified kind is refused, before any request is made.
  if (volume_kind == v2::VolumeKind::kUnspecified) {
    co_return std::unexpected(VolumeClientError::rpc(ConnectCode::kInvalidArgument,
                                                     "prepared file resolution requires a source-code volume"));
  }
  const Clock clock = client.context().clock;
  const std::uint64_t started = clock.now_ms();
  // Saturates instead of wrapping: a timeout larger than the time left before the maximum gives a
  // deadline at the maximum.
  const std::uint64_t deadline = config.timeout_ms > std::numeric_limits<std::uint64_t>::max() - started
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : started + config.timeout_ms;
  auto r = std::make_shared<Resolution>(std::move(client), std::move(volume), volume_kind, std::move(prepared),
                                        std::move(config));
  r->ref = r->client.volume_ref(r->volume);
  for (;;) {
    // Checked before every poll, so a zero timeout fails before any request is sent.
    if (clock.now_ms() >= deadline) {
      co_return std::unexpected(VolumeClientError::rpc(
          ConnectCode::kDeadlineExceeded, "timed out resolving prepared files for volume " + quoted_text(r->volume)));
    }
    Result<std::optional<v2::VersionInfo>> polled = co_await poll_once(r);
    if (polled && *polled) co_return std::move(**polled);
    // A transient failure falls through to the same wait as an empty poll.
    if (!polled && !transient(polled.error())) co_return std::unexpected(std::move(polled.error()));
    const std::uint64_t now = clock.now_ms();
    if (now < deadline) {
      // The poll interval cut to the time left, at least 1 ms: with a deadline of 2500, now at
      // 2000 and a 1000 ms interval, the wait is 500 and the next check hits the deadline exactly.
      const std::uint64_t wait = std::max<std::uint64_t>(1, std::min(deadline - now, r->config.poll_interval_ms));
      co_await clock.sleep_ms(wait);
    }
  }
}

}  // namespace orvik::volume
