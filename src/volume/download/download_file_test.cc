// download_file and its two sinks against scripted GetFile answers and
// object-store URLs: content shapes, failing chunks, URL refreshes pinned to
// the answer's version, and a file download that fails without touching the
// destination.
#include "volume/download/download_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "volume/content/content_hash.h"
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
// Every scripted GetFile answer is bound to this URL, and get_file_requests filters the recorded
// requests by it, so only GetFile bodies are ever decoded.
const std::string kGetFile = rpc_url("GetFile");

// A regular file record (kind 1) at dir/f whose size is the byte count and whose hash is the
// BLAKE3 hex of `bytes` unless a non-empty `hash` is passed. Tests that want no hash at all clear
// it afterwards.
v2::FileInfo file_info(std::string_view bytes, std::string hash = "") {
  v2::FileInfo info;
  info.path = "dir/f";
  info.kind = 1;
  info.size = bytes.size();
  info.hash = hash.empty() ? blake3_hex(bytes) : hash;
  return info;
}

// A version with only its id set. The answers below default to 42, the id a URL refresh must pin,
// as pinned_id checks.
v2::VersionInfo version(std::uint64_t id) {
  v2::VersionInfo out;
  out.version_id = id;
  return out;
}

// Size comes from the slice, so a chunk's declared size always matches the bytes it stands for.
// Passing with_hash false leaves the hash empty, the case where the download skips the check.
v2::SignedChunkRef chunk(std::string url, std::uint64_t offset, std::string_view bytes, bool with_hash = true) {
  v2::SignedChunkRef out;
  out.signed_download_uri = std::move(url);
  out.offset = offset;
  out.size = bytes.size();
  if (with_hash) out.hash = blake3_hex(bytes);
  return out;
}

// Chunked content always carries a version here, since an answer without one is rejected before
// any chunk is fetched (the "chunks without version" case).
http::HttpResult chunked_answer(std::optional<v2::FileInfo> file, std::vector<v2::SignedChunkRef> chunks,
                                std::uint64_t version_id = 42) {
  v2::GetFileResponse response;
  response.file = std::move(file);
  response.version = version(version_id);
  v2::ChunkedFileContent content;
  content.chunks = std::move(chunks);
  response.content = std::move(content);
  return answer(200, wire::encode(response));
}

// The file occupies [offset, offset + size) of the pack. With offset 10 and size 5, the download
// sends the inclusive range "bytes=10-14".
http::HttpResult packed_answer(std::optional<v2::FileInfo> file, std::string url, std::uint64_t offset,
                               std::uint64_t size) {
  v2::GetFileResponse response;
  response.file = std::move(file);
  response.version = version(42);
  v2::SignedPackEntryRef pack;
  pack.signed_download_uri = std::move(url);
  pack.offset = offset;
  pack.size = size;
  v2::PackedFileContent content;
  content.pack = pack;
  response.content = std::move(content);
  return answer(200, wire::encode(response));
}

// Inline bytes travel inside the GetFile answer itself, so no object request follows.
http::HttpResult inline_answer(std::optional<v2::FileInfo> file, std::string bytes) {
  v2::GetFileResponse response;
  response.file = std::move(file);
  response.version = version(42);
  response.content.emplace<v2::GetFileResponse::kInline>(std::move(bytes));
  return answer(200, wire::encode(response));
}

// A body that fails to decode is flagged with EXPECT_TRUE rather than silently dropped, so a count
// of requests cannot hide a bad encoding.
std::vector<v2::GetFileRequest> get_file_requests(const FakeTransport& fake) {
  std::vector<v2::GetFileRequest> out;
  for (const auto& seen : fake.requests()) {
    if (seen.url != kGetFile) continue;
    auto request = wire::decode<v2::GetFileRequest>(seen.body);
    EXPECT_TRUE(request.has_value());
    if (request) out.push_back(std::move(*request));
  }
  return out;
}

