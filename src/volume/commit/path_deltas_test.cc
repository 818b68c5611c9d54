/*
 * Checks how an upload becomes an upsert delta, that inline content is refused naming the first
 * offending file, how object refs are merged, and which removal lists replace the whole volume.
 */
#include "volume/commit/path_deltas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/commit/test_files.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;
using testing::chunked_file;
using testing::empty_file;

// The hash defaults to "h", so refs built with the same key compare equal unless a hash is given.
v2::UploadedObjectReference ref(std::string key, std::string hash = "h") {
  v2::UploadedObjectReference out;
  out.object_key = std::move(key);
  out.hash = std::move(hash);
  return out;
}

TEST(PathDeltas, UpsertCarriesPathNodeAndModeOne) {
  const UploadedFile file = chunked_file("dir/a.txt", "abc", 0644);
  const v2::PathFileDelta delta = to_path_file_delta(file);
  EXPECT_EQ(delta.path, "dir/a.txt");
  EXPECT_EQ(delta.mode, 1);
  ASSERT_TRUE(delta.node.has_value());
  EXPECT_EQ(delta.node->metadata, file.metadata);
  ASSERT_EQ(delta.node->node.index(), v2::FileNode::kRegular);
  EXPECT_EQ(std::get<v2::FileNode::kRegular>(delta.node->node).content, file.content);

  // Absent metadata and content stay absent.
  UploadedFile bare;
  bare.path = "b";
  const v2::PathFileDelta bare_delta = to_path_file_delta(bare);
  EXPECT_FALSE(bare_delta.node->metadata.has_value());
  EXPECT_FALSE(std::get<v2::FileNode::kRegular>(bare_delta.node->node).content.has_value());
}

TEST(PathDeltas, InlineContentIsRefusedNamingTheFirstFile) {
  // files[2] and files[3] both become inline; the error names files[2], the first in input order,
  // with its tab escaped.
  std::vector<UploadedFile> files = {empty_file("ok"), chunked_file("also ok", "x"), empty_file("first\tinline"),
                                     empty_file("second")};
  files[2].content = v2::ContentRef{v2::InlineFileContent{"abc", "", 3}};
  files[3].content = files[2].content;
  auto checked = check_no_inline_content(files);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().is_rpc(ConnectCode::kInvalidArgument));
  EXPECT_EQ(checked.error().message(), "inline content is only valid for symlinks, not regular file \"first\\tinline\"");
  // Keeps only the two files without inline content, which must pass.
  files.resize(2);
  EXPECT_TRUE(check_no_inline_content(files).has_value());
}

TEST(PathDeltas, DedupeObjectRefsSortsStablyAndKeepsTheFirst) {
  UploadedFile a;
  a.object_refs = {ref("cc/3", "first"), ref("aa/1")};
  UploadedFile b;
  // Combined order: cc/3 first, aa/1, bb/2, cc/3 second, aa/1 later. The stable sort and unique
  // leave aa/1 "h", bb/2 and cc/3 "first".
  b.object_refs = {ref("bb/2"), ref("cc/3", "second"), ref("aa/1", "later")};
  UploadedFile none;
  const std::vector<UploadedFile> files = {a, none, b};
  const auto refs = dedupe_object_refs(files);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], ref("aa/1"));
  EXPECT_EQ(refs[1], ref("bb/2"));
  EXPECT_EQ(refs[2], ref("cc/3", "first"));
  EXPECT_TRUE(dedupe_object_refs({}).empty());
}

TEST(PathDeltas, WholeVolumeReplacement) {
  auto removal = [](std::string path, bool recursive) {
    v2::PathRemoveDelta out;
    out.path = std::move(path);
    out.recursive = recursive;
    return out;
  };
  struct Case {
    std::vector<v2::PathRemoveDelta> removals;
    bool expected;
  };
  // Only one recursive removal of a root spelling qualifies: a non-recursive root, another path,
  // two identical root removals and an empty list all fail.
  const Case kCases[] = {
      {{removal("/", true)}, true},
      {{removal("", true)}, true},
      {{removal("//", true)}, true},
      {{removal("/", false)}, false},
      {{removal("a", true)}, false},
      {{removal("/", true), removal("/", true)}, false},
      {{}, false},
  };
  for (const auto& c : kCases) {
    // On failure, prints the removal count and the first path to tell the cases apart.
    EXPECT_EQ(replaces_whole_volume(c.removals), c.expected)
        << c.removals.size() << (c.removals.empty() ? "" : " " + c.removals[0].path);
  }
}

}  // namespace
}  // namespace orvik::volume
