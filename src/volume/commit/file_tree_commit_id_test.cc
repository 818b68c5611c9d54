/*
 * Pins file_tree_commit_id to fixed identities, shows that input order does not matter, and shows
 * that only path, digest, size and mode count. It also lists each refusal with its exact message
 * and checks that the two forms of an empty file agree.
 */
#include "volume/commit/file_tree_commit_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "volume/commit/test_files.h"

namespace orvik::volume {
namespace {

using testing::chunked_file;
using testing::empty_file;
using testing::v2::ContentRef;

// Expected identities computed independently with the blake3 package:
// BLAKE3(domain || u64be(len ref) || ref || per file in path order:
// u64be(len path) || path || digest || u64be(size) || (01 u32be(mode) | 00)).
constexpr const char* kOneFile = "f1cd94c0b5d3db84a6cea6369cb277d9ba6666ce18a6ba77a87f22bb31f7da88";
constexpr const char* kThreeFiles = "1a129c81798d64ee57278f158463b79250b963367b1604970441294c6df7fc80";
// Uses the same single file as kOneFile, so the only difference is the ref.
constexpr const char* kOneFileOnDev = "69444593af313b41e036fec99e12b17ee0ed9f26d9bef18b79243f873a4276a5";

TEST(FileTreeCommitId, KnownIdentities) {
  const std::vector<UploadedFile> one = {chunked_file("a.txt", "abc", 0644)};
  // A change of ref alone changes the identity.
  EXPECT_EQ(file_tree_commit_id("main", one).value(), kOneFile);
  EXPECT_EQ(file_tree_commit_id("dev", one).value(), kOneFileOnDev);

  // Sorts as "a.txt", "b/c.txt", "b/d", with a mix of present and absent modes.
  std::vector<UploadedFile> three = {chunked_file("b/c.txt", "abc"), empty_file("a.txt", 0755),
                                     chunked_file("b/d", "abc", 0600)};
  EXPECT_EQ(file_tree_commit_id("main", three).value(), kThreeFiles);
  // Any input order gives the same identity.
  std::ranges::reverse(three);
  EXPECT_EQ(file_tree_commit_id("main", three).value(), kThreeFiles);
  // After the reverse, this swap gives a third input order.
  std::swap(three[0], three[1]);
  EXPECT_EQ(file_tree_commit_id("main", three).value(), kThreeFiles);
}

TEST(FileTreeCommitId, OnlyPathDigestSizeAndModeCount) {
  const std::string base = file_tree_commit_id("main", std::vector{chunked_file("a.txt", "abc", 0644)}).value();
  // Changes only fields the identity ignores: timestamps, owner ids, object refs and chunk object
  // keys.
  UploadedFile moved = chunked_file("a.txt", "abc", 0644);
  moved.metadata->updated_at = protos::Timestamp{1700000000, 5};
  moved.metadata->uid = 1000;
  moved.metadata->gid = 1000;
  moved.object_refs.clear();
  std::get<ContentRef::kChunked>(moved.content->content).chunks.at(0).object_key = "elsewhere";
  EXPECT_EQ(file_tree_commit_id("main", std::vector{moved}).value(), base);
  // Upper-case digests decode to the same bytes.
  UploadedFile upper = chunked_file("a.txt", "abc", 0644);
  auto& hash = std::get<ContentRef::kChunked>(upper.content->content).hash;
  // The hex digest decodes to bytes before it is hashed, so letter case does not matter.
  std::ranges::transform(hash, hash.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(file_tree_commit_id("main", std::vector{upper}).value(), base);
  // A missing mode differs from any mode.
  EXPECT_NE(file_tree_commit_id("main", std::vector{chunked_file("a.txt", "abc")}).value(), base);
  EXPECT_NE(file_tree_commit_id("main", std::vector{chunked_file("a.txt", "abc", 0600)}).value(), base);
}

TEST(FileTreeCommitId, RefusesBadFileSets) {
  // A default UploadedFile has no content at all.
  UploadedFile no_content;
  no_content.path = "x";
  UploadedFile unset_content = no_content;
  // Content is present, but no alternative is set, which takes the default branch.
  unset_content.content = ContentRef{};
  UploadedFile inline_content = no_content;
  inline_content.content = ContentRef{testing::v2::InlineFileContent{"abc", "", 3}};
  UploadedFile short_hash = chunked_file("x", "abc");
  // "abc\n" is not 64 hex digits; the message shows it quoted, with the newline escaped.
  std::get<ContentRef::kChunked>(short_hash.content->content).hash = "abc\n";
  struct Case {
    const char* what;
    std::vector<UploadedFile> files;
    const char* message;
  };
  // The "quoted form" path is invalid because of its trailing slash; its message shows how a
  // quote, backslash, tab and newline are escaped.
  const Case kCases[] = {
      {"leading slash", {empty_file("/a")}, "invalid file path \"/a\""},
      {"trailing slash", {empty_file("a/")}, "invalid file path \"a/\""},
      {"empty component", {empty_file("a//b")}, "invalid file path \"a//b\""},
      {"dot", {empty_file("a/./b")}, "invalid file path \"a/./b\""},
      {"dot dot", {empty_file("a/../b")}, "invalid file path \"a/../b\""},
      {"empty path", {empty_file("")}, "invalid file path \"\""},
      {"quoted form", {empty_file("a\"b\\c\td\n/")}, "invalid file path \"a\\\"b\\\\c\\td\\n/\""},
      {"duplicate", {empty_file("a"), chunked_file("a", "abc")}, "duplicate file path \"a\""},
      {"file below a file", {empty_file("a/b"), empty_file("a")}, "file path \"a/b\" contains another file"},
      {"deep file below a file", {empty_file("a/b/c/d"), empty_file("a/b")},
       "file path \"a/b/c/d\" contains another file"},
      {"no content", {no_content}, "file content is missing"},
      {"content without alternative", {unset_content}, "file content is missing"},
      {"inline content", {inline_content}, "inline content cannot identify a regular file"},
      {"malformed digest", {short_hash}, "invalid BLAKE3 content hash \"abc\\n\""},
  };
  // message() has no kind prefix, unlike to_string, so each case also checks the kind with is_rpc.
  for (const auto& c : kCases) {
    auto id = file_tree_commit_id("main", c.files);
    ASSERT_FALSE(id.has_value()) << c.what;
    EXPECT_TRUE(id.error().is_rpc(ConnectCode::kInvalidArgument)) << c.what;
    EXPECT_EQ(id.error().message(), c.message) << c.what;
  }
  // Siblings that share a prefix are no conflict.
  EXPECT_TRUE(file_tree_commit_id("main", std::vector{empty_file("a"), empty_file("ab/c"), empty_file("a.b")}));
}

TEST(FileTreeCommitId, EmptyFileHashesNoBytesAndSizeZero) {
  // An empty file and a chunked file of the empty digest and size 0 agree.
  UploadedFile chunked_empty = chunked_file("e", "");
  EXPECT_EQ(file_tree_commit_id("main", std::vector{empty_file("e")}).value(),
            file_tree_commit_id("main", std::vector{chunked_empty}).value());
  // An empty set still yields a full identity over the domain and ref alone.
  EXPECT_EQ(file_tree_commit_id("main", std::vector<UploadedFile>{}).value().size(), 64u);
}

}  // namespace
}  // namespace orvik::volume
