// Identifying file sets: the same files give the same identity in any
// order, another ref or mode another one, and a local file is hashed in
// 16 MiB blocks to the same digest as in one piece.
#include "volume/prepare/prepare_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/testing/test_runtime.h"
#include "volume/commit/file_tree_commit_id.h"
#include "volume/content/content_hash.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;

// The default mode is 0644. Passing nullopt leaves metadata unset, so the identity falls back to
// the content's own metadata.
UploadFile bytes_file(std::string path, std::string bytes, std::optional<std::uint32_t> mode = 0644) {
  UploadFile file;
  file.path = std::move(path);
  file.content = UploadContent::bytes(http::SharedBytes(std::move(bytes)));
  if (mode) {
    v2::FileMetadata metadata;
    metadata.mode = *mode;
    file.metadata = metadata;
  }
  return file;
}

class PrepareFilesTest : public ::testing::Test {
 protected:
  Result<PreparedFiles> prepare(std::vector<UploadFile> files, std::optional<std::string> ref = std::nullopt) {
    // Drives the prepare_files coroutine to completion on the test runtime and returns its result.
    return rt_.run(prepare_files(std::move(files), std::move(ref)));
  }

  testing::ScratchDir scratch_{"prepare"};
  const fs::path dir_ = scratch_.path();
  http::testing::TestRuntime rt_;
};

TEST_F(PrepareFilesTest, TheIdentityDependsOnTheFilesAndTheRefOnly) {
  const std::vector<UploadFile> files = {bytes_file("a.txt", "abc"), bytes_file("d/b", "0123456789"),
                                         bytes_file("empty", "")};
  Result<PreparedFiles> base = prepare(files);
  ASSERT_TRUE(base.has_value()) << base.error().to_string();
  EXPECT_EQ(base->ref_name, "main");
  EXPECT_EQ(base->files.size(), 3u);
  EXPECT_EQ(base->files[1].path, "d/b");  // kept as given

  // The identity is the file-tree id of the files' hashes and sizes.
  std::vector<UploadedFile> expected;
  // Rebuilds by hand the records prepare_files should derive: a chunked hash with the size for
  // each non-empty file, and EmptyContent for the empty one, all with mode 0644.
  for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "abc"}, {"d/b", "0123456789"}}) {
    UploadedFile f;
    f.path = path;
    v2::FileMetadata metadata;
    metadata.mode = 0644;
    f.metadata = metadata;
    v2::ChunkedContentRef chunked;
    chunked.hash = blake3_hex(bytes);
    chunked.size = bytes.size();
    f.content = v2::ContentRef{chunked};
    expected.push_back(f);
  }
  UploadedFile empty;
  empty.path = "empty";
  empty.metadata = expected[0].metadata;
  empty.content = v2::ContentRef{v2::EmptyContent{}};
  expected.push_back(empty);
  EXPECT_EQ(base->commit_id, file_tree_commit_id("main", expected));

  struct Case {
    const char* name;
    std::vector<UploadFile> files;
    std::optional<std::string> ref;
    bool same;
  };
  const Case kCases[] = {
      {"another order", {files[2], files[0], files[1]}, std::nullopt, true},
      {"the ref named", files, "main", true},
      {"another ref", files, "dev", false},
      {"another byte", {files[0], bytes_file("d/b", "0123456780"), files[2]}, std::nullopt, false},
      {"another mode", {files[0], bytes_file("d/b", "0123456789", 0755), files[2]}, std::nullopt, false},
      {"no mode", {files[0], bytes_file("d/b", "0123456789", std::nullopt), files[2]}, std::nullopt, false},
      {"one file fewer", {files[0], files[1]}, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    Result<PreparedFiles> other = prepare(c.files, c.ref);
    ASSERT_TRUE(other.has_value()) << c.name;
    EXPECT_EQ(other->commit_id == base->commit_id, c.same) << c.name;
  }

  Result<PreparedFiles> nested = prepare({bytes_file("a", "x"), bytes_file("a/b", "y")});
  ASSERT_FALSE(nested.has_value());
  // This error comes from file_tree_commit_id, after all three files have been hashed.
  EXPECT_EQ(nested.error().to_string(), "invalid_argument: file path \"a/b\" contains another file");
}

TEST_F(PrepareFilesTest, LocalFilesAreHashedInBlocksWithTheirOwnMetadata) {
  // 20 MiB: one full block and a 4 MiB one.
  std::string big(20 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  const fs::path path = dir_ / "big";
  // At 20 MiB, hashing takes two pipeline steps: a full 16 MiB block and a 4 MiB block, which
  // exercises both buffers.
  std::ofstream(path, std::ios::binary) << big;
  // owner rw plus group r is mode 0640, which the in-memory copy below repeats so both identities
  // can match.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Result<UploadContent> content = UploadContent::local_path_blocking(path.string());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(rt_.run(content_hash(*content)), blake3_hex(big));

  UploadFile local;
  local.path = "big";
  local.content = *content;
  Result<PreparedFiles> from_disk = prepare({local});
  // The same bytes in memory with the file's mode give the same identity.
  Result<PreparedFiles> from_memory = prepare({bytes_file("big", big, 0640)});
  ASSERT_TRUE(from_disk.has_value() && from_memory.has_value());
  EXPECT_EQ(from_disk->commit_id, from_memory->commit_id);

  // A file that changed size since it was opened is not identified.
  std::ofstream(path, std::ios::app) << "more";
  Result<PreparedFiles> grown = prepare({local});
  ASSERT_FALSE(grown.has_value());
  EXPECT_TRUE(grown.error().message().starts_with("file changed size since it was listed: ")) << grown.error().message();
}

}  // namespace
}  // namespace orvik::volume
