/*
 * Drives the commit entry points of the volume client against a scripted fake transport and checks
 * the requests they send as well as the results they return. The CommitTest fixture builds each
 * VolumeClient over the current fake_ and a virtual clock, and runs each task to completion on the
 * test runtime. The decoded and sent_intents helpers read back request bodies for one URL, in the
 * order they were sent, so each test can assert on every attempt. Because some tests replace fake_
 * midway, a client must be built after the transport it is meant to use has been installed.
 */
#include "volume/commit/commit_path_deltas.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "logging/capture_sink.h"
#include "volume/commit/file_tree_commit_id.h"
#include "volume/commit/path_deltas.h"
#include "volume/commit/path_intent_frames.h"
#include "volume/commit/test_files.h"
#include "volume/content/content_hash.h"
#include "volume/testing/fake_service.h"
#include "volume/testing/virtual_clock.h"
#include "volume/transport/signed_request.h"
#include "wire/message.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;
using http::testing::answer;
using http::testing::FakeTransport;

using testing::kBase;
using testing::rpc_url;

// The who-am-i URL is counted to tell whether the author came from the session or from a lookup.
const std::string kWhoAmI = std::string(kBase) + "/v1/who-am-i";

// Scripts a GetVolume answer for volume "vol" with id "vid"; the version and sequence become the
// base of the next unpinned attempt, so tip_answer(7, 70) leads to base_version_id 7 and
// base_sequence_number 70.
http::HttpResult tip_answer(std::uint64_t version_id, std::uint64_t sequence) {
  v2::GetVolumeResponse response;
  v2::VolumeInfo volume;
  volume.name = "vol";
  volume.volume_id = "vid";
  response.volume = volume;
  v2::VersionInfo version;
  version.version_id = version_id;
  version.sequence_number = sequence;
  response.version = version;
  return answer(200, wire::encode(response));
}

// The tests show the meaning of each result number: 2 lands, 3 asks for a rebase, and 1, 4 and 7
// end the commit as Pending, Aborted and Unspecified.
http::HttpResult commit_answer(std::int32_t result, const std::string& commit_id = "c") {
  v2::CommitVersionResponse response;
  v2::CommitStatus status;
  status.commit_id = commit_id;
  status.result = static_cast<v2::CommitResult>(result);
  response.status = status;
  return answer(200, wire::encode(response));
}

// A single upload-URL item; when exists is true, the store already holds the object and no PUT to
// the URL follows.
http::HttpResult urls_answer(bool exists, const std::string& url) {
  v2::RequestUploadUrLsResponse response;
  v2::UploadUrlItem item;
  item.already_exists = exists;
  item.signed_upload_uri = url;
  response.urls.push_back(item);
  return answer(200, wire::encode(response));
}

// Keeps only the requests sent to url, in the order they were sent; a body that does not decode
// fails the test and is dropped from the result.
template <class T>
std::vector<T> decoded(const std::vector<FakeTransport::Seen>& seen, const std::string& url) {
  std::vector<T> out;
  for (const auto& r : seen) {
    if (r.url != url) continue;
    auto message = wire::decode<T>(r.body);
    EXPECT_TRUE(message.has_value()) << url;
    if (message) out.push_back(std::move(*message));
  }
  return out;
}

// Checks only the shape: 36 characters, hyphens at 8, 13, 18 and 23, and version digit 7 at index
// 14. It does not check the hex digits.
bool is_uuid_v7(const std::string& id) {
  return id.size() == 36 && id[8] == '-' && id[13] == '-' && id[14] == '7' && id[18] == '-' && id[23] == '-';
}

v2::PathRemoveDelta removal(std::string path, bool recursive) {
  v2::PathRemoveDelta out;
  out.path = std::move(path);
  out.recursive = recursive;
  return out;
}

