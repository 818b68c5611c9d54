// The signed-URL retry loop against the real local object store (nginx with
// secure links and a rate limit, behind the fault-injecting proxy).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/testing/test_runtime.h"
#include "runtime/time.h"
#include "volume/testing/line_helper.h"
#include "volume/transport/signed_request.h"
#include "volume/testing/virtual_clock.h"

namespace orvik::volume {
namespace {

// testing/object_store_helper.py as a child process, one command per line.
class ObjectStore {
 public:
  // Ready only when the helper process started and its first line is "ready"; helper_ is built
  // before this body runs because member initializers run first.
  ObjectStore() { ready_ = helper_.started() && helper_.read_line() == "ready"; }

  [[nodiscard]] bool ready() const { return ready_; }

  std::string command(const std::string& line) { return helper_.command(line); }
  // The last token is 1 for a link on the rate-limited path and 0 otherwise; a negative
  // expires_in, as used below, gives a link that is already expired.
  std::string sign(const std::string& key, const std::string& method, int expires_in = 600, bool limited = false) {
    return command("sign " + key + " " + method + " " + std::to_string(expires_in) + (limited ? " 1" : " 0"));
  }
  // Makes the store answer the next count requests with status. With "-" no retry hint is sent and
  // the loop falls back to its jittered delay, while "1" makes a 503 wait 1000 ms.
  void fail(int count, int status, const std::string& retry_after = "-") {
    command("fail " + std::to_string(count) + " " + std::to_string(status) + " " + retry_after);
  }
  /// (unix seconds, status) of each request whose URI starts with `prefix`.
  std::vector<std::pair<double, int>> log(const std::string& prefix) {
    // The reply holds entries separated by ';', each a time and a status separated by whitespace;
    // an entry that doesn't parse as both is skipped.
    std::vector<std::pair<double, int>> out;
    std::istringstream entries(command("log " + prefix));
    std::string entry;
    while (std::getline(entries, entry, ';')) {
      std::istringstream fields(entry);
      double time = 0;
      int status = 0;
      if (fields >> time >> status) out.emplace_back(time, status);
    }
    return out;
  }

 private:
  testing::LineHelper helper_{{ORVIK_TEST_PYTHON, ORVIK_TEST_OBJECT_STORE_HELPER, ORVIK_TEST_LOCAL_DIR}};
  bool ready_ = false;
};

using testing::VirtualClock;

// Each call returns the captured SharedBytes, so every attempt sends the same bytes.
BodyProducer body_of(std::string bytes) {
  http::SharedBytes shared(std::move(bytes));
  return [shared] { return shared; };
}

// A refresher result that completes at once with the given url.
runtime::Task<Result<std::string>> ready_url(std::string url) { co_return url; }

class SignedRequestNginxTest : public ::testing::Test {
 protected:
  // One helper process serves every test of the suite.
  static void SetUpTestSuite() { store_ = new ObjectStore(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(store_->ready()) << "the local object store did not start"; }

  // A PUT with no rate limit; its waits go to the virtual clock and are read back through
  // time_.sleeps().
  Result<http::HttpResponse> put(const std::string& label, const std::string& url, std::string bytes,
                                 std::uint32_t max_attempts, UrlRefresher refresher = {}) {
    return rt_.run(signed_request_with_retry(transport_, label, http::HttpMethod::kPut, url,
                                             {{"content-type", "application/octet-stream"}}, body_of(std::move(bytes)),
                                             max_attempts, std::nullopt, std::move(refresher), time_.clock()));
  }

  static ObjectStore* store_;
  http::testing::TestRuntime rt_;
  http::HttpClient transport_;
  VirtualClock time_;
};

ObjectStore* SignedRequestNginxTest::store_ = nullptr;

TEST_F(SignedRequestNginxTest, PutThenRangedGet) {
  auto stored = put("upload chunk", store_->sign("aa/put-get", "PUT"), "0123456789", 3);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->status, 201);
  EXPECT_EQ(store_->command("object aa/put-get"), "30313233343536373839");

  // bytes=2-5 is inclusive, so four bytes come back with status 206.
  auto ranged = rt_.run(signed_request_with_retry(transport_, "download pack", http::HttpMethod::kGet,
                                                  store_->sign("aa/put-get", "GET"), {{"range", "bytes=2-5"}}, {}, 3,
                                                  std::nullopt, {}, time_.clock()));
  ASSERT_TRUE(ranged.has_value()) << ranged.error().to_string();
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "2345");
}

TEST_F(SignedRequestNginxTest, ExpiredLinkIsRefreshedWithoutCountingAnAttempt) {
  const std::string fresh = store_->sign("aa/expired", "PUT");
  UrlRefresher refresher = [fresh] { return ready_url(fresh); };
  // Signed with expires -10, the link is already expired; the refresh replaces it without spending
  // the single attempt, so no sleep is recorded.
  auto stored = put("upload chunk", store_->sign("aa/expired", "PUT", -10), "x", 1, refresher);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(stored->status, 201);
  EXPECT_TRUE(time_.sleeps().empty());

  // A rejected link after the refresh is an ordinary failure, then the
  // attempts run out. (A link signed for GET is a forged one for PUT.)
  const std::string forged = store_->sign("aa/forged", "GET");
  UrlRefresher to_forged = [forged] { return ready_url(forged); };
  // The first 403 triggers the refresh. The refreshed link is still GET-signed, so its 403 spends
  // attempt 1 with one jittered sleep, and the next 403 spends attempt 2 and returns the last
  // error.
  auto refused = put("upload chunk", store_->sign("aa/forged", "GET"), "x", 2, to_forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "transport error: upload chunk failed: HTTP 403");
  EXPECT_EQ(time_.sleeps().size(), 1u);
}

TEST_F(SignedRequestNginxTest, UnavailableWithHintThenExhaustion) {
  // One 503 with a 1-second hint: the second try succeeds after one recorded 1000 ms sleep.
  store_->fail(1, 503, "1");
  auto stored = put("upload pack", store_->sign("aa/busy", "PUT"), "y", 3);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{1000});

