// Uploads that meet a misbehaving object store: the local platform's fault
// proxy spoils chosen object PUTs (429 storms, 503s, resets, truncated
// answers, a store that keeps half a body, expired links). Each upload ends
// in success within its retries, or in the retry loop's error with nothing
// committed, and the store never serves a wrong object to a commit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "logging/capture_sink.h"
#include "volume/client.h"
#include "volume/testing/volume_platform_test.h"
#include "volume/upload/upload_planner.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;

class SinkFaultsPlatformTest : public testing::VolumePlatformTest {
 protected:
  SinkFaultsPlatformTest() : testing::VolumePlatformTest(/*with_faults=*/true) {}

  void SetUp() override {
    testing::VolumePlatformTest::SetUp();
    if (HasFatalFailure()) return;
    sink_ = logging::CaptureSink::install();
    ASSERT_NE(sink_, nullptr);
    logging::set_max_level(logging::LevelFilter::Debug);
    sink_->take();
  }
  void TearDown() override { logging::set_max_level(logging::LevelFilter::Off); }

  /// The warnings of the signed-URL retry loop since the last call.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : sink_->take()) {
      if (r.level == logging::Level::Warn && r.target == "orvik_volume_client::client") out.push_back(r.message);
    }
    return out;
  }

  std::uint64_t count(const std::string& command) { return std::stoull(helper_.command(command)); }

  logging::CaptureSink* sink_ = nullptr;
};

UploadFile memory_file(std::string path, std::string bytes) {
  UploadFile f;
  f.path = std::move(path);
  f.content = UploadContent::bytes(http::SharedBytes(std::move(bytes)));
  return f;
}