// Each test gets a fresh transport, runtime and clock, so request counts and recorded sleeps start
// at zero.
class CommitTest : public ::testing::Test {
 protected:
  // With an author, the session supplies it and no who-am-i request is made; passing std::nullopt
  // forces resolve_commit_author to do the lookup.
  VolumeClient client(std::optional<std::string> author = "alice") {
    BearerSession session("t");
    if (author) session.set_commit_author(*author);
    return VolumeClient(kBase, std::move(session), http::HttpClient(fake_), clock_.clock());
  }
  static v2::VolumeRef volume() {
    v2::VolumeRef ref;
    ref.name = "vol";
    return ref;
  }
  Result<v2::CommitStatus> commit(const VolumeClient& c, std::vector<UploadedFile> upserts,
                                  std::vector<v2::PathRemoveDelta> removals, std::optional<std::string> commit_id,
                                  std::optional<std::string> ref_name, std::uint64_t max_retries) {
    return rt_.run(commit_path_deltas(c, volume(), std::move(upserts), std::move(removals), std::move(commit_id),
                                      std::move(ref_name), max_retries));
  }
  // One intent per CommitVersion attempt, in the order of the attempts; a request without an
  // intent fails the test.
  std::vector<v2::CommitIntent> sent_intents() {
    std::vector<v2::CommitIntent> out;
    for (auto& request : decoded<v2::CommitVersionRequest>(fake_->requests(), rpc_url("CommitVersion"))) {
      EXPECT_TRUE(request.intent.has_value());
      if (request.intent) out.push_back(std::move(*request.intent));
    }
    return out;
  }

  http::testing::TestRuntime rt_;
  // Per-URL queues of scripted answers, plus a record of every request that was seen.
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  // Sleeps are recorded rather than waited on, so the tests can assert on retry delays without the
  // delays taking real time.
  testing::VirtualClock clock_;
};

TEST_F(CommitTest, RebasedAttemptsUseAFreshTipAndAFreshIdentity) {
  // The first attempt is answered with a rebase and the second lands, so each script is consumed
  // exactly once.
  fake_->script(rpc_url("GetVolume"), {tip_answer(7, 70), tip_answer(8, 80)});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(3), commit_answer(2, "landed")});
  UploadedFile a = testing::chunked_file("dir/a.txt", "aaa", 0644);
  // Both files share the chunk of "aaa", so the intent is expected to list the object references
  // once instead of twice.
  UploadedFile b = testing::chunked_file("b.txt", "aaa");  // same chunk as a

  auto status = commit(client(), {a, b}, {removal("old", true)}, std::nullopt, std::nullopt, 3);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->commit_id, "landed");

  // The tip of the volume: no selector.
  const auto tips = decoded<v2::GetVolumeRequest>(fake_->requests(), rpc_url("GetVolume"));
  ASSERT_EQ(tips.size(), 2u);
  // With no ref name, the tip lookup sends no version selector.
  EXPECT_FALSE(tips[0].version.has_value());

  const auto intents = sent_intents();
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].base_version_id, 7u);
  EXPECT_EQ(intents[0].base_sequence_number, 70u);
  EXPECT_EQ(intents[1].base_version_id, 8u);
  EXPECT_EQ(intents[1].base_sequence_number, 80u);
  // Without a caller commit id, each attempt gets its own UUIDv7 together with the tip fetched for
  // that attempt.
  EXPECT_TRUE(is_uuid_v7(intents[0].commit_id)) << intents[0].commit_id;
  EXPECT_TRUE(is_uuid_v7(intents[1].commit_id)) << intents[1].commit_id;
  EXPECT_NE(intents[0].commit_id, intents[1].commit_id);
  const v2::CommitIntent& intent = intents[1];
  // The ref defaults to "main" when no ref name is given.
  EXPECT_EQ(intent.ref, "main");
  EXPECT_EQ(intent.author, "alice");
  ASSERT_TRUE(intent.volume.has_value());
  EXPECT_EQ(intent.volume->name, "vol");
  // The shared chunk makes the deduplicated references equal to the references of a alone.
  EXPECT_EQ(intent.uploaded_object_references, a.object_refs);  // listed once
  ASSERT_EQ(intent.deltas.index(), v2::CommitIntent::kPathDeltas);
  const auto& deltas = std::get<v2::CommitIntent::kPathDeltas>(intent.deltas);
  const UploadedFile both[] = {a, b};
  EXPECT_EQ(deltas.upserts, to_path_file_deltas(both));
  EXPECT_EQ(deltas.removes, std::vector<v2::PathRemoveDelta>{removal("old", true)});
  EXPECT_EQ(fake_->count(kWhoAmI), 0u);  // the configured author wins
  EXPECT_TRUE(clock_.sleeps().empty());   // rebases are retried at once
}

