// Prepared file sets against the local volume platform: a set resolves to
// a version holding exactly its files, a second resolution finds that
// version without uploading or committing anything, and a file edited after
// preparation is refused when staged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "volume/download/download_directory.h"
#include "volume/prepare/resolve_prepared_files.h"
#include "volume/prepare/stage_prepared_files.h"
#include "volume/testing/volume_platform_test.h"
#include "volume/upload/upload_source.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;

class PreparePlatformTest : public testing::VolumePlatformTest {
 protected:
  void SetUp() override {
    testing::VolumePlatformTest::SetUp();
    // When the base fixture's setup failed, no files are written and no client is built.
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "src");
    client_.emplace(base_url_, BearerSession(token_));
    // Covers a small text file, a nested file, an empty file and one of 40960 bytes; with the
    // 16384-byte chunks of config() that is 16384 + 16384 + 8192, three chunks.
    tree_ = {{"main.py", "print('hi')\n"}, {"pkg/mod.py", std::string(3000, 'm')}, {"pkg/empty", ""},
             {"data/big.bin", std::string(40 * 1024, 'b')}};
    for (const auto& [path, bytes] : tree_) {
      fs::create_directories((root_ / "src" / path).parent_path());
      // Binary mode, so the bytes on disk are exactly those in tree_.
      std::ofstream(root_ / "src" / path, std::ios::binary) << bytes;
    }
  }

  // Reads the disk afresh on each call, so two calls over an unchanged tree prepare the same
  // commit id.
  PreparedFiles prepare() {
    auto files = run(collect_local_files((root_ / "src").string()));
    EXPECT_TRUE(files.has_value());
    auto prepared = run(prepare_files(*files, std::nullopt));
    EXPECT_TRUE(prepared.has_value()) << prepared.error().to_string();
    return *prepared;
  }
  // A 30 s limit and 50 ms polls keep a resolution against the local platform short.
  static ResolveConfig config() {
    ResolveConfig out;
    out.timeout_ms = 30'000;
    out.poll_interval_ms = 50;
    out.upload.chunk_size = 16 * 1024;  // the big file in three chunks
    return out;
  }
  // Asks the platform helper for a named counter and parses it as an integer; tests compare values
  // taken before and after an action.
  int count(const std::string& what) { return std::stoi(helper_.command(what)); }

  // Empty until SetUp, where the base fixture's URL and token are available.
  std::optional<VolumeClient> client_;
  testing::ScratchDir scratch_{"prepare_platform"};
  // Initialised from scratch_, which is declared just above and so constructed first.
  const fs::path root_ = scratch_.path();
  std::map<std::string, std::string> tree_;
};

TEST_F(PreparePlatformTest, ASetResolvesOnceAndASecondResolutionSendsNothing) {
  const PreparedFiles prepared = prepare();
  auto first = run(resolve_prepared_files(*client_, "src", v2::VolumeKind::kSourceCode, prepared, config()));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->commit_id, prepared.commit_id);
  std::set<std::string> want;
  for (const auto& [path, bytes] : tree_) want.insert(path);
  // The listing must equal the tree's paths exactly, the empty file included.
  EXPECT_EQ(listed(*client_, "src"), want);

  // Counters taken before the second resolution; unchanged values afterwards mean it uploaded
  // nothing and committed nothing.
  const int puts = count("puts");
  const int commits = count("calls CommitVersion");
  // Prepares again from the unchanged tree, so the same identity is found through its status
  // alone.
  auto second = run(resolve_prepared_files(*client_, "src", v2::VolumeKind::kSourceCode, prepare(), config()));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->version_id, first->version_id);
  EXPECT_EQ(count("puts"), puts);
  EXPECT_EQ(count("calls CommitVersion"), commits);

  // What landed reads back byte for byte.
  v2::VersionSelector exact;
  exact.selector.emplace<v2::VersionSelector::kVersionId>(first->version_id);
  // Downloads that exact version into a separate directory so each file can be compared with
  // tree_.
  ASSERT_TRUE(run(download_to_directory(*client_, "src", (root_ / "back").string(), exact, 4, 3)).has_value());
  for (const auto& [path, bytes] : tree_) {
    EXPECT_EQ(testing::read_file(root_ / "back" / path), bytes) << path;
  }
}

TEST_F(PreparePlatformTest, AFileEditedAfterPreparationIsRefusedAndNothingLands) {
  // Files are staged directly here rather than through resolution, which is what creates the
  // volume when needed.
  ASSERT_TRUE(run(client_->create_volume("src", v2::VolumeKind::kSourceCode)).has_value());
  const PreparedFiles prepared = prepare();
  auto staged = run(stage_prepared_files(*client_, "src", prepared, config().upload));
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  // One staged entry per file in the tree, four in all.
  EXPECT_EQ(staged->size(), tree_.size());

  struct Case {
    const char* path;
    std::string bytes;
  };
  // The first case keeps the size at 3000 bytes and changes one byte; the second gives the empty
  // file a size.
  const Case kCases[] = {
      {"pkg/mod.py", std::string(2999, 'm') + "M"},  // same size, other bytes
      {"pkg/empty", "now with content"},
  };
  for (const auto& c : kCases) {
    const std::string before = tree_.at(c.path);
    std::ofstream(root_ / "src" / c.path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto refused = run(stage_prepared_files(*client_, "src", prepared, config().upload));
    ASSERT_FALSE(refused.has_value()) << c.path;
    EXPECT_EQ(refused.error().to_string(), "failed_precondition: files changed after preparation") << c.path;
    // Resolution stages through the same check, so it refuses with the same error.
    auto resolved = run(resolve_prepared_files(*client_, "src", v2::VolumeKind::kSourceCode, prepared, config()));
    ASSERT_FALSE(resolved.has_value()) << c.path;
    EXPECT_EQ(resolved.error().to_string(), "failed_precondition: files changed after preparation") << c.path;
    // Restores the original bytes so the next case differs from the prepared tree only in its own
    // file.
    std::ofstream(root_ / "src" / c.path, std::ios::binary | std::ios::trunc) << before;
  }
  // Objects may have been uploaded by the staging calls, but the listing stays empty because
  // nothing was committed.
  EXPECT_TRUE(listed(*client_, "src").empty());
}

}  // namespace
}  // namespace orvik::volume