// A warning matches when equal, or, for an expected text ending in
// "backoff_ms=LOW..HIGH", when it has that text before it and a back-off in
// the range: jittered waits depend on the signed URL's bytes.
::testing::AssertionResult warning_matches(const std::string& want, const std::string& got) {
  const auto dots = want.rfind("..");
  const auto eq = want.rfind("backoff_ms=");
  if (dots == std::string::npos || eq == std::string::npos || dots < eq) {
    if (want == got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want \"" << want << "\", got \"" << got << "\"";
  }
  const std::string head = want.substr(0, eq + 11);
  const std::uint64_t low = std::stoull(want.substr(eq + 11, dots - eq - 11));
  const std::uint64_t high = std::stoull(want.substr(dots + 2));
  if (!got.starts_with(head)) return ::testing::AssertionFailure() << "want \"" << want << "\", got \"" << got << "\"";
  const std::uint64_t ms = std::stoull(got.substr(head.size()));
  if (ms < low || ms > high) return ::testing::AssertionFailure() << got << " waits outside " << low << ".." << high;
  return ::testing::AssertionSuccess();
}

struct FaultCase {
  const char* name;
  std::vector<std::string> commands = {};  // helper commands queued before the upload
  std::uint64_t max_chunk_retries = 3;
  std::uint64_t max_rate_limit_retries = 8;
  std::vector<std::string> warnings = {};  // the retry loop's warnings, in order
  std::uint64_t min_elapsed_ms = 0;   // the waits the warnings announce, really taken
  const char* error_prefix = "";      // "" when the upload must land
  bool every_fault_met = true;
};

// One small file gives one data pack, so exactly one object PUT meets each fault.
TEST_F(SinkFaultsPlatformTest, OnePutMeetsEachFaultAndEndsInSuccessOrTheRetryLoopsError) {
  const std::vector<FaultCase> cases = {
      {.name = "429 storm, the waits double",
       .commands = {"fault status 3 status=429"},
       .warnings = {"upload pack rate limited status=429 backoff_ms=1000",
                    "upload pack rate limited status=429 backoff_ms=2000",
                    "upload pack rate limited status=429 backoff_ms=4000"},
       .min_elapsed_ms = 7000},
      {.name = "429 with retry-after",
       .commands = {"fault status 2 status=429 retry_after=1"},
       .warnings = {"upload pack rate limited status=429 backoff_ms=1000",
                    "upload pack rate limited status=429 backoff_ms=1000"},
       .min_elapsed_ms = 2000},
      {.name = "503 without retry-after",
       .commands = {"fault status 2 status=503"},
       .warnings = {"upload pack unavailable attempt=1/3 backoff_ms=250..312",
                    "upload pack unavailable attempt=2/3 backoff_ms=500..625"},
       .min_elapsed_ms = 750},
      {.name = "503 with retry-after",
       .commands = {"fault status 1 status=503 retry_after=1"},
       .warnings = {"upload pack unavailable attempt=1/3 backoff_ms=1000"},
       .min_elapsed_ms = 1000},
      {.name = "reset while the body is sent", .commands = {"fault reset 1"}},
      {.name = "reset after the store answered", .commands = {"fault reset 1 relay"}},
      {.name = "answer cut short before the store saw the body", .commands = {"fault truncate 1"}},
      {.name = "answer cut short after the object landed", .commands = {"fault truncate 1 relay"}},
      {.name = "expired link, refreshed once", .commands = {"expire 1"},
       .warnings = {"upload pack signed URL rejected status=403 refreshing"}},
      {.name = "503s exhaust the attempts",
       .commands = {"fault status 3 status=503 retry_after=0"},
       .warnings = {"upload pack unavailable attempt=1/3 backoff_ms=0",
                    "upload pack unavailable attempt=2/3 backoff_ms=0"},
       .error_prefix = "transport error: upload pack failed: HTTP 503 after 3 attempts"},
      {.name = "429s exhaust the rate-limit back-offs",
       .commands = {"fault status 3 status=429 retry_after=0"},
       .max_rate_limit_retries = 2,
       .warnings = {"upload pack rate limited status=429 backoff_ms=0",
                    "upload pack rate limited status=429 backoff_ms=0"},
       .error_prefix = "transport error: upload pack failed: HTTP 429 after 2 rate-limit backoffs"},
      {.name = "resets exhaust the attempts",
       .commands = {"fault reset 6"},
       .max_chunk_retries = 2,
       .error_prefix = "transport error: The object-store request failed before receiving a response. "
                       "Client error: upload pack failed",
       // libcurl itself resends once when a reused connection dies before any answer byte,
       // so two attempts meet two to four resets.
       .every_fault_met = false},
      {.name = "a link that stays expired after its refresh",
       .commands = {"expire 2"},
       .max_chunk_retries = 2,
       .warnings = {"upload pack signed URL rejected status=403 refreshing"},
       .error_prefix = "transport error: upload pack failed: HTTP 403"},
  };
  const VolumeClient client(base_url_, BearerSession(token_));
  int n = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = "v" + std::to_string(n++);
    ASSERT_TRUE(run(client.create_volume(volume, std::nullopt)).has_value());
    for (const std::string& command : c.commands) ASSERT_EQ(helper_.command(command), "ok") << command;
    warnings();

    UploadRequest request;
    request.volume = volume;
    request.files = {memory_file("dir/only.txt", "the bytes of " + volume)};
    UploadConfig config;
    config.max_chunk_retries = c.max_chunk_retries;
    config.max_rate_limit_retries = c.max_rate_limit_retries;
    const auto started = std::chrono::steady_clock::now();
    auto result = run(upload_files(client, request, config));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    if (*c.error_prefix == '\0') {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ((*result)[0].result, v2::CommitResult::kCommitted);
      EXPECT_EQ(listed(client, volume), std::set<std::string>{"dir/only.txt"});
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().to_string().starts_with(c.error_prefix)) << result.error().to_string();
      EXPECT_TRUE(listed(client, volume).empty());
    }
    const std::vector<std::string> seen = warnings();
    ASSERT_EQ(seen.size(), c.warnings.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(warning_matches(c.warnings[i], seen[i]));
    EXPECT_GE(elapsed, static_cast<std::int64_t>(c.min_elapsed_ms));
    if (c.every_fault_met) {
      EXPECT_EQ(helper_.command("pending"), "0");
    }
    ASSERT_EQ(helper_.command("clear"), "ok");
    EXPECT_EQ(helper_.command("wrong"), "-");
  }
}