// Yields nullopt both for no selector (the tip) and for a selector of another kind, so only an
// exact version-id pin counts as pinned.
std::optional<std::uint64_t> pinned_id(const v2::GetFileRequest& request) {
  if (!request.version || request.version->selector.index() != v2::VersionSelector::kVersionId) return std::nullopt;
  return std::get<v2::VersionSelector::kVersionId>(request.version->selector);
}

class DownloadFileTest : public ::testing::Test {
 protected:
  // Built on each call over the current fake_, so cases that swap fake_ mid-test get a client
  // bound to the new transport. The virtual clock records backoff sleeps instead of waiting them
  // out.
  VolumeClient client() { return VolumeClient(kBase, BearerSession("t"), http::HttpClient(fake_), clock_.clock()); }
  // The default concurrency of 2 keeps more than one chunk in flight with the two- and three-chunk
  // scripts.
  static DownloadRequest request(std::uint64_t concurrency = 2) {
    DownloadRequest out;
    out.volume = "vol";
    out.path = "dir/f";
    out.chunk_concurrency = concurrency;
    return out;
  }
  Result<std::string> bytes(DownloadRequest r = request()) { return rt_.run(download_bytes(client(), std::move(r))); }

  http::testing::TestRuntime rt_;
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  testing::VirtualClock clock_;
};

TEST_F(DownloadFileTest, EveryContentShapeComesBackWhole) {
  const std::string whole = "0123456789abcdefghij";
  // Chunks listed out of order still land at their offsets.
  fake_->script(kGetFile, {chunked_answer(file_info(whole), {chunk("http://s/c2", 12, whole.substr(12)),
                                                             chunk("http://s/c0", 0, whole.substr(0, 5)),
                                                             chunk("http://s/c1", 5, whole.substr(5, 7))})});
  fake_->script("http://s/c0", {answer(200, whole.substr(0, 5))});
  fake_->script("http://s/c1", {answer(200, whole.substr(5, 7))});
  fake_->script("http://s/c2", {answer(200, whole.substr(12))});
  // With concurrency 2 and three chunks, the sink still receives 0-4, 5-11 and 12-19 at their own
  // offsets.
  Result<std::string> chunked = bytes();
  ASSERT_TRUE(chunked.has_value()) << chunked.error().to_string();
  EXPECT_EQ(*chunked, whole);

  fake_->script(kGetFile, {packed_answer(file_info("klmno"), "http://s/pack", 10, 5)});
  // 206 is the partial-content status an object store returns for a range request.
  fake_->script("http://s/pack", {answer(206, "klmno")});
  Result<std::string> packed = bytes();
  ASSERT_TRUE(packed.has_value()) << packed.error().to_string();
  EXPECT_EQ(*packed, "klmno");
  const auto pack_request = fake_->requests().back();
  // The range header is the only header sent, so the signed pack URL is fetched without the
  // client's bearer token.
  EXPECT_EQ(pack_request.headers, (http::HeaderList{{"range", "bytes=10-14"}}));

  fake_->script(kGetFile, {inline_answer(file_info("tiny"), "tiny")});
  Result<std::string> inlined = bytes();
  ASSERT_TRUE(inlined.has_value()) << inlined.error().to_string();
  EXPECT_EQ(*inlined, "tiny");

  // Without a hash to check: cut to the record's size, and zeros when the
  // answer carries no content at all.
  v2::FileInfo unhashed = file_info("ab");
  // Clearing the hash turns the inline check off; the content is then only cut to the record's
  // size.
  unhashed.hash.clear();
  // Six inline bytes against a record of size 2 come back as "ab".
  fake_->script(kGetFile, {inline_answer(unhashed, "abcdef")});
  EXPECT_EQ(bytes(), "ab");
  v2::GetFileResponse no_content;
  no_content.file = unhashed;
  // A file record with no content at all yields its size in zero bytes: size 2 gives "\0\0".
  fake_->script(kGetFile, {answer(200, wire::encode(no_content))});
  EXPECT_EQ(bytes(), std::string(2, '\0'));
  v2::GetFileResponse nothing;
  // No file record and no content yields an empty string.
  fake_->script(kGetFile, {answer(200, wire::encode(nothing))});
  EXPECT_EQ(bytes(), "");
}

