// The upload planner against the local volume platform: a tree of small
// files and multi-chunk files lands as packs and chunks in one commit, and a
// second upload of the same tree sends no object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logging/capture_sink.h"
#include "runtime/runtime.h"
#include "volume/client.h"
#include "volume/content/content_hash.h"
#include "volume/testing/volume_platform_test.h"
#include "volume/upload/upload_planner.h"

#include "volume/testing/scratch_dir.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;

// Runs the planner against the local volume platform and captures log records, so tests count
// object PUTs from log text; tree_ mirrors every file written under root_ by its volume path.
class PlannerPlatformTest : public testing::VolumePlatformTest {
 protected:
  void SetUp() override {
    testing::VolumePlatformTest::SetUp();
    // When the base setup has already failed fatally, stop here so no capture sink is installed
    // over a broken fixture.
    if (HasFatalFailure()) return;
    sink_ = logging::CaptureSink::install();
    ASSERT_NE(sink_, nullptr);
    logging::set_max_level(logging::LevelFilter::Debug);
    // Discards whatever the base setup logged, so the first puts_and call sees only records from
    // the upload under test.
    sink_->take();
  }
  void TearDown() override {
    // Turns logging back off so the debug level set in SetUp does not carry over into other tests.
    logging::set_max_level(logging::LevelFilter::Off);
  }

  // Writes the file under root_, creating its parent directories, and records rel -> bytes in
  // tree_; writing the same rel twice replaces both the disk bytes and the recorded entry.
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    tree_[rel] = bytes;
  }

  // Object PUTs and the other upload records since the last call.
  std::size_t puts_and(std::vector<std::string>* upload_records = nullptr) {
    // Each message starting with "upload chunk bytes=" or "upload pack bytes=" counts as one
    // object PUT; take() empties the sink, so each call sees only records since the previous call.
    std::size_t puts = 0;
    for (const auto& r : sink_->take()) {
      if (r.message.starts_with("upload chunk bytes=") || r.message.starts_with("upload pack bytes=")) ++puts;
      // Upload records are matched by their target alone, whatever their text, and include the
      // batch and completion lines the tests search for.
      if (upload_records && r.target == "orvik_volume_client::upload") upload_records->push_back(r.message);
    }
    return puts;
  }

  testing::ScratchDir scratch_{"planner"};
  const fs::path root_ = scratch_.path();
  std::map<std::string, std::string> tree_;
  logging::CaptureSink* sink_ = nullptr;
};

// Deterministic bytes: the same size and seed always give the same content, so a second upload of
// the tree produces objects identical to the first.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7919 + i / 97) & 0xff);
  return out;
}

// chunk_size 1024 splits the 9–10 KiB files into many chunks, max_pack_bytes 8192 forces several
// packs, and batch_size 40 splits 95 files into batches of 40, 40 and 15.
UploadConfig small_config() {
  UploadConfig config;
  config.chunk_size = 1024;
  config.max_pack_bytes = 8192;
  config.file_concurrency = 2;
  config.chunk_concurrency = 4;
  config.batch_size = 40;
  return config;
}

TEST_F(PlannerPlatformTest, ATreeLandsOnceAndASecondUploadSendsNothing) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  // Ninety files across seven subdirectories, 50 to 50 + 37 * 89 = 3343 bytes each, all small
  // enough to go down the pack path.
  for (std::size_t i = 0; i < 90; ++i) write("small/" + std::to_string(i % 7) + "/f" + std::to_string(i), pattern(50 + 37 * i, i));
  write("small/same-a", "identical content");
  write("small/same-b", "identical content");
  write("empty", "");
  write("big/one", pattern(10 * 1024 + 5, 1));  // 11 chunks, the last of 5 bytes
  write("big/two", pattern(9 * 1024, 2));       // exactly 9 chunks

  // 90 + 2 + 1 + 2 = 95 regular files land through a single upload_directory call, which yields
  // one commit status.
  auto first = run(upload_directory(client, "v", root_.string(), small_config(), std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].result, v2::CommitResult::kCommitted);
  std::set<std::string> want;
  for (const auto& [path, bytes] : tree_) want.insert(path);
  EXPECT_EQ(listed(client), want);
  std::vector<std::string> records;
  const std::size_t first_puts = puts_and(&records);
  // 20 chunks of the large files, at least one pack per batch of small files.
  EXPECT_GE(first_puts, 20u + 3u);
  // Three batch-start records match ceil(95 / 40) = 3 batches.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& m) { return m.starts_with("upload batch start volume=v batch="); }),
            3);
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "upload complete volume=v files=95 batches=3 result=committed commit_id=" + (*first)[0].commit_id),
            records.end());

  auto second = run(upload_directory(client, "v", root_.string(), small_config(), std::nullopt));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].result, v2::CommitResult::kCommitted);
  // The tree is unchanged, so the second upload sends zero PUTs yet still returns a committed
  // status and lists the same paths.
  EXPECT_EQ(puts_and(), 0u);
  EXPECT_EQ(listed(client), want);
}

