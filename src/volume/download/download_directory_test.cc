// download_to_directory against scripted listings: pages are read from the
// version the first page named, every file comes from that version, and a
// listed path that would leave the target directory writes nothing.
#include "volume/download/download_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "volume/testing/fake_service.h"
#include "volume/testing/scratch_dir.h"
#include "volume/testing/virtual_clock.h"
#include "wire/message.h"

namespace orvik::volume {
namespace {

namespace fs = std::filesystem;
namespace v2 = protos::volume_v2;
using http::testing::answer;
using http::testing::FakeTransport;

using testing::kBase;
using testing::rpc_url;
// These are the RPC endpoints the fake transport scripts answers for and records requests to.
const std::string kListFiles = rpc_url("ListFiles");
const std::string kGetFile = rpc_url("GetFile");

v2::FileInfo entry(std::string path, std::int32_t kind, std::uint64_t size = 0) {
  v2::FileInfo out;
  out.path = std::move(path);
  out.kind = kind;
  out.size = size;
  return out;
}

// Every page names version 9 unless told otherwise, so the first page is what pins the rest.
http::HttpResult page(std::vector<v2::FileInfo> files, std::string next_cursor, std::uint64_t version_id = 9) {
  v2::ListFilesResponse response;
  response.files = std::move(files);
  response.next_cursor = std::move(next_cursor);
  v2::VersionInfo version;
  version.version_id = version_id;
  response.version = version;
  return answer(200, wire::encode(response));
}

// Answers GetFile with inline bytes whose record gives their length, mode 0600 and no hash, so
// download_file writes them without a hash check.
http::HttpResult inline_file(const std::string& path, const std::string& bytes) {
  v2::GetFileResponse response;
  v2::FileInfo file = entry(path, 1, bytes.size());
  file.mode = 0600;
  response.file = file;
  response.content.emplace<v2::GetFileResponse::kInline>(bytes);
  return answer(200, wire::encode(response));
}

// Yields the version id only when the selector holds a version id, and nullopt when the request
// named no selector or another kind of selector.
std::optional<std::uint64_t> pinned_id(const std::optional<v2::VersionSelector>& version) {
  if (!version || version->selector.index() != v2::VersionSelector::kVersionId) return std::nullopt;
  return std::get<v2::VersionSelector::kVersionId>(version->selector);
}

class DownloadDirectoryTest : public ::testing::Test {
 protected:
  // A new client is built over the current fake_ on each call, so a test that replaces fake_ is
  // served by the new fake.
  VolumeClient client() { return VolumeClient(kBase, BearerSession("t"), http::HttpClient(fake_), clock_.clock()); }
  Result<void> download(const fs::path& target) {
    // The download asks for the tip (no selector), with 4 chunk requests per file and 3 attempts.
    return rt_.run(download_to_directory(client(), "vol", target.string(), std::nullopt, 4, 3));
  }
  template <class T>
  std::vector<T> sent(const std::string& url) {
    std::vector<T> out;
    for (const auto& seen : fake_->requests()) {
      if (seen.url != url) continue;
      auto message = wire::decode<T>(seen.body);
      EXPECT_TRUE(message.has_value());
      if (message) out.push_back(std::move(*message));
    }
    return out;
  }

  testing::ScratchDir scratch_{"download_dir"};
  const fs::path dir_ = scratch_.path();
  http::testing::TestRuntime rt_;
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  testing::VirtualClock clock_;
};

TEST_F(DownloadDirectoryTest, PagesAndFilesComeFromTheFirstPagesVersion) {
  v2::FileInfo dir = entry("d", 2);
  dir.mode = 0700;
  // The first page holds a directory with mode 0700 and a file inside it; the second holds a "./b"
  // file and an entry of kind 3, which should be skipped.
  fake_->script(kListFiles, {page({dir, entry("d/a", 1, 1)}, "next"), page({entry("./b", 1, 2), entry("s", 3)}, "")});
  fake_->script(kGetFile, {inline_file("d/a", "A"), inline_file("b", "BB")});
  ASSERT_TRUE(download(dir_ / "out").has_value());

  const auto lists = sent<v2::ListFilesRequest>(kListFiles);
  ASSERT_EQ(lists.size(), 2u);
  // The first listing goes out unpinned and recursive; only the second carries the cursor and
  // version 9 from the first page.
  EXPECT_EQ(pinned_id(lists[0].version), std::nullopt);
  EXPECT_TRUE(lists[0].recursive);
  EXPECT_EQ(lists[1].cursor, "next");
  EXPECT_EQ(pinned_id(lists[1].version), 9u);
  // Every GetFile is pinned to 9 too, even though the download itself asked for the tip.
  for (const auto& get : sent<v2::GetFileRequest>(kGetFile)) EXPECT_EQ(pinned_id(get.version), 9u);

  EXPECT_EQ(testing::read_file(dir_ / "out" / "d" / "a"), "A");
  // The "./b" entry lands directly under the target as "b".
  EXPECT_EQ(fs::file_size(dir_ / "out" / "b"), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "s"));  // neither file nor directory
  // Mode 0700 maps to owner_all, and it holds because directory metadata is applied after the
  // files are written.
  EXPECT_EQ(fs::status(dir_ / "out" / "d").permissions(), fs::perms::owner_all);
}

TEST_F(DownloadDirectoryTest, ListedPathsThatEscapeWriteNothing) {
  // The three paths test climbing out through "..", an absolute path, and a bare parent reference.
  for (const char* path : {"a/../../x", "/etc/x", ".."}) {
    // Each path gets a fresh fake, so the GetFile count checked below belongs to that path alone.
    fake_ = FakeTransport::create();
    fake_->script(kListFiles, {page({entry(path, 1, 1)}, "")});
    const Result<void> got = download(dir_ / "out");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().to_string(),
              std::string("transport error: volume path escapes download directory: ") + path);
    // No GetFile is sent because the path is refused before its download starts.
    EXPECT_EQ(fake_->count(kGetFile), 0u) << path;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir_), {}), 1);  // only the empty target
}

}  // namespace
}  // namespace orvik::volume