// A pinned commit id skips the tip lookup, so after three rebases with max 3 the commit ends as
// aborted and no GetVolume was ever sent.
TEST_F(CommitTest, ACallerIdentityIsSentUnchangedAndUnbased) {
  fake_->script(rpc_url("CommitVersion"), {commit_answer(3), commit_answer(3), commit_answer(3)});
  auto status = commit(client(), {testing::empty_file("e")}, {}, "my-id", "dev", 3);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is_rpc(ConnectCode::kAborted)) << status.error().to_string();
  EXPECT_EQ(status.error().message(), "commit rebased 3 times without landing");
  EXPECT_EQ(fake_->count(rpc_url("GetVolume")), 0u);
  const auto intents = sent_intents();
  ASSERT_EQ(intents.size(), 3u);
  for (const auto& intent : intents) {
    EXPECT_EQ(intent.commit_id, "my-id");
    EXPECT_EQ(intent.ref, "dev");
    EXPECT_FALSE(intent.base_version_id.has_value());
    EXPECT_FALSE(intent.base_sequence_number.has_value());
  }

  // With a ref name the tip lookup selects that ref.
  fake_->script(rpc_url("GetVolume"), {tip_answer(1, 1)});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(2)});
  ASSERT_TRUE(commit(client(), {}, {}, std::nullopt, "dev", 1).has_value());
  const auto tips = decoded<v2::GetVolumeRequest>(fake_->requests(), rpc_url("GetVolume"));
  ASSERT_EQ(tips.size(), 1u);
  ASSERT_TRUE(tips[0].version.has_value());
  EXPECT_EQ(std::get<v2::VersionSelector::kRefName>(tips[0].version->selector), "dev");
}

// Each case is answered once and must stop after exactly one CommitVersion, whether the attempt
// ends in a failure result or the retry budget is used up.
TEST_F(CommitTest, AnswersThatEndTheCommit) {
  struct Case {
    std::vector<http::HttpResult> answers;
    std::uint64_t max_retries;
    std::size_t commits;
    const char* want;
  };
  v2::CommitVersionResponse no_status;
  // With max_retries 0 the budget becomes max(1, 0) = 1, so one rebase answer already gives
  // "rebased 1 times". A response without a status is reported as a transport error.
  const Case kCases[] = {
      {{commit_answer(7)}, 3, 1, "failed_precondition: commit failed: Unspecified"},
      {{commit_answer(4)}, 3, 1, "failed_precondition: commit failed: Aborted"},
      {{commit_answer(1)}, 3, 1, "failed_precondition: commit failed: Pending"},
      {{commit_answer(3)}, 0, 1, "aborted: commit rebased 1 times without landing"},
      {{answer(200, wire::encode(no_status))}, 3, 1, "transport error: CommitVersion returned no status"},
  };
  for (const Case& c : kCases) {
    // The transport is replaced per case so its count covers only that case; client() is called
    // after the replacement so the commit uses it.
    fake_ = FakeTransport::create();
    fake_->script(rpc_url("CommitVersion"), c.answers);
    auto status = commit(client(), {}, {}, "id", std::nullopt, c.max_retries);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().to_string(), c.want);
    EXPECT_EQ(fake_->count(rpc_url("CommitVersion")), c.commits);
  }

  // A tip without version.
  fake_ = FakeTransport::create();
  v2::GetVolumeResponse no_version;
  fake_->script(rpc_url("GetVolume"), {answer(200, wire::encode(no_version))});
  // Without a commit id, a tip is needed first; a tip missing its version fails before any
  // CommitVersion.
  auto status = commit(client(), {}, {}, std::nullopt, std::nullopt, 3);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "transport error: GetVolume returned no version on the volume tip");
  EXPECT_EQ(fake_->count(rpc_url("CommitVersion")), 0u);
}