  // Three 503s without a hint and max_attempts 3 give two jittered sleeps (base 250, then 500).
  // They follow the earlier 1000 because time_ keeps recording across the test.
  store_->fail(3, 503);
  const std::string url = store_->sign("aa/busy", "PUT");
  auto exhausted = put("upload pack", url, "y", 3);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().to_string(), "transport error: upload pack failed: HTTP 503 after 3 attempts");
  EXPECT_EQ(time_.sleeps(), (std::vector<std::uint64_t>{1000, jittered_retry_delay_ms(250, url, 1),
                                                        jittered_retry_delay_ms(500, url, 2)}));
}

TEST_F(SignedRequestNginxTest, ACutOffBodyIsATransportFailureAndIsRetried) {
  auto stored = put("upload chunk", store_->sign("aa/cut", "PUT"), "abcdef", 1);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  // drop 1 cuts off the next response body; the partial answer comes back as a failure without a
  // response, so with two attempts the second try succeeds after one sleep with base 250.
  store_->command("drop 1");
  const std::string url = store_->sign("aa/cut", "GET");
  auto fetched = rt_.run(signed_request_with_retry(transport_, "download chunk", http::HttpMethod::kGet, url, {}, {}, 2,
                                                   std::nullopt, {}, time_.clock()));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().to_string();
  EXPECT_EQ(fetched->body, "abcdef");
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, url, 1)});

  store_->command("drop 1");
  // With one attempt the cut-off response is final, and the error carries the reworded transport
  // text with the download verb.
  auto cut = rt_.run(signed_request_with_retry(transport_, "download chunk", http::HttpMethod::kGet, url, {}, {}, 1,
                                               std::nullopt, {}, time_.clock()));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message().starts_with(
      "The object-store request failed before receiving a response. Client error: download chunk failed while "
      "trying to download. Original error: "))
      << cut.error().message();
}

// Uses the real clock (the default Clock argument), because the store's rate limit runs in real
// time. Copies of a Throttle share one target, so each request of the operation waits for any 429
// another one met.
runtime::Task<Result<http::HttpResponse>> put_after(http::HttpClient transport, std::string url, Throttle throttle,
                                                    int delay_ms) {
  co_await runtime::sleep_for(std::chrono::milliseconds(delay_ms));
  RateLimit limit{throttle, 8};
  BodyProducer body = body_of("later");
  // Named, not brace-built in the co_await (g++ 12 miscompiles that).
  http::HeaderList headers;
  UrlRefresher no_refresh;
  co_return co_await signed_request_with_retry(transport, "upload chunk", http::HttpMethod::kPut, std::move(url),
                                               std::move(headers), std::move(body), 3, limit, std::move(no_refresh));
}

TEST_F(SignedRequestNginxTest, RateLimitHoldsBackEveryRequestOfTheOperation) {
  // nginx allows one request per 100 ms on the limited prefix and answers
  // 429 with "Retry-After: 1" beyond that.
  const std::string warm = store_->sign("rl/warm", "PUT", 600, true);
  const std::string first = store_->sign("rl/first", "PUT", 600, true);
  const std::string second = store_->sign("rl/second", "PUT", 600, true);
  // The warm-up uses up the path's allowance, so first, sent right after it, meets a 429 with a
  // 1-second hint.
  auto warmed = put("upload chunk", warm, "w", 1);
  ASSERT_TRUE(warmed.has_value());

  Throttle shared;
  // second is spawned first but sleeps 300 ms, by which time first has raised the shared throttle,
  // so second waits until first's back-off ends.
  auto later = boost::asio::co_spawn(rt_.executor(), put_after(transport_, second, shared, 300), boost::asio::use_future);
  auto now = boost::asio::co_spawn(rt_.executor(), put_after(transport_, first, shared, 0), boost::asio::use_future);
  auto first_result = now.get();
  auto second_result = later.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().to_string();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().to_string();

  auto first_log = store_->log("/limited/o/rl/first");
  auto second_log = store_->log("/limited/o/rl/second");
  ASSERT_GE(first_log.size(), 2u);
  ASSERT_FALSE(second_log.empty());
  EXPECT_EQ(first_log.front().second, 429);
  // The second request started only after the back-off the first one met.
  EXPECT_GE(second_log.front().first, first_log.front().first + 0.95);
  // first's own retry also comes about a second after its 429; 0.95 leaves room for timer slack.
  EXPECT_GE(first_log[1].first, first_log.front().first + 0.95);

  // With no rate-limit retries left the loop gives up at once.
  auto warm_again = put("upload chunk", warm, "w", 1);
  // With max_retries 0, delay_for(1) has no value, so the first 429 fails with a count of 0 and
  // spends no attempt.
  RateLimit none{Throttle(), 0};
  auto gave_up = rt_.run(signed_request_with_retry(transport_, "upload chunk", http::HttpMethod::kPut,
                                                   store_->sign("rl/none", "PUT", 600, true), {}, body_of("n"), 3,
                                                   none, {}, time_.clock()));
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().to_string(), "transport error: upload chunk failed: HTTP 429 after 0 rate-limit backoffs");
}

}  // namespace
}  // namespace orvik::volume