TEST_F(PlannerPlatformTest, StagedFilesComeChunkPathFirstWithTheirRefs) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  const std::string big = pattern(9 * 1024 + 1, 3);
  const std::string fits_alone(8192 - 8 - 86, 'x');  // the largest member an empty 8192-byte pack takes
  std::vector<UploadFile> files;
  auto add = [&](std::string path, std::string bytes) {
    UploadFile f;
    f.path = std::move(path);
    f.content = UploadContent::bytes(http::SharedBytes(std::move(bytes)));
    files.push_back(std::move(f));
  };
  add("p1", "alpha");
  add("c1", big);
  add("p2", "beta");
  // An empty file is routed to the chunk path rather than packed.
  add("c2", "");
  add("p3", "alpha");
  add("p4", fits_alone);
  // One byte more than fits_alone, so it is too large for an empty pack and goes down the chunk
  // path.
  add("c3", fits_alone + "y");

  auto staged = run(stage_files(client, "v", files, small_config()));
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  std::vector<std::string> paths;
  for (const UploadedFile& f : *staged) paths.push_back(f.path);
  ASSERT_EQ(paths.size(), 7u);
  // Chunk-path results come first in batch order (c1, c2, c3) even though the pack files were
  // listed between them.
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3), (std::vector<std::string>{"c1", "c2", "c3"}));

  std::vector<std::string> records;
  puts_and(&records);
  // Three chunk-path files (the empty one too); file_concurrency 2 splits the budget of 4.
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "upload batch routing large_files=3 large_file_concurrency=2 chunks_per_file=2 chunk_budget=4"),
            records.end());

  const UploadedFile& c1 = (*staged)[0];
  const auto* chunked = std::get_if<v2::ChunkedContentRef>(&c1.content->content);
  ASSERT_NE(chunked, nullptr);
  EXPECT_EQ(chunked->hash, blake3_hex(big));
  EXPECT_EQ(chunked->size, big.size());
  // 9 * 1024 + 1 = 9217 bytes gives nine full chunks plus a one-byte chunk at offset 9216.
  ASSERT_EQ(chunked->chunks.size(), 10u);
  EXPECT_EQ(chunked->chunks[9].offset, 9216u);
  EXPECT_EQ(chunked->chunks[9].size, 1u);
  EXPECT_EQ(chunked->chunks[9].hash, blake3_hex(big.substr(9216)));
  // One object ref per chunk.
  EXPECT_EQ(c1.object_refs.size(), 10u);
  EXPECT_TRUE(std::holds_alternative<v2::EmptyContent>((*staged)[1].content->content));
  // Empty content uploads no object, so it has no refs.
  EXPECT_TRUE((*staged)[1].object_refs.empty());

  std::map<std::string, v2::PackedContentRef> packed;
  // Indices 3 onward are the pack-path results; their order is only fixed pack by pack, so they
  // are keyed by path.
  for (std::size_t i = 3; i < staged->size(); ++i) {
    const auto* p = std::get_if<v2::PackedContentRef>(&(*staged)[i].content->content);
    ASSERT_NE(p, nullptr) << (*staged)[i].path;
    ASSERT_TRUE(p->pack.has_value());
    ASSERT_EQ((*staged)[i].object_refs.size(), 1u);
    EXPECT_EQ((*staged)[i].object_refs[0].object_key, p->pack->object_key);
    EXPECT_EQ((*staged)[i].object_refs[0].kind, v2::ObjectKind::kDataPack);
    packed[(*staged)[i].path] = *p;
  }
  // Identical content shares one entry; the full-size member closes the first pack.
  EXPECT_EQ(packed["p1"].pack, packed["p3"].pack);
  EXPECT_EQ(packed["p1"].hash, blake3_hex(std::string("alpha")));
  // Packing is greedy in order: p2 joins p1's pack, while p4, at full size, cannot fit beside them
  // and starts a pack of its own.
  EXPECT_EQ(packed["p2"].pack->object_key, packed["p1"].pack->object_key);
  EXPECT_NE(packed["p4"].pack->object_key, packed["p1"].pack->object_key);
  // p4's pack holds only p4, so the pack size equals its length.
  EXPECT_EQ(packed["p4"].pack->size, fits_alone.size());
}