TEST_F(DownloadFileTest, BadContentFailsWithItsOwnMessage) {
  const std::string whole = "0123456789";
  const std::string other = blake3_hex("something else");
  struct Case {
    const char* name;
    http::HttpResult get_file;
    std::vector<std::pair<std::string, http::HttpResult>> objects;
    std::string want;
  };
  // Both responses are bare: no file record and no version, so each reaches only its shape check.
  v2::GetFileResponse packed_no_entry;
  packed_no_entry.content = v2::PackedFileContent{};
  v2::GetFileResponse chunked_no_version;
  chunked_no_version.content = v2::ChunkedFileContent{};
  // The gap case traces as follows: the first chunk covers bytes 0-3, so the next must start at 4,
  // but it starts at 5. The short case covers 4 of 10 bytes and fails before any chunk request is
  // made.
  const std::vector<Case> cases = {
      {"short chunk",
       chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 5)), chunk("http://s/b", 5, whole.substr(5))}),
       {{"http://s/a", answer(200, whole.substr(0, 5))}, {"http://s/b", answer(200, "5678")}},
       "transport error: download chunk at offset 5 returned 4 bytes, expected 5"},
      {"corrupted chunk",
       chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 5)), chunk("http://s/b", 5, whole.substr(5))}),
       {{"http://s/a", answer(200, whole.substr(0, 5))}, {"http://s/b", answer(200, "5678X")}},
       "data_loss: download chunk at offset 5 failed hash validation: expected " + blake3_hex(whole.substr(5)) +
           ", got " + blake3_hex("5678X")},
      {"corrupted pack range",
       packed_answer(file_info("abc"), "http://s/p", 3, 3),
       {{"http://s/p", answer(206, "abX")}},
       "data_loss: packed range at offset 3 failed hash validation: expected " + blake3_hex("abc") + ", got " +
           blake3_hex("abX")},
      {"short pack range",
       packed_answer(file_info("abc"), "http://s/p", 3, 3),
       {{"http://s/p", answer(206, "ab")}},
       "transport error: packed range at offset 3 returned 2 bytes, expected 3"},
      {"corrupted inline content", inline_answer(file_info("abc"), "abX"),
       {},
       "data_loss: inline content failed hash validation: expected " + blake3_hex("abc") + ", got " +
           blake3_hex("abX")},
      {"inline content short of the size", inline_answer(file_info("abc"), "ab"),
       {},
       "transport error: inline content returned 2 bytes, expected 3"},
      {"a gap between chunks",
       chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 4)), chunk("http://s/b", 5, whole.substr(5))}),
       {},
       "transport error: chunked content has a chunk at offset 5 where 4 was expected"},
      {"chunks short of the size",
       chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 4))}),
       {},
       "transport error: chunked content covers 4 bytes of a file of 10 bytes"},
      {"pack without entry", answer(200, wire::encode(packed_no_entry)), {},
       "transport error: packed content missing pack entry"},
      {"chunks without version", answer(200, wire::encode(chunked_no_version)), {},
       "transport error: GetFile returned chunked content without a version"},
  };
  for (const auto& c : cases) {
    // A fresh transport per case keeps one case's unused scripts from answering the next; client()
    // picks it up.
    fake_ = FakeTransport::create();
    fake_->script(kGetFile, {c.get_file});
    for (const auto& [url, result] : c.objects) fake_->script(url, {result});
    Result<std::string> got = bytes();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.want) << c.name;
    // Checks that fail on the answer alone fetch nothing.
    if (c.objects.empty()) {
      // Only the GetFile request itself was recorded.
      EXPECT_EQ(fake_->requests().size(), 1u) << c.name;
    }
    // A hash mismatch is not retried: the store returned what it holds.
    for (const auto& [url, result] : c.objects) EXPECT_EQ(fake_->count(url), 1u) << c.name;
  }
}

