// Upload sources: in-memory ranges, local file reads and the walk of a
// local directory.
#include "volume/upload/upload_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;

class UploadSourceTest : public ::testing::Test {
 protected:

  // Blocks on the task using the test runtime and unwraps the runtime's own outcome, so callers
  // get the task's value, which is itself a result with has_value() and error().
  template <class T>
  T run(runtime::Task<T> task) {
    auto outcome = rt_.block_on(std::move(task));
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  // Writes bytes under the scratch root and creates any parent directories first. The binary
  // ofstream truncates, so writing to an existing name replaces its contents; the size-change
  // check below relies on this.
  fs::path write(const std::string& rel, const std::string& bytes) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  runtime::Runtime rt_{2};
  testing::ScratchDir scratch_{"upload_source"};
  // Initialized from scratch_, which is declared before it and so is constructed first.
  const fs::path root_ = scratch_.path();
};

TEST_F(UploadSourceTest, BytesAreReadInRangeOrRefused) {
  const UploadContent content = UploadContent::bytes(http::SharedBytes(std::string("0123456789")));
  struct Case {
    std::uint64_t offset, len;
    const char* want;  // null: refused with `error`
    const char* error;
  };
  // The accepted reads include an empty read at the very end (10+0). 8+3 = 11 exceeds 10.
  // 1+UINT64_MAX would wrap to 0 in 64-bit arithmetic, so the last case checks that the refusal
  // does not depend on the plain sum.
  const Case cases[] = {
      {0, 10, "0123456789", nullptr},
      {3, 4, "3456", nullptr},
      {10, 0, "", nullptr},
      {8, 3, nullptr, "transport error: read_chunk out of range: 8+3 > 10"},
      {1, UINT64_MAX, nullptr, "transport error: read_chunk out of range: 1+18446744073709551615 > 10"},
  };
  for (const Case& c : cases) {
    auto got = run(read_chunk(content, c.offset, c.len));
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.offset << "+" << c.len;
      EXPECT_EQ(got->view(), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.offset << "+" << c.len;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

TEST_F(UploadSourceTest, LocalFilesAreReadAtOffsetsAndMustKeepTheirListedSize) {
  // The explicit chmod makes the mode independent of the process umask, so 0640 can be compared
  // exactly.
  const fs::path path = write("a.bin", "hello world");
  ::chmod(path.c_str(), 0640);
  auto opened = run(UploadContent::local_path(path.string()));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const UploadContent content = *opened;
  EXPECT_EQ(content.size(), 11u);
  auto middle = run(read_chunk(content, 6, 5));
  ASSERT_TRUE(middle.has_value()) << middle.error().to_string();
  EXPECT_EQ(middle->view(), "world");

  // File-backed content reports a mode and an update time but no owner, while byte-backed content
  // reports no metadata at all.
  const auto metadata = content.file_metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->mode, 0640u);
  EXPECT_TRUE(metadata->updated_at.has_value());
  EXPECT_FALSE(metadata->uid.has_value());
  EXPECT_FALSE(UploadContent::bytes(http::SharedBytes(std::string("x"))).file_metadata().has_value());

  // Grown after listing: the planned bytes no longer describe the file.
  write("a.bin", "hello world, again");
  // After the rewrite the file holds 18 bytes against the 11 recorded when it was opened. Even a
  // read of bytes 0..5, which fits inside both sizes, is refused.
  auto grown = run(read_chunk(content, 0, 5));
  ASSERT_FALSE(grown.has_value());
  EXPECT_NE(grown.error().to_string().find("file changed size since it was listed: " + path.string()),
            std::string::npos)
      << grown.error().to_string();

  fs::remove(path);
  // Once the file is removed, the read fails with an error naming the path.
  auto gone = run(read_chunk(content, 0, 5));
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().to_string().find(path.string()), std::string::npos) << gone.error().to_string();

  auto missing = run(UploadContent::local_path((root_ / "nope").string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("nope"), std::string::npos);
}

TEST_F(UploadSourceTest, CollectingADirectoryListsRegularFilesByRelativePath) {
  write("top.txt", "1");
  write("sub/a.txt", "22");
  write("sub/deeper/b.txt", "333");
  write("other/c.txt", "");
  // Neither the symlink nor the FIFO is a regular file. The count of 4 below shows that both are
  // left out, while the empty other/c.txt is kept.
  fs::create_symlink(root_ / "top.txt", root_ / "link.txt");
  ::mkfifo((root_ / "pipe").c_str(), 0600);

  auto files = run(collect_local_files(root_.string()));
  ASSERT_TRUE(files.has_value()) << files.error().to_string();
  std::vector<std::string> paths;
  for (const UploadFile& f : *files) {
    paths.push_back(f.path);
    EXPECT_FALSE(f.metadata.has_value());
    ASSERT_NE(f.content.local(), nullptr);
  }
  // A directory's own files come before those of its subdirectories.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "top.txt");
  // Returns the index of p in paths, or paths.size() (4) when p is absent; the next check uses
  // this to test for presence.
  auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(pos("sub/a.txt"), pos("sub/deeper/b.txt"));
  EXPECT_NE(pos("other/c.txt"), 4);
  // The content size comes from the file: "333" gives 3.
  EXPECT_EQ((*files)[static_cast<std::size_t>(pos("sub/deeper/b.txt"))].content.size(), 3u);

  // A missing root fails the whole walk, and the error names the path.
  auto missing = run(collect_local_files((root_ / "absent").string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("absent"), std::string::npos);
}

}  // namespace
}  // namespace orvik::volume
