// Ranged GETs of a remote source: the retry rule and its waits, the
// immediate failures, the bounds.
#include "volume/upload/remote_url_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "runtime/runtime.h"
#include "volume/content/remote_retry_delay.h"
#include "volume/testing/virtual_clock.h"
#include "volume/upload/upload_source.h"

namespace orvik::volume {
namespace {

using http::testing::answer;
using http::testing::failure;
using http::testing::FakeTransport;

// The fake is scripted for this URL, and the expected waits below are computed from the same URL,
// offset 1 and attempt numbers.
constexpr const char* kUrl = "http://store/object?sig=1";

// The fake answers each attempt with the next entry of `script`. `attempts` is the number of GETs
// expected to reach the URL, and `waits` the number of retry sleeps the virtual clock must record.
struct Case {
  const char* name;
  std::vector<http::HttpResult> script;
  const char* want_body;  // null: fails with `want_error`
  const char* want_error;
  std::size_t attempts;
  std::uint64_t waits;
};

TEST(RemoteUrlSourceTest, RetriesOnlyRateLimitsServerErrorsAndLostAnswers) {
  const std::vector<Case> cases = {
      {"first answer", {answer(206, "bcd")}, "bcd", nullptr, 1, 0},
      {"429 then 503 then ok", {answer(429), answer(503), answer(206, "bcd")}, "bcd", nullptr, 3, 2},
      {"reset then ok", {failure(http::HttpErrorKind::kReceive, "connection reset"), answer(206, "bcd")}, "bcd",
       nullptr, 2, 1},
      {"content-range agrees", {answer(206, "bcd", {{"Content-Range", "bytes 1-3/10"}})}, "bcd", nullptr, 1, 0},
      {"content-range without total", {answer(206, "bcd", {{"content-range", "bytes 1-3/*"}})}, "bcd", nullptr, 1,
       0},
      // The object is larger than declared: staging its first 10 bytes
      // would commit it cut short.
      {"object larger than declared", {answer(206, "bcd", {{"content-range", "bytes 1-3/11"}})}, nullptr,
       "transport error: remote object is 11 bytes, declared 10", 1, 0},
      {"other range answered", {answer(206, "cde", {{"content-range", "bytes 2-4/10"}})}, nullptr,
       "transport error: remote range at offset 1 answered content-range \"bytes 2-4/10\", expected bytes 1-3", 1,
       0},
      {"range ignored", {answer(200, "bcd")}, nullptr,
       "transport error: remote server ignored the range at offset 1 (HTTP 200)", 1, 0},
      {"three 500s", {answer(500), answer(502), answer(500)}, nullptr,
       "transport error: remote ranged GET failed: HTTP 500", 3, 2},
      {"three resets", {failure(http::HttpErrorKind::kReceive, "reset 1"), failure(http::HttpErrorKind::kReceive, "reset 2"),
        failure(http::HttpErrorKind::kReceive, "reset 3")}, nullptr, "transport error: reset 3", 3, 2},
      {"expired link", {answer(403)}, nullptr,
       "transport error: remote URL rejected ranged GET with HTTP 403, likely expired", 1, 0},
      {"not found", {answer(404)}, nullptr, "transport error: remote ranged GET failed: HTTP 404", 1, 0},
      {"short body", {answer(206, "bc")}, nullptr,
       "transport error: remote range at offset 1 returned 2 bytes, expected 3", 1, 0},
  };
  // Each case gets a fresh fake and a fresh virtual clock, so request counts and sleeps never
  // carry over from an earlier case.
  runtime::Runtime rt(2);
  for (const Case& c : cases) {
    auto fake = FakeTransport::create();
    fake->script(kUrl, c.script);
    testing::VirtualClock time;
    RemoteUrlSource source{kUrl, http::HttpClient(fake), 10, time.clock()};
    // The outer layer says whether the task ran to completion; the inner one whether the read
    // succeeded.
    auto outcome = rt.block_on(read_remote_range(source, 1, 3));
    ASSERT_TRUE(outcome.has_value()) << c.name;
    if (c.want_body != nullptr) {
      ASSERT_TRUE(outcome->has_value()) << c.name << ": " << outcome->error().to_string();
      EXPECT_EQ((*outcome)->view(), c.want_body) << c.name;
    } else {
      ASSERT_FALSE(outcome->has_value()) << c.name;
      EXPECT_EQ(outcome->error().to_string(), c.want_error) << c.name;
    }
    EXPECT_EQ(fake->count(kUrl), c.attempts) << c.name;
    std::vector<std::uint64_t> waits;
    // Attempt a is followed by remote_retry_delay_ms(url, 1, a), so a case with two waits expects
    // the delays for attempts 1 and 2, in that order.
    for (std::uint64_t a = 1; a <= c.waits; ++a) waits.push_back(remote_retry_delay_ms(kUrl, 1, a));
    EXPECT_EQ(time.sleeps(), waits) << c.name;
    // Every attempt, retries included, must carry the same range header.
    for (const auto& seen : fake->requests()) {
      EXPECT_EQ(seen.headers, (http::HeaderList{{"range", "bytes=1-3"}})) << c.name;
    }
  }
}

// All three refusals are checked against a fake that has no script, and none of them may send a
// request.
TEST(RemoteUrlSourceTest, RangesOutsideTheSourceAreRefusedWithoutARequest) {
  runtime::Runtime rt(1);
  auto fake = FakeTransport::create();
  // Going through UploadContent tests the bounds check of read_chunk as well as that of
  // read_remote_range.
  const UploadContent content = UploadContent::remote({kUrl, http::HttpClient(fake), 10, Clock::real()});
  EXPECT_EQ(content.size(), 10u);
  EXPECT_FALSE(content.file_metadata().has_value());
  const RemoteUrlSource source = *content.remote();
  // A read of 0 bytes at offset 10 passes, since 10+0 = 10 is not greater than 10, and returns no
  // bytes.
  auto empty = rt.block_on(read_chunk(content, 10, 0));
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // 8+3 = 11 is greater than the 10 declared bytes.
  auto past = rt.block_on(read_chunk(content, 8, 3));
  ASSERT_TRUE(past.has_value() && !past->has_value());
  EXPECT_EQ(past->error().to_string(), "transport error: remote read_chunk out of range: 8+3 > 10");
  // 2 + UINT64_MAX does not fit in 64 bits, so it cannot be compared with the size; the read must
  // report the overflow instead.
  auto overflow = rt.block_on(read_remote_range(source, 2, UINT64_MAX));
  ASSERT_TRUE(overflow.has_value() && !overflow->has_value());
  EXPECT_NE(overflow->error().to_string().find("overflows 64 bits"), std::string::npos);
  EXPECT_EQ(fake->requests().size(), 0u);
}

}  // namespace
}  // namespace orvik::volume