// A chunk whose hash field is empty is written after only its length check.
TEST_F(DownloadFileTest, AnEmptyChunkHashIsAcceptedUnhashed) {
  fake_->script(kGetFile, {chunked_answer(file_info("abc"), {chunk("http://s/a", 0, "abc", false)})});
  fake_->script("http://s/a", {answer(200, "abc")});
  EXPECT_EQ(bytes(), "abc");
}

// The first GetFile asks for the tip, and the refresh after a rejected URL must name the version
// that first answer reported.
TEST_F(DownloadFileTest, RejectedUrlsAreRefreshedFromTheAnswersVersion) {
  const std::string whole = "0123456789";
  v2::GetFileRequest first_seen;
  fake_->script(kGetFile, {chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 5)),
                                                             chunk("http://s/old", 5, whole.substr(5))}),
                           chunked_answer(file_info(whole), {chunk("http://s/a2", 0, whole.substr(0, 5)),
                                                             chunk("http://s/new", 5, whole.substr(5))})});
  fake_->script("http://s/a", {answer(200, whole.substr(0, 5))});
  // A 403 from a signed URL triggers a GetFile refresh instead of a plain retry of the same URL.
  fake_->script("http://s/old", {answer(403)});
  // A second rejection of the fresh URL is retried like any failed status.
  fake_->script("http://s/new", {answer(403), answer(200, whole.substr(5))});
  Result<std::string> got = bytes();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, whole);
  const auto gets = get_file_requests(*fake_);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(pinned_id(gets[0]), std::nullopt);  // the tip
  EXPECT_EQ(pinned_id(gets[1]), 42u);           // exactly the version answered first
  EXPECT_EQ(gets[1].path, "dir/f");
  // Exactly one backoff sleep is recorded across the refresh and the retried 403.
  EXPECT_EQ(clock_.sleeps().size(), 1u);

  fake_ = FakeTransport::create();
  fake_->script(kGetFile, {packed_answer(file_info("abc"), "http://s/p", 0, 3),
                           packed_answer(file_info("abc"), "http://s/p2", 0, 3)});
  // A 401 is handled like the 403 above: the pack URL is refreshed from version 42.
  fake_->script("http://s/p", {answer(401)});
  fake_->script("http://s/p2", {answer(206, "abc")});
  EXPECT_EQ(bytes(), "abc");
  EXPECT_EQ(pinned_id(get_file_requests(*fake_).at(1)), 42u);

  // A refresh that does not name the chunk again fails the download.
  fake_ = FakeTransport::create();
  // The refreshed answer lists a chunk only at offset 1, so the lookup for offset 0 finds nothing.
  fake_->script(kGetFile, {chunked_answer(file_info("abc"), {chunk("http://s/a", 0, "abc")}),
                           chunked_answer(file_info("abc"), {chunk("http://s/b", 1, "bc")})});
  fake_->script("http://s/a", {answer(403)});
  Result<std::string> lost = bytes();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().to_string(), "transport error: URL refresh returned no matching chunk at offset 0");
}

// download_packed is called directly with an empty GetFileRequest, since neither case may reach
// the network or a refresh.
TEST_F(DownloadFileTest, PackRangesThatNeedNoOrNoPossibleRequest) {
  v2::SignedPackEntryRef empty;
  empty.signed_download_uri = "http://s/p";
  // A size of 0 returns empty bytes without a request, even with an expected hash of "".
  Result<http::SharedBytes> none = rt_.run(download_packed(client(), v2::GetFileRequest{}, empty, "", 3));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->size(), 0u);

  v2::SignedPackEntryRef overflowing = empty;
  // The last byte would be offset + size - 1, which is max + 1 and does not fit in 64 bits. The
  // call fails before any request is made.
  overflowing.offset = std::numeric_limits<std::uint64_t>::max() - 1;
  overflowing.size = 3;
  Result<http::SharedBytes> overflow = rt_.run(download_packed(client(), v2::GetFileRequest{}, overflowing, "", 3));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(),
            "transport error: packed range at offset 18446744073709551614 of 3 bytes overflows 64 bits");
  // Neither range sent anything to the transport.
  EXPECT_TRUE(fake_->requests().empty());
}