// Small files are read in groups: every file must keep its own bytes, hash
// and metadata, local and in-memory ones mixed.
TEST_F(PlannerPlatformTest, GroupedSmallFileReadsKeepEachFilesOwnContent) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  std::vector<UploadFile> files;
  std::map<std::string, std::string> bytes_of;
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string path = "f" + std::to_string(i);
    // % binds before +, so sizes are 1 + (97 * i mod 3000); at most 3000 bytes, every file is
    // packed.
    const std::string bytes = pattern(1 + 97 * i % 3000, i);
    UploadFile f;
    f.path = path;
    // Every third file (i % 3 == 1) is in memory; the others are local files, mode 0600 for odd i
    // and 0644 for even i.
    if (i % 3 == 1) {
      f.content = UploadContent::bytes(http::SharedBytes(bytes));
    } else {
      write(path, bytes);
      ::chmod((root_ / path).c_str(), i % 2 ? 0600 : 0644);
      // Opened after chmod, so the recorded size and the mode read back later come from the final
      // file.
      auto opened = run(UploadContent::local_path((root_ / path).string()));
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      f.content = *opened;
    }
    bytes_of[path] = bytes;
    files.push_back(std::move(f));
  }
  auto staged = run(stage_files(client, "v", files, small_config()));
  ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
  ASSERT_EQ(staged->size(), files.size());
  for (const UploadedFile& f : *staged) {
    const auto* packed = std::get_if<v2::PackedContentRef>(&f.content->content);
    ASSERT_NE(packed, nullptr) << f.path;
    EXPECT_EQ(packed->hash, blake3_hex(bytes_of[f.path])) << f.path;
    EXPECT_EQ(packed->size, bytes_of[f.path].size()) << f.path;
    const std::size_t i = std::stoul(f.path.substr(1));
    // In-memory content has no metadata of its own; local files carry the permission bits set
    // above.
    if (i % 3 == 1) {
      EXPECT_FALSE(f.metadata.has_value()) << f.path;
    } else {
      ASSERT_TRUE(f.metadata.has_value() && f.metadata->mode.has_value()) << f.path;
      EXPECT_EQ(*f.metadata->mode, i % 2 ? 0600u : 0644u) << f.path;
    }
  }
}

TEST_F(PlannerPlatformTest, AFileThatChangedAfterListingFailsTheUploadAndCommitsNothing) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  write("keep.txt", "kept");
  write("grows.bin", pattern(5000, 4));
  // Listing records grows.bin at 5000 bytes; rewriting it at 6000 bytes below makes its read fail
  // the size check.
  auto files = run(collect_local_files(root_.string()));
  ASSERT_TRUE(files.has_value()) << files.error().to_string();
  write("grows.bin", pattern(6000, 4));

  UploadRequest request;
  request.volume = "v";
  request.files = *files;
  auto failed = run(upload_files(client, request, small_config()));
  ASSERT_FALSE(failed.has_value());
  // The failure names the changed file's path.
  EXPECT_NE(failed.error().to_string().find((root_ / "grows.bin").string()), std::string::npos)
      << failed.error().to_string();
  // A failed batch commits nothing, so the volume stays empty.
  EXPECT_TRUE(listed(client).empty());

  UploadRequest nothing;
  nothing.volume = "v";
  // A request with no files returns an empty vector and logs commits=0 instead of creating a
  // commit.
  auto empty = run(upload_files(client, nothing, small_config()));
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
  std::vector<std::string> records;
  puts_and(&records);
  EXPECT_NE(std::find(records.begin(), records.end(), "upload complete volume=v files=0 commits=0"), records.end());
}

}  // namespace
}  // namespace orvik::volume