TEST_F(CommitTest, InlineContentIsRefusedBeforeAnyRequest) {
  UploadedFile inline_file;
  // The tab in the path appears escaped as \t in the expected message.
  inline_file.path = "x\ty";
  v2::InlineFileContent inline_bytes;
  inline_file.content = v2::ContentRef{inline_bytes};
  // Running with both 0 and kInlineIntentLimit removals covers the inline route and the
  // uploaded-intent route; both must refuse before sending a request.
  for (std::size_t removals : {std::size_t{0}, kInlineIntentLimit}) {
    std::vector<v2::PathRemoveDelta> removes(removals, removal("r", false));
    auto status = commit(client(), {testing::empty_file("ok"), inline_file}, removes, std::nullopt, std::nullopt, 3);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().to_string(),
              "invalid_argument: inline content is only valid for symlinks, not regular file \"x\\ty\"");
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(CommitTest, LargeChangeSetsTravelAsOneUploadedIntentObject) {
  std::vector<UploadedFile> upserts{testing::chunked_file("f", "data")};
  std::vector<v2::PathRemoveDelta> removals;
  // One upsert plus kInlineIntentLimit - 1 removals makes exactly kInlineIntentLimit deltas, the
  // smallest change set that travels as an uploaded object.
  for (std::size_t i = 0; i + 1 < kInlineIntentLimit; ++i) removals.push_back(removal("r" + std::to_string(i), false));

  fake_->script(rpc_url("GetVolume"), {tip_answer(1, 1), tip_answer(2, 2)});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(3), commit_answer(2)});
  fake_->script(rpc_url("RequestUploadURLs"), {urls_answer(false, "http://store/intent")});
  // The store answers the first PUT with 429 and the second with 201, so the upload succeeds on
  // its second try.
  fake_->script("http://store/intent", {answer(429), answer(201)});
  auto status = commit(client(), upserts, removals, std::nullopt, std::nullopt, 3);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();

  const auto intents = sent_intents();
  ASSERT_EQ(intents.size(), 2u);
  const std::string frames = encode_path_intent_frames(to_path_file_deltas(upserts), removals);
  for (const auto& intent : intents) {
    ASSERT_EQ(intent.deltas.index(), v2::CommitIntent::kDeltasObject);
    const auto& ref = std::get<v2::CommitIntent::kDeltasObject>(intent.deltas);
    // The object is keyed by the first attempt's generated id, and the rebased attempt reuses that
    // id because the object is uploaded only once.
    EXPECT_EQ(ref.object_key, intents[0].commit_id);  // one identity for every attempt
    // The hash and size describe the encoded frames of all upserts and removals, not the intent
    // message.
    EXPECT_EQ(ref.hash, blake3_hex(frames));
    EXPECT_EQ(ref.content_size, frames.size());
    EXPECT_EQ(ref.kind, v2::ObjectKind::kCommitIntent);
    EXPECT_EQ(intent.uploaded_object_references, upserts[0].object_refs);
  }
  EXPECT_TRUE(is_uuid_v7(intents[0].commit_id));
  EXPECT_EQ(intents[1].base_version_id, 2u);
  // Uploaded once; its 429 is an ordinary failed attempt, not a throttle.
  const auto url_requests = decoded<v2::RequestUploadUrLsRequest>(fake_->requests(), rpc_url("RequestUploadURLs"));
  ASSERT_EQ(url_requests.size(), 1u);
  ASSERT_EQ(url_requests[0].objects.size(), 1u);
  EXPECT_EQ(url_requests[0].objects[0], std::get<v2::CommitIntent::kDeltasObject>(intents[0].deltas));
  std::vector<std::string> bodies;
  for (const auto& r : fake_->requests()) {
    if (r.url == "http://store/intent") bodies.push_back(r.body);
  }
  // Two PUT bodies, both the full frames: the 429 try and the successful retry.
  EXPECT_EQ(bodies, (std::vector<std::string>{frames, frames}));
  // A single sleep, taken before the second PUT, with the ordinary jittered delay for try 1 on a
  // 250 ms base.
  EXPECT_EQ(clock_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, "http://store/intent", 1)});

  // One delta fewer is sent inline; an intent object the store holds is not
  // sent again; an empty caller identity cannot key the object.
  fake_ = FakeTransport::create();
  fake_->script(rpc_url("CommitVersion"), {commit_answer(2)});
  // Dropping one removal leaves kInlineIntentLimit - 1 deltas, so this commit is sent inline.
  removals.pop_back();
  ASSERT_TRUE(commit(client(), upserts, removals, "id", std::nullopt, 1).has_value());
  EXPECT_EQ(sent_intents().at(0).deltas.index(), v2::CommitIntent::kPathDeltas);
  removals.push_back(removal("again", true));
  // The store reports the object as already present, so no PUT to the URL is expected.
  fake_->script(rpc_url("RequestUploadURLs"), {urls_answer(true, "http://store/intent")});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(2)});
  ASSERT_TRUE(commit(client(), upserts, removals, "id", std::nullopt, 1).has_value());
  EXPECT_EQ(fake_->count("http://store/intent"), 0u);
  // The inline commit above took index 0 on this transport, so the uploaded one is at index 1 and
  // is keyed by the caller's "id".
  EXPECT_EQ(std::get<v2::CommitIntent::kDeltasObject>(sent_intents().at(1).deltas).object_key, "id");
  // An uploaded intent is keyed by the commit id, so an empty caller id is refused.
  auto empty_id = commit(client(), upserts, removals, "", std::nullopt, 1);
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error().to_string(), "invalid_argument: uploaded intents require a non-empty commit_id");
}