// A rate-limited PUT holds back every other PUT of the same upload: a
// 429 for the first objects raises the operation's one throttle.
TEST_F(SinkFaultsPlatformTest, A429StormAcrossManyObjectsEndsInOneCommit) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  UploadRequest request;
  request.volume = "v";
  std::set<std::string> want;
  for (int i = 0; i < 6; ++i) {
    // Larger than an 8 KiB pack: six chunk-path files of three distinct chunks.
    std::string bytes(3 * 4096, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(j / 4096 * 31 + i * 7 + j % 13);
    request.files.push_back(memory_file("f" + std::to_string(i), std::move(bytes)));
    want.insert("f" + std::to_string(i));
  }
  UploadConfig config;
  config.chunk_size = 4096;
  config.max_pack_bytes = 8192;
  ASSERT_EQ(helper_.command("fault status 8 status=429 retry_after=1"), "ok");
  const auto started = std::chrono::steady_clock::now();
  auto result = run(upload_files(client, request, config));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(listed(client), want);
  const std::vector<std::string> seen = warnings();
  EXPECT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);
  for (const std::string& w : seen) EXPECT_TRUE(w.ends_with(" rate limited status=429 backoff_ms=1000")) << w;
  EXPECT_GE(elapsed, 1000);
  EXPECT_EQ(helper_.command("pending"), "0");
  EXPECT_EQ(count("puts"), 18u);
  EXPECT_EQ(helper_.command("wrong"), "-");
}

// Only the rejected object asks for a fresh link; the other objects of the
// same upload keep theirs.
TEST_F(SinkFaultsPlatformTest, AnExpiredLinkIsRefreshedForThatObjectOnly) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  UploadRequest request;
  request.volume = "v";
  std::string big(3 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  request.files = {memory_file("small", "small file"), memory_file("big", big)};
  UploadConfig config;
  config.chunk_size = 1024;
  config.max_pack_bytes = 2048;
  config.chunk_concurrency = 4;  // windows of two chunks: two URL requests for "big", one for the pack
  const std::uint64_t calls_before = count("calls RequestUploadURLs");
  ASSERT_EQ(helper_.command("expire 1"), "ok");
  auto result = run(upload_files(client, request, config));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(listed(client), (std::set<std::string>{"big", "small"}));
  const std::vector<std::string> seen = warnings();
  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen[0].ends_with(" signed URL rejected status=403 refreshing")) << seen[0];
  EXPECT_EQ(count("calls RequestUploadURLs") - calls_before, 3u + 1u);
  EXPECT_EQ(count("puts"), 4u);
}

// A store that answers success after keeping only half of a body holds a
// wrong object: the commit that names it is refused, and the next upload
// of the same files sends the object again and lands.
TEST_F(SinkFaultsPlatformTest, AnObjectTheStoreCutShortIsRefusedAtCommitAndResentNextTime) {
  const VolumeClient client(base_url_, BearerSession(token_));
  ASSERT_TRUE(run(client.create_volume("v", std::nullopt)).has_value());
  UploadRequest request;
  request.volume = "v";
  request.files = {memory_file("a.txt", "a file the store will cut in half")};
  ASSERT_EQ(helper_.command("fault short 1"), "ok");
  auto first = run(upload_files(client, request, UploadConfig{}));
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().to_string().starts_with("failed_precondition: ")) << first.error().to_string();
  EXPECT_TRUE(first.error().to_string().ends_with(" was not uploaded")) << first.error().to_string();
  EXPECT_TRUE(listed(client).empty());
  EXPECT_NE(helper_.command("wrong"), "-");

  auto second = run(upload_files(client, request, UploadConfig{}));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(listed(client), std::set<std::string>{"a.txt"});
  EXPECT_EQ(helper_.command("wrong"), "-");
  EXPECT_EQ(count("puts"), 2u);
}

}  // namespace
}  // namespace orvik::volume
