// The resolution loop on a virtual clock against scripted service answers:
// an existing commit is found without uploading, a fresh one creates the
// volume and commits once, a pending commit is sent again only after the
// replay delay, transient failures are polled through and the others end
// the call.
#include "volume/prepare/resolve_prepared_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "volume/testing/fake_service.h"
#include "volume/testing/virtual_clock.h"
#include "wire/message.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;
using http::testing::answer;
using http::testing::FakeTransport;

using testing::kBase;
using testing::rpc_url;

// A committed status carries version 77 with the same commit id; any other result carries no
// version.
v2::CommitStatus status(const std::string& id, v2::CommitResult result) {
  v2::CommitStatus out;
  out.commit_id = id;
  out.result = result;
  if (result == v2::CommitResult::kCommitted) {
    v2::VersionInfo version;
    version.version_id = 77;
    version.commit_id = id;
    out.version = version;
  }
  return out;
}

// Encodes a status poll's answer as a 200 response body.
http::HttpResult status_answer(const std::string& id, v2::CommitResult result) {
  v2::GetCommitStatusResponse response;
  response.status = status(id, result);
  return answer(200, wire::encode(response));
}

// Same for a CommitVersion answer, whose status the resolution reads after sending an intent.
http::HttpResult commit_answer(const std::string& id, v2::CommitResult result) {
  v2::CommitVersionResponse response;
  response.status = status(id, result);
  return answer(200, wire::encode(response));
}

// A JSON error body with the chosen HTTP status and code; its message "scripted" appears in the
// error text, e.g. "permission_denied: scripted".
http::HttpResult connect_error(std::uint16_t http_status, const std::string& code) {
  return answer(http_status, R"({"code":")" + code + R"(","message":"scripted"})",
                {{"content-type", "application/json"}});
}

class ResolveTest : public ::testing::Test {
 protected:
  // Prepares a single empty in-memory file; id_ is its commit identity, which every scripted
  // status must echo or the resolution fails.
  void SetUp() override {
    UploadFile empty;
    empty.path = "empty";  // stages without a request
    empty.content = UploadContent::bytes(http::SharedBytes());
    auto prepared = rt_.run(prepare_files({empty}, std::nullopt));
    ASSERT_TRUE(prepared.has_value());
    prepared_ = *prepared;
    id_ = prepared_.commit_id;
  }
  // Builds a fresh client on the current fake_ and the shared virtual clock, so a test that
  // replaces fake_ gets the new script on its next call.
  Result<v2::VersionInfo> resolve(ResolveConfig config = fast(), v2::VolumeKind kind = v2::VolumeKind::kSourceCode) {
    BearerSession session("t");
    session.set_commit_author("alice");
    VolumeClient client(kBase, std::move(session), http::HttpClient(fake_), clock_.clock());
    return rt_.run(resolve_prepared_files(client, "vol", kind, prepared_, config));
  }
  // A 60 s limit, 1 s polls and a 2.5 s replay delay: a pending commit is sent again on the third
  // 1 s poll after its send.
  static ResolveConfig fast() {
    ResolveConfig config;
    config.timeout_ms = 60'000;
    config.poll_interval_ms = 1'000;
    config.pending_replay_ms = 2'500;
    return config;
  }
  // Decodes each CommitVersion request the fake recorded, in order, so tests can count the intents
  // and compare them.
  std::vector<v2::CommitIntent> intents() {
    std::vector<v2::CommitIntent> out;
    for (const auto& seen : fake_->requests()) {
      if (seen.url != rpc_url("CommitVersion")) continue;
      auto request = wire::decode<v2::CommitVersionRequest>(seen.body);
      EXPECT_TRUE(request.has_value() && request->intent.has_value());
      if (request && request->intent) out.push_back(*request->intent);
    }
    return out;
  }

  http::testing::TestRuntime rt_;
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  // Its sleeps are recorded rather than waited, and its time carries over between resolve calls in
  // one test.
  testing::VirtualClock clock_;
  PreparedFiles prepared_;
  std::string id_;
};

TEST_F(ResolveTest, AnExistingCommitIsFoundWithoutUploading) {
  fake_->script(rpc_url("GetCommitStatus"), {status_answer(id_, v2::CommitResult::kCommitted)});
  Result<v2::VersionInfo> version = resolve();
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_EQ(version->version_id, 77u);
  // The single request is the status poll: no volume creation, upload or commit.
  ASSERT_EQ(fake_->requests().size(), 1u);
}

