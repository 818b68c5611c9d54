/*
 * Checks the scripted fake transport used in place of curl. It hands out the answers queued for a
 * URL in order and routes a body into a response sink when one is set. Once the queue is empty it
 * fails the request, and it records every request it receives for later inspection.
 */
#include "http/testing/fake_transport.h"

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http/testing/test_runtime.h"

namespace orvik::http::testing {
namespace {

// Records what a sink is given.
struct StringSink : ResponseSink {
  // Clears anything left by earlier writes, so the text holds the body of one answer only.
  void start() override { text.clear(); }
  std::expected<void, std::string> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

TEST(FakeTransportTest, AnswersInScriptOrderAndRecordsRequests) {
  TestRuntime rt;
  auto fake = FakeTransport::create();
  fake->script("u", {answer(429, "slow", {{"Retry-After", "2"}}), answer(200, "done")});
  const HttpClient client(fake);
  auto first = rt.run(client.request(HttpMethod::kPost, "u", {{"a", "1"}}, SharedBytes(std::string("x"))));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 429);
  // A Retry-After value of 2 seconds becomes 2000 ms.
  EXPECT_EQ(first->retry_after_ms, 2000u);
  auto sink = std::make_shared<StringSink>();
  HttpRequest second = make_request(HttpMethod::kGet, "u", {});
  second.sink = sink;
  auto got = rt.run(client.send(std::move(second)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(sink->text, "done");
  auto third = rt.run(client.request(HttpMethod::kGet, "u", {}));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, "no scripted answer for u");
  // The count includes the third request, which got no answer.
  EXPECT_EQ(fake->count("u"), 3u);
  const auto seen = fake->requests();
  EXPECT_EQ(seen[0].method, HttpMethod::kPost);
  EXPECT_EQ(seen[0].body, "x");
  EXPECT_EQ(seen[0].headers, (HeaderList{{"a", "1"}}));
}

}  // namespace
}  // namespace orvik::http::testing