TEST_F(CommitTest, WholeVolumeReplacementsOfAKindUseTheFileTreeIdentity) {
  const std::vector<UploadedFile> files{testing::chunked_file("a", "x"), testing::empty_file("b")};
  struct Case {
    std::vector<v2::PathRemoveDelta> removals;
    std::int32_t kind;
    bool tree_id;
  };
  // Only a single recursive removal of the root ("/", "" and "//" all count) with a nonzero kind
  // takes the file-tree id. Kind 0, a non-recursive removal, or an extra removal falls back to a
  // UUIDv7.
  const Case kCases[] = {
      {{removal("/", true)}, 1, true},
      {{removal("", true)}, 2, true},
      {{removal("//", true)}, 1, true},
      {{removal("/", true)}, 0, false},
      {{removal("/", false)}, 1, false},
      {{removal("/", true), removal("x", false)}, 1, false},
  };
  for (const Case& c : kCases) {
    auto intent = rt_.run(build_path_intent(client(), volume(), files, c.removals, "dev", c.kind));
    ASSERT_TRUE(intent.has_value()) << intent.error().to_string();
    if (c.tree_id) {
      EXPECT_EQ(intent->commit_id, file_tree_commit_id("dev", files).value());
    } else {
      EXPECT_TRUE(is_uuid_v7(intent->commit_id)) << intent->commit_id;
    }
    // build_path_intent never sets a base version; bases are added only by the commit loop.
    EXPECT_FALSE(intent->base_version_id.has_value());
  }
  // A file and a path beneath it cannot both exist in a whole-volume replacement, so the file-tree
  // id step refuses the pair.
  const std::vector<UploadedFile> nested{testing::empty_file("a"), testing::empty_file("a/b")};
  auto refused = rt_.run(build_path_intent(client(), volume(), nested, {removal("/", true)}, std::nullopt, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "invalid_argument: file path \"a/b\" contains another file");
}

TEST_F(CommitTest, TheAuthorIsLookedUpOnceAndRemembered) {
  // A who-am-i answer names the agent.
  fake_->script(kWhoAmI, {answer(200, R"({"user":"bob","environment_id":"env-1"})")});
  const VolumeClient looked_up = client(std::nullopt);
  EXPECT_EQ(rt_.run(resolve_commit_author(looked_up)), "orvik:env-1:agent:bob");
  // The cloned client shares the cached outcome, so the who-am-i count stays at 1.
  EXPECT_EQ(rt_.run(resolve_commit_author(looked_up.clone_with_transport(http::HttpClient(fake_)))),
            "orvik:env-1:agent:bob");
  EXPECT_EQ(fake_->count(kWhoAmI), 1u);

  // A failed lookup leaves the client without an author for good.
  struct Case {
    http::HttpResult answer;
  };
  // Covered cases: a 404, a body without environment_id, an empty user, and a connect failure.
  // Each one ends the lookup with no author.
  const Case kCases[] = {{answer(404)}, {answer(200, R"({"user":"bob"})")}, {answer(200, R"({"user":"","environment_id":"e"})")},
                         {http::testing::failure(http::HttpErrorKind::kConnect, "refused")}};
  for (const Case& c : kCases) {
    fake_ = FakeTransport::create();
    // A good answer is scripted second; the count of 1 proves the failed outcome was cached and
    // the lookup was not retried.
    fake_->script(kWhoAmI, {c.answer, answer(200, R"({"user":"bob","environment_id":"env-1"})")});
    const VolumeClient none = client(std::nullopt);
    EXPECT_EQ(rt_.run(resolve_commit_author(none)), std::nullopt);
    EXPECT_EQ(rt_.run(resolve_commit_author(none)), std::nullopt);
    EXPECT_EQ(fake_->count(kWhoAmI), 1u);
  }

  // The intent carries the empty text then.
  fake_ = FakeTransport::create();
  fake_->script(kWhoAmI, {answer(404)});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(2)});
  ASSERT_TRUE(commit(client(std::nullopt), {}, {}, "id", std::nullopt, 1).has_value());
  // With no author resolved, the intent's author field is the empty text.
  EXPECT_EQ(sent_intents().at(0).author, "");
}