class DownloadToFileTest : public DownloadFileTest {
 protected:
  // Names are sorted so comparisons do not depend on the order the directory yields them.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each test gets its own scratch directory, so entries() sees only what the test and the
  // download created.
  testing::ScratchDir scratch_{"download_file"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(DownloadToFileTest, AFailedDownloadLeavesTheDestinationAsItWas) {
  const std::string whole = "0123456789";
  const fs::path existing = dir_ / "existing";
  // The destination that the first two cases would overwrite, and whose content must survive.
  std::ofstream(existing) << "precious";
  fs::create_directories(dir_ / "sub");
  struct Case {
    const char* name;
    fs::path target;
    http::HttpResult chunk_answer;
  };
  const Case kCases[] = {
      {"corrupted into an existing file", existing, answer(200, "5678X")},
      {"cut short into an existing file", existing, answer(200, "567")},
      {"store down into a new file", dir_ / "sub" / "new", answer(404)},
  };
  for (const auto& c : kCases) {
    fake_ = FakeTransport::create();
    fake_->script(kGetFile, {chunked_answer(file_info(whole), {chunk("http://s/a", 0, whole.substr(0, 5)),
                                                               chunk("http://s/b", 5, whole.substr(5))})});
    fake_->script("http://s/a", {answer(200, whole.substr(0, 5))});
    // Three answers give each default retry attempt a scripted reply. Only the 404 case uses all
    // three, since a short or corrupted chunk fails on its first attempt.
    fake_->script("http://s/b", {c.chunk_answer, c.chunk_answer, c.chunk_answer});
    Result<void> got = rt_.run(download_to_file(client(), request(), c.target.string()));
    ASSERT_FALSE(got.has_value()) << c.name;
    // Checked in every case, including the one that targets a new file elsewhere.
    EXPECT_EQ(testing::read_file(existing), "precious") << c.name;
    // A failed download into a missing path must not create it, even though its parent exists.
    EXPECT_FALSE(fs::exists(dir_ / "sub" / "new")) << c.name;
    // No temporary file is left behind either.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"existing", "sub"})) << c.name;
    EXPECT_TRUE(entries(dir_ / "sub").empty()) << c.name;
  }
}

TEST_F(DownloadToFileTest, ASuccessfulDownloadReplacesTheFileWithItsModeAndTime) {
  const fs::path target = dir_ / "a" / "b" / "f";
  fs::create_directories(target.parent_path());
  // The old content is longer than the new bytes, so any leftover tail would show up if the file
  // were written in place rather than replaced.
  std::ofstream(target) << "an old and much longer content";
  v2::FileInfo info = file_info("0123456789");
  // 0100751 carries the regular-file type bits along with permissions 0751; the check below
  // compares only the low twelve bits.
  info.mode = 0100751;
  protos::Timestamp at;
  // Both seconds and nanoseconds are compared exactly after the download.
  at.seconds = 1'600'000'000;
  at.nanos = 5;
  info.updated_at = at;
  fake_->script(kGetFile, {chunked_answer(info, {chunk("http://s/a", 0, "01234"), chunk("http://s/b", 5, "56789")})});
  fake_->script("http://s/a", {answer(200, "01234")});
  fake_->script("http://s/b", {answer(200, "56789")});
  Result<void> got = rt_.run(download_to_file(client(), request(), target.string()));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(testing::read_file(target), "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // Only the final file remains beside the target; no temporary is left.
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"f"});

  // A symbolic link at the destination is replaced, not written through.
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir_ / "link";
  // The link points at a file outside the download, whose content must stay "keep".
  fs::create_symlink(victim, link);
  fake_->script(kGetFile, {inline_answer(file_info("new"), "new")});
  ASSERT_TRUE(rt_.run(download_to_file(client(), request(), link.string())).has_value());
  // The link itself is replaced by a regular file holding the new bytes.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "new");
  EXPECT_EQ(testing::read_file(victim), "keep");
}

}  // namespace
}  // namespace orvik::volume