TEST_F(ResolveTest, AFreshSetCreatesTheVolumeAndCommitsItAsTheWholeContent) {
  fake_->script(rpc_url("GetCommitStatus"), {connect_error(404, "not_found")});
  // An already_exists answer to volume creation does not stop the resolution.
  fake_->script(rpc_url("CreateVolume"), {connect_error(409, "already_exists")});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(id_, v2::CommitResult::kCommitted)});
  Result<v2::VersionInfo> version = resolve();
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_EQ(version->commit_id, id_);
  const auto sent = intents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].commit_id, id_);
  // The intent's ref comes from the prepared set, which was prepared with no ref name.
  EXPECT_EQ(sent[0].ref, "main");
  EXPECT_FALSE(sent[0].base_version_id.has_value());
  const auto& deltas = std::get<v2::CommitIntent::kPathDeltas>(sent[0].deltas);
  ASSERT_EQ(deltas.removes.size(), 1u);
  EXPECT_EQ(deltas.removes[0].path, "/");
  EXPECT_TRUE(deltas.removes[0].recursive);
  ASSERT_EQ(deltas.upserts.size(), 1u);
  EXPECT_EQ(deltas.upserts[0].path, "empty");
  // One poll creates, stages and commits, so the loop never sleeps.
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(ResolveTest, APendingCommitIsSentAgainOnlyAfterTheReplayDelay) {
  // Five statuses, one per poll: not_found leads to the first send, three pending answers run the
  // replay delay, and rebase_required leads to the last send.
  fake_->script(rpc_url("GetCommitStatus"),
                {connect_error(404, "not_found"), status_answer(id_, v2::CommitResult::kPending),
                 status_answer(id_, v2::CommitResult::kPending), status_answer(id_, v2::CommitResult::kPending),
                 status_answer(id_, v2::CommitResult::kRebaseRequired)});
  fake_->script(rpc_url("CreateVolume"), {answer(200, wire::encode(v2::CreateVolumeResponse{}))});
  // The three sends answer pending, rebase_required and committed in turn.
  fake_->script(rpc_url("CommitVersion"), {commit_answer(id_, v2::CommitResult::kPending),
                                           commit_answer(id_, v2::CommitResult::kRebaseRequired),
                                           commit_answer(id_, v2::CommitResult::kCommitted)});
  Result<v2::VersionInfo> version = resolve();
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  // Pending at 1000 and 2000 ms after the first send: wait; at 3000 ms:
  // replay; rebase required: poll again and send again at once.
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::uint64_t>{1000, 1000, 1000, 1000}));
  const auto sent = intents();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], sent[0]);  // the same intent, built once
  EXPECT_EQ(sent[2], sent[0]);
  // Created once: every later poll sees a status, which marks the volume as seen.
  EXPECT_EQ(fake_->count(rpc_url("CreateVolume")), 1u);
}

TEST_F(ResolveTest, TransientFailuresArePolledThroughUntilTheDeadline) {
  // Each poll's call already retries an unavailable answer twice.
  fake_->script(rpc_url("GetCommitStatus"),
                {connect_error(503, "unavailable"), connect_error(503, "unavailable"),
                 connect_error(503, "unavailable"), status_answer(id_, v2::CommitResult::kCommitted)});
  ASSERT_TRUE(resolve().has_value());

  fake_ = FakeTransport::create();
  // Forty answers, more than a 2.5 s run can use.
  for (int i = 0; i < 40; ++i) fake_->script(rpc_url("GetCommitStatus"), {connect_error(504, "deadline_exceeded")});
  ResolveConfig short_deadline = fast();
  short_deadline.timeout_ms = 2'500;
  // Elapsed time is measured from here, since the clock keeps the time spent by the first
  // resolution.
  const std::uint64_t started = clock_.now();
  Result<v2::VersionInfo> timed_out = resolve(short_deadline);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().to_string(), "deadline_exceeded: timed out resolving prepared files for volume \"vol\"");
  EXPECT_EQ(clock_.now() - started, 2'500u);  // the last wait stops at the deadline
}

TEST_F(ResolveTest, FailuresThatEndTheResolution) {
  ResolveConfig no_time = fast();
  // A zero timeout puts the deadline at the start, so the loop fails before any request.
  no_time.timeout_ms = 0;
  struct Case {
    const char* name;
    std::vector<http::HttpResult> statuses;
    std::vector<http::HttpResult> commits;
    ResolveConfig config;
    v2::VolumeKind kind;
    std::string want;
  };
  // A response without a status field.
  v2::GetCommitStatusResponse no_status;
  const std::vector<Case> cases = {
      {"no source-code kind", {}, {}, fast(), v2::VolumeKind::kUnspecified,
       "invalid_argument: prepared file resolution requires a source-code volume"},
      {"no time at all", {}, {}, no_time, v2::VolumeKind::kSourceCode,
       "deadline_exceeded: timed out resolving prepared files for volume \"vol\""},
      {"aborted", {status_answer(id_, v2::CommitResult::kAborted)}, {}, fast(), v2::VolumeKind::kSourceCode,
       "failed_precondition: file set commit failed: Aborted"},
      {"another identity", {status_answer("other", v2::CommitResult::kCommitted)}, {}, fast(),
       v2::VolumeKind::kSourceCode, "decoding error: commit status has an unexpected commit identity"},
      {"no status", {answer(200, wire::encode(no_status))}, {}, fast(), v2::VolumeKind::kSourceCode,
       "decoding error: GetCommitStatus returned no status"},
      {"commit aborted", {status_answer(id_, v2::CommitResult::kRebaseRequired)},
       {commit_answer(id_, v2::CommitResult::kAborted)}, fast(), v2::VolumeKind::kSourceCode,
       "failed_precondition: file set commit failed: Aborted"},
      {"permission", {connect_error(403, "permission_denied")}, {}, fast(), v2::VolumeKind::kSourceCode,
       "permission_denied: scripted"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh transport, so no scripted answer leaks into the next case.
    fake_ = FakeTransport::create();
    if (!c.statuses.empty()) fake_->script(rpc_url("GetCommitStatus"), c.statuses);
    if (!c.commits.empty()) fake_->script(rpc_url("CommitVersion"), c.commits);
    Result<v2::VersionInfo> got = resolve(c.config, c.kind);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    // Cases without scripted statuses fail before the loop sends anything.
    if (c.statuses.empty()) {
      EXPECT_TRUE(fake_->requests().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvik::volume
