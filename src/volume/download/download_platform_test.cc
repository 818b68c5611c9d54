// Downloads against the local volume platform: a tree uploaded with the
// engine's own uploader comes back byte for byte (inline, packed, chunked
// and empty content, with modes and times), the object store's faults never
// reach the destination, an expired link is renewed, and a directory
// download refuses to write through a symbolic link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "volume/content/content_hash.h"
#include "volume/download/download_directory.h"
#include "volume/download/download_file.h"
#include "volume/testing/volume_platform_test.h"
#include "volume/upload/upload_planner.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;

std::string pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7919 + i / 97) & 0xff);
  return out;
}

struct TreeFile {
  std::string bytes;
  std::uint32_t mode = 0644;
  std::int64_t mtime = 0;
};

class DownloadPlatformTest : public testing::VolumePlatformTest {
 protected:
  DownloadPlatformTest() : testing::VolumePlatformTest(true) {}

  void SetUp() override {
    testing::VolumePlatformTest::SetUp();
    if (HasFatalFailure()) return;
    client_.emplace(base_url_, BearerSession(token_));
    ASSERT_TRUE(run(client().create_volume("v", std::nullopt)).has_value());
    // Enough small files for several listing pages, a file of five chunks
    // (the last one short), and an empty file.
    for (std::size_t i = 0; i < 130; ++i) {
      tree_["small/" + std::to_string(i % 3) + "/f" + std::to_string(i)] = {pattern(40 + 13 * i, i), static_cast<std::uint32_t>(0600 + (i % 2) * 044),
                                                                           1'500'000'000 + static_cast<std::int64_t>(i)};
    }
    tree_["big/chunked.bin"] = {pattern(4 * 1024 + 300, 7), 0755, 1'600'000'000};
    tree_["empty"] = {"", 0640, 1'650'000'000};
    UploadRequest request;
    request.volume = "v";
    for (const auto& [path, file] : tree_) {
      UploadFile upload;
      upload.path = path;
      upload.content = UploadContent::bytes(http::SharedBytes(file.bytes));
      v2::FileMetadata metadata;
      metadata.mode = file.mode;
      protos::Timestamp at;
      at.seconds = file.mtime;
      metadata.updated_at = at;
      upload.metadata = metadata;
      request.files.push_back(std::move(upload));
    }
    UploadConfig config;
    config.chunk_size = 1024;
    config.max_pack_bytes = 4096;
    auto landed = run(upload_files(client(), std::move(request), config));
    ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  }

  static DownloadRequest request_for(const std::string& path) {
    DownloadRequest out;
    out.volume = "v";
    out.path = path;
    out.chunk_concurrency = 3;
    return out;
  }
  void expect_local_copy(const fs::path& local, const std::string& path) {
    const TreeFile& want = tree_.at(path);
    EXPECT_EQ(testing::read_file(local), want.bytes) << path;
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, want.mode) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, want.mtime) << path;
  }
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  const VolumeClient& client() const { return *client_; }
  std::string command(const std::string& line) { return helper_.command(line); }

  std::optional<VolumeClient> client_;
  testing::ScratchDir scratch_{"download_platform"};
  const fs::path root_ = scratch_.path();
  std::map<std::string, TreeFile> tree_;
};

TEST_F(DownloadPlatformTest, EveryContentShapeComesBackWithItsModeAndTime) {
  struct Case {
    const char* path;
    std::size_t inline_max;  // the service answers files up to this size inline
  };
  const Case kCases[] = {
      {"small/1/f7", 0},      // a pack range
      {"big/chunked.bin", 0},  // five chunks
      {"empty", 0},            // no bytes at all
      {"small/2/f5", 4096},    // inline
      {"big/chunked.bin", 1 << 20},  // inline, read by the service from its chunks
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(command("inline " + std::to_string(c.inline_max)), "ok");
    auto bytes = run(download_bytes(client(), request_for(c.path)));
    ASSERT_TRUE(bytes.has_value()) << c.path << ": " << bytes.error().to_string();
    EXPECT_EQ(*bytes, tree_.at(c.path).bytes) << c.path;
    const fs::path local = root_ / "copy" / c.path;
    auto written = run(download_to_file(client(), request_for(c.path), local.string()));
    ASSERT_TRUE(written.has_value()) << c.path << ": " << written.error().to_string();
    expect_local_copy(local, c.path);
  }
}

TEST_F(DownloadPlatformTest, StoreFaultsNeverReachTheDestination) {
  struct Case {
    const char* fault;
    bool succeeds;
    std::string want;  // the start of the error text
  };
  // Every fault goes to one chunk, the first: faults of several uses meet
  // its retries, and requests of an earlier case that the download
  // abandoned (other chunks) cannot take them.
  const std::string first_chunk =
      " key=" + object_key_for(blake3_hex(std::string_view(tree_.at("big/chunked.bin").bytes).substr(0, 1024)));
  const Case kCases[] = {
      {"get-fault corrupt 1", false, "data_loss: download chunk at offset "},
      {"get-fault short 1", false, "transport error: download chunk at offset "},
      {"get-fault reset 3", false, "transport error: "},
      {"get-fault truncate 3", false, "transport error: "},
      {"get-fault status=503 3", false, "transport error: download chunk failed: HTTP 503 after 3 attempts"},
      {"get-fault reset 1", true, ""},        // retried
      {"get-fault status=503 1", true, ""},   // retried
  };
  const fs::path target = root_ / "precious";
  for (const auto& c : kCases) {
    std::ofstream(target, std::ios::trunc) << "the user's own file";
    ASSERT_EQ(command("clear"), "ok");
    const std::string fault = c.fault + first_chunk;
    ASSERT_EQ(command(fault), "ok") << fault;
    auto written = run(download_to_file(client(), request_for("big/chunked.bin"), target.string()));
    EXPECT_EQ(command("pending"), "0") << c.fault;
    if (c.succeeds) {
      ASSERT_TRUE(written.has_value()) << c.fault << ": " << written.error().to_string();
      expect_local_copy(target, "big/chunked.bin");
    } else {
      ASSERT_FALSE(written.has_value()) << c.fault;
      EXPECT_TRUE(written.error().to_string().starts_with(c.want)) << c.fault << ": " << written.error().to_string();
      EXPECT_EQ(testing::read_file(target), "the user's own file") << c.fault;
    }
    EXPECT_EQ(entries(root_), std::vector<std::string>{"precious"}) << c.fault;  // no temporary left
  }

  // A corrupted pack range fails the same way.
  ASSERT_EQ(command("get-fault corrupt 1"), "ok");
  auto packed = run(download_bytes(client(), request_for("small/0/f3")));
  ASSERT_FALSE(packed.has_value());
  EXPECT_TRUE(packed.error().is_rpc(ConnectCode::kDataLoss)) << packed.error().to_string();
}

TEST_F(DownloadPlatformTest, AnExpiredLinkIsRenewedFromTheSameVersion) {
  const std::string before = command("calls GetFile");
  ASSERT_EQ(command("expire 1"), "ok");  // the first chunk's link
  auto bytes = run(download_bytes(client(), request_for("big/chunked.bin")));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, tree_.at("big/chunked.bin").bytes);
  EXPECT_EQ(std::stoi(command("calls GetFile")) - std::stoi(before), 2);