TEST_F(CommitTest, RemoveFilesAndCommitStatus) {
  fake_->script(rpc_url("GetVolume"), {tip_answer(3, 3), tip_answer(4, 4)});
  fake_->script(rpc_url("CommitVersion"), {commit_answer(2, "gone"), commit_answer(2, "nothing")});
  const VolumeClient c = client();
  // With a cached id, intents name the volume by id as well as by name.
  c.cache_volume_id("vol", "vid");
  auto removed = rt_.run(remove_files(c, "vol", {removal("a", false), removal("d", true)}, 3, std::nullopt));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_EQ(removed->commit_id, "gone");
  // An empty list still commits one empty change set.
  auto empty = rt_.run(remove_files(c, "vol", {}, 3, std::nullopt));
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  const auto intents = sent_intents();
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].volume->volume_id, "vid");
  const auto& first = std::get<v2::CommitIntent::kPathDeltas>(intents[0].deltas);
  EXPECT_TRUE(first.upserts.empty());
  EXPECT_EQ(first.removes, (std::vector<v2::PathRemoveDelta>{removal("a", false), removal("d", true)}));
  // An empty removal list still sends one intent, whose change set equals a default PathDeltaList.
  EXPECT_EQ(std::get<v2::CommitIntent::kPathDeltas>(intents[1].deltas), v2::PathDeltaList{});

  // A stale cached id is retried by name.
  v2::GetCommitStatusResponse found;
  v2::CommitStatus status;
  status.commit_id = "gone";
  status.result = v2::CommitResult::kCommitted;
  found.status = status;
  fake_->script(rpc_url("GetCommitStatus"),
                {answer(404, R"({"code":"not_found","message":"volume id"})"), answer(200, wire::encode(found))});
  v2::GetCommitStatusRequest request;
  request.volume = c.volume_ref("vol");
  request.commit_id = "gone";
  auto got = rt_.run(get_commit_status(c, request));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->status, status);
  const auto asked = decoded<v2::GetCommitStatusRequest>(fake_->requests(), rpc_url("GetCommitStatus"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].volume->volume_id, "vid");
  EXPECT_EQ(asked[1].volume->volume_id, "");
  EXPECT_EQ(asked[1].commit_id, "gone");
}

TEST_F(CommitTest, LogRecordsNameTheVolumeTheAttemptAndTheOutcome) {
  // The sink is installed before the level is raised; take() then drains anything recorded
  // earlier, so only the records of these calls are compared.
  logging::CaptureSink* sink = logging::CaptureSink::install();
  ASSERT_NE(sink, nullptr);
  logging::set_max_level(logging::LevelFilter::Debug);
  sink->take();
  fake_->script(rpc_url("GetVolume"), {tip_answer(1, 1), tip_answer(2, 2), tip_answer(3, 3)});
  // remove_files needs a rebase and then lands; the following commit fails outright with Aborted
  // on its first attempt.
  fake_->script(rpc_url("CommitVersion"), {commit_answer(3, "c1"), commit_answer(2, "c2"), commit_answer(4, "c3")});
  const VolumeClient c = client();
  ASSERT_TRUE(rt_.run(remove_files(c, "vol", {removal("a", false)}, 3, std::nullopt)).has_value());
  ASSERT_FALSE(commit(c, {testing::empty_file("f")}, {}, std::nullopt, std::nullopt, 3).has_value());
  // The level is lowered again right after the calls, so no later records reach the sink before it
  // is read.
  logging::set_max_level(logging::LevelFilter::Off);

  std::vector<std::string> lines;
  for (const auto& r : sink->take()) {
    if (r.target != "orvik_volume_client::client") continue;
    const char* level = r.level == logging::Level::Debug  ? "D "
                        : r.level == logging::Level::Info ? "I "
                        : r.level == logging::Level::Warn ? "W "
                                                          : "? ";
    // Records of the RPC layer itself are skipped, leaving only the commit and remove records.
    if (r.message.starts_with("rpc ")) continue;  // the call path's own records
    lines.push_back(level + r.message);
  }
  // The level order is part of the expectation: starts and completions at Info, attempts at Debug,
  // rebases and failures at Warn.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "I remove files start volume=vol paths=1",
                       "D commit attempt volume=vol attempt=1 upserts=0 removes=1 uploaded_intent=false",
                       "W commit rebase required volume=vol commit_id=c1 attempt=1",
                       "D commit attempt volume=vol attempt=2 upserts=0 removes=1 uploaded_intent=false",
                       "I commit complete volume=vol commit_id=c2 attempt=2",
                       "I remove files complete volume=vol result=committed commit_id=c2",
                       "D commit attempt volume=vol attempt=1 upserts=1 removes=0 uploaded_intent=false",
                       "W commit failed volume=vol result=Aborted commit_id=c3",
                   }));
}

}  // namespace
}  // namespace orvik::volume
