// Object sink and commit engine against the local volume platform: the
// volume service and the nginx object store it signs links for.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "volume/client.h"
#include "volume/commit/commit_path_deltas.h"
#include "volume/commit/path_deltas.h"
#include "volume/commit/test_files.h"
#include "volume/content/content_hash.h"
#include "volume/testing/volume_platform_test.h"
#include "volume/upload/object_sink.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

using LocalPlatformTest = testing::VolumePlatformTest;

// The object key is derived from the content hash, so putting the same bytes again targets the
// same key. The second put_objects relies on this to find its objects already stored.
PlannedObject chunk_of(const std::string& bytes) {
  PlannedObject object;
  object.hash = blake3_hex(bytes);
  object.object_key = object_key_for(object.hash);
  object.data = http::SharedBytes(bytes);
  return object;
}

// Uses the local platform's helper to force an expired link and a racing writer. It checks that
// objects land once, that a commit survives one rebase, that a commit naming an unstored object is
// refused without changes, and that a removal commits.
TEST_F(LocalPlatformTest, ObjectsLandOnceAndCommitsApplyAfterRebases) {
  const VolumeClient client(base_url_, BearerSession(token_));
  auto created = run(client.create_volume("v", std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  // The sink is bound to the volume's ref and uses the default upload config and throttle.
  SignedUrlSink sink{client, client.volume_ref("v"), UploadConfig{}, Throttle()};

  // The first link handed out has expired: that object refreshes its URL.
  ASSERT_EQ(helper_.command("expire 1"), "ok");
  const std::vector<PlannedObject> objects{chunk_of("hello"), chunk_of("world!")};
  auto first = run(put_objects(sink, objects));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  // The flag is false on the first put. The same objects put again come back true, because the
  // store already holds them.
  EXPECT_EQ(*first, (std::vector<LandedObject>{{objects[0].object_key, false}, {objects[1].object_key, false}}));
  auto again = run(put_objects(sink, objects));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, (std::vector<LandedObject>{{objects[0].object_key, true}, {objects[1].object_key, true}}));

  // Another writer lands first: the commit rebases once and lands.
  ASSERT_EQ(helper_.command("race 1"), "ok");
  const std::vector<UploadedFile> files{testing::chunked_file("a.txt", "hello", 0644),
                                        testing::chunked_file("b/c.txt", "world!")};
  // Uses no removals, no commit id and the default ref, with up to 3 attempts. Without a commit
  // id, each attempt re-reads the tip, so the attempt that follows the forced race can land.
  auto status = run(commit_path_deltas(client, client.volume_ref("v"), files, {}, std::nullopt, std::nullopt, 3));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->result, v2::CommitResult::kCommitted);
  ASSERT_TRUE(status->version.has_value());
  // The landed version carries the same commit id as the status.
  EXPECT_EQ(status->version->commit_id, status->commit_id);
  EXPECT_EQ(listed(client), (std::set<std::string>{"a.txt", "b/c.txt"}));

  v2::GetCommitStatusRequest query;
  query.volume = client.volume_ref("v");
  query.commit_id = status->commit_id;
  auto queried = run(get_commit_status(client, query));
  ASSERT_TRUE(queried.has_value()) << queried.error().to_string();
  ASSERT_TRUE(queried->status.has_value());
  EXPECT_EQ(queried->status->result, v2::CommitResult::kCommitted);

  // An object the store never received is refused, and nothing changes.
  const std::vector<UploadedFile> missing{testing::chunked_file("never.txt", "not uploaded")};
  auto refused = run(commit_path_deltas(client, client.volume_ref("v"), missing, {}, std::nullopt, std::nullopt, 3));
  EXPECT_FALSE(refused.has_value());
  // The listing is unchanged, so the refused commit left no partial state.
  EXPECT_EQ(listed(client), (std::set<std::string>{"a.txt", "b/c.txt"}));

  v2::PathRemoveDelta remove_a;
  remove_a.path = "a.txt";
  auto removed = run(remove_files(client, "v", {remove_a}, 3, std::nullopt));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  // remove_files runs the same commit loop with no upserts, and the result must still be
  // kCommitted.
  EXPECT_EQ(removed->result, v2::CommitResult::kCommitted);
  EXPECT_EQ(listed(client), std::set<std::string>{"b/c.txt"});
}

// Exactly kInlineIntentLimit files reach the threshold, which is inclusive, so the changes travel
// as an uploaded intent object named by the commit id "bulk-1".
TEST_F(LocalPlatformTest, ALargeChangeSetLandsAsAnUploadedIntent) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  std::vector<UploadedFile> files;
  std::set<std::string> want;
  for (std::size_t i = 0; i < kInlineIntentLimit; ++i) {
    files.push_back(testing::empty_file("e/" + std::to_string(i)));
    want.insert(files.back().path);
  }
  auto status = run(commit_path_deltas(client, client.volume_ref("v"), files, {}, "bulk-1", std::nullopt, 3));
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_EQ(status->result, v2::CommitResult::kCommitted);
  EXPECT_EQ(status->commit_id, "bulk-1");
  // The same identity again: the intent object is already stored and the
  // service answers with the first landing.
  auto repeated = run(commit_path_deltas(client, client.volume_ref("v"), files, {}, "bulk-1", std::nullopt, 3));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().to_string();
  EXPECT_EQ(repeated->version, status->version);

  std::set<std::string> seen;
  std::string cursor;
  // Pages through the listing until the returned cursor is empty, so every file is seen however
  // many pages there are.
  do {
    auto page = run(client.list_files("v", "e", true, 5000, cursor, std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    for (const auto& f : page->files) seen.insert(f.path);
    cursor = page->next_cursor;
  } while (!cursor.empty());
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace orvik::volume