  ASSERT_EQ(command("expire 1"), "ok");  // the pack's link
  auto packed = run(download_bytes(client(), request_for("small/1/f4")));
  ASSERT_TRUE(packed.has_value()) << packed.error().to_string();
  EXPECT_EQ(*packed, tree_.at("small/1/f4").bytes);
}

TEST_F(DownloadPlatformTest, AWholeVersionLandsInADirectory) {
  const fs::path target = root_ / "tree";
  auto done = run(download_to_directory(client(), "v", target.string() + "/", std::nullopt, 4, 3));
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    expect_local_copy(entry.path(), fs::relative(entry.path(), target).string());
  }
  EXPECT_EQ(files, tree_.size());

  // A second download over the first replaces every file in place.
  std::ofstream(target / "empty", std::ios::trunc) << "changed locally";
  ASSERT_TRUE(run(download_to_directory(client(), "v", target.string(), std::nullopt, 4, 3)).has_value());
  expect_local_copy(target / "empty", "empty");

  // A link already in the target directory is never written through.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  const fs::path linked = root_ / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(outside, linked / "small");
  auto refused = run(download_to_directory(client(), "v", linked.string(), std::nullopt, 4, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "transport error: refusing to write through the symbolic link " + (linked / "small").string());
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace orvik::volume
