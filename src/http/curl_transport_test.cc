/*
 * Exercises the HTTP client's default transport against a scripted local server, running each
 * request task to completion on a test runtime. The fixture owns one server, one runtime and one
 * default-constructed HttpClient that every test in the case uses. Tests check what the server
 * received by reading it back: the /echo path returns the method, the header lines and the body,
 * and the server's log and counters report which paths were hit and how often. The cases cover
 * header order and validation, bodies from memory and from file ranges, status handling with retry
 * hints, cancellation, the signed-URL limiter, curl's size limits, capped error bodies, redirects
 * and file sinks.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "http/testing/test_runtime.h"
#include "http/testing/test_server.h"

namespace orvik::http {
namespace {

using testing::ScriptedHttpServer;
using testing::TestRuntime;

class CurlTransportTest : public ::testing::Test {
 protected:
  // Stops each test at once if the scripted server failed to start, so a dead server is not
  // reported as a transport failure.
  void SetUp() override { ASSERT_TRUE(server_.running()); }

  // Blocks until the task finishes on the test runtime, so the requests in one test run strictly
  // one after another.
  HttpResult run(runtime::Task<HttpResult> task) { return rt_.run(std::move(task)); }

  ScriptedHttpServer server_;
  TestRuntime rt_;
  HttpClient transport_;
};

// The echo answer is the method line, one line per header, a blank line, and then the body; the
// assertions below check each of those parts.
TEST_F(CurlTransportTest, SendsHeadersInOrderWithDuplicatesAndThePostBody) {
  HeaderList headers{{"x-a", "1"}, {"X-B", "2"}, {"x-a", "3"}, {"x-empty", ""}};
  auto result = run(transport_.request(HttpMethod::kPost, server_.url("/echo"), headers, SharedBytes(std::string("hello"))));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  const std::string& echo = result->body;
  EXPECT_TRUE(echo.starts_with("POST\n")) << echo;
  // Both x-a values come back in their original positions around X-B, names keep the case they
  // were given, and an empty value is still sent.
  EXPECT_NE(echo.find("x-a: 1\nX-B: 2\nx-a: 3\nx-empty: \n"), std::string::npos) << echo;
  // No content type or expectation of curl's own.
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Expect"), std::string::npos) << echo;
  EXPECT_TRUE(echo.ends_with("\n\nhello")) << echo;
  // The echo answer carries no retry value, so the hint stays empty.
  EXPECT_FALSE(result->retry_after_ms.has_value());
}

TEST_F(CurlTransportTest, PutsALargeBodyWithoutWaitingForContinue) {
  // 3 << 20 is 3,145,728 bytes. Each byte is i*7 truncated to a char, so the echoed tail must
  // match the whole payload byte for byte.
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  HeaderList headers{{"content-type", "application/octet-stream"}};
  // transport_ has no limiter, so send_limited passes this PUT straight to the transport without
  // waiting for a permit.
  auto result = run(transport_.upload_signed_url(server_.url("/echo"), SharedBytes(payload), headers));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->body.starts_with("PUT\n"));
  EXPECT_NE(result->body.find("content-type: application/octet-stream\n"), std::string::npos);
  EXPECT_TRUE(result->body.ends_with(payload));
}

TEST_F(CurlTransportTest, RequestsWithoutBodyGetNoContentTypeOfCurls) {
  for (HttpMethod method : {HttpMethod::kPut, HttpMethod::kPost, HttpMethod::kGet}) {
    auto result = run(transport_.request(method, server_.url("/echo"), {}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(result->body.starts_with(std::string(method_name(method)) + "\n")) << result->body;
    EXPECT_EQ(result->body.find("Content-Type"), std::string::npos) << result->body;
    // A PUT or POST without a body still announces an empty one with Content-Length: 0. The GET is
    // not checked for this header.
    if (method != HttpMethod::kGet) {
      EXPECT_NE(result->body.find("Content-Length: 0\n"), std::string::npos) << result->body;
    }
  }
}

TEST_F(CurlTransportTest, RangedGetAndWholeBody) {
  HeaderList range{{"range", "bytes=300-309"}};
  auto ranged = run(transport_.request(HttpMethod::kGet, server_.url("/bytes/1000"), range));
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  EXPECT_EQ(ranged->status, 206);
  ASSERT_EQ(ranged->body.size(), 10u);
  // The /bytes path yields byte i as i % 251. Bytes 300 through 309 are therefore 49 through 58.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>(ranged->body[i]), (300 + i) % 251);

  // A 200,000-byte body must arrive whole, with status 200.
  auto whole = run(transport_.request(HttpMethod::kGet, server_.url("/bytes/200000"), {}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), 200000u);
}

TEST_F(CurlTransportTest, AnyStatusIsAResponseWithItsRetryHint) {
  // Each script line answers one request, in turn. In "503 7 busy", the value 7 becomes
  // retry_after_ms 7000 and "busy" becomes the body.
  server_.script("/s", "503 7 busy\n404\n429 soon\n");
  auto first = run(transport_.request(HttpMethod::kGet, server_.url("/s"), {}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "busy");
  EXPECT_EQ(first->retry_after_ms, 7000u);
  auto second = run(transport_.request(HttpMethod::kGet, server_.url("/s"), {}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "");
  EXPECT_FALSE(second->retry_after_ms.has_value());
  auto third = run(transport_.request(HttpMethod::kGet, server_.url("/s"), {}));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 429);
  // The third line's "soon" gives no retry hint. The 429 is still a response, not an error.
  EXPECT_FALSE(third->retry_after_ms.has_value());
}

TEST_F(CurlTransportTest, RefusedConnectionIsAFailureWithCurlsText) {
  // Gives a port on which nothing accepts connections, so curl's connect attempt is refused.
  testing::RefusedPort refused;
  auto result = run(transport_.request(HttpMethod::kGet, "http://127.0.0.1:" + std::to_string(refused.port) + "/", {}));
  ASSERT_FALSE(result.has_value());
  // The fragment "onnect" matches both "Connect" and "connect" in curl's error text.
  EXPECT_NE(result.error().message.find("onnect"), std::string::npos) << result.error().message;
}

TEST_F(CurlTransportTest, InvalidHeadersFailWithoutSending) {
  // The four bad headers are a CR/LF inside a value, a space in a name, an empty name and a colon
  // in a name.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"x-bad", "a\r\nx-injected: 1"}, {"bad name", "v"}, {"", "v"}, {"x:y", "v"}}) {
    HeaderList headers{bad};
    auto result = run(transport_.request(HttpMethod::kGet, server_.url("/echo"), headers));
    ASSERT_FALSE(result.has_value()) << bad.first;
    EXPECT_TRUE(result.error().message.starts_with("invalid HTTP header")) << result.error().message;
  }
  // An empty /echo log shows that none of the rejected requests reached the server.
  EXPECT_EQ(server_.log("/echo"), "");
}

TEST_F(CurlTransportTest, CancellationDropsTheTransferAndTheTransportStaysUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The copy shares the fixture's transport, because the client holds the transport through a
  // shared_ptr. The lambda captures it by value, so the coroutine does not refer to the fixture.
  HttpClient transport = transport_;
  const std::string slow = server_.url("/slow");
  auto race = [transport, slow]() -> runtime::Task<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    auto request = transport.request(HttpMethod::kGet, slow, {});
    auto wait = timer.async_wait(boost::asio::use_awaitable_t<runtime::Executor>());
    // The awaitable operator || completes with the first operation to finish and cancels the
    // other. Index 1 means the 200 ms timer won and the request's transfer was dropped.
    auto winner = co_await (std::move(request) || std::move(wait));
    co_return winner.index() == 1;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt_.run(race()));
  // The 30 s answer was not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A fresh request after the dropped transfer shows the transport still answers.
  auto after = run(transport_.request(HttpMethod::kGet, server_.url("/bytes/5"), {}));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
}

// Runs the GETs concurrently on the caller's executor and returns their results in the order of
// urls, not in the order they finish.
runtime::Task<std::vector<HttpResult>> parallel_gets(HttpClient transport, std::vector<std::string> urls,
                                                     bool signed_url) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Start all, then collect: each request runs as its own spawned task.
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::future<HttpResult>> futures;
  for (const auto& url : urls) {
    auto task = signed_url ? transport.request_signed_url(HttpMethod::kGet, url, {})
                           : transport.request(HttpMethod::kGet, url, {});
    futures.push_back(boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future));
  }
  std::vector<HttpResult> out;
  for (auto& f : futures) {
    // Poll without blocking the executor thread.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Each 5 ms wait hands the executor back, so the spawned requests on the same executor can
      // keep running while this loop waits.
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable_t<runtime::Executor>());
    }
    out.push_back(f.get());
  }
  co_return out;
}

TEST_F(CurlTransportTest, SignedUrlLimiterBoundsConcurrentRequests) {
  // The returned copy carries a 2-permit limiter. transport_ itself stays without a limiter.
  HttpClient limited = transport_.with_signed_url_concurrency(2);
  std::vector<std::string> urls;
  // The server counts how many /inflight requests are open at once and reports the peak at
  // /__maxinflight.
  for (int i = 0; i < 6; ++i) urls.push_back(server_.url("/inflight/" + std::to_string(i)));
  auto results = rt_.run(parallel_gets(limited, urls, true));
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  auto max_inflight = run(transport_.request(HttpMethod::kGet, server_.url("/__maxinflight"), {}));
  ASSERT_TRUE(max_inflight.has_value());
  // Six signed-URL GETs with two permits never had more than two open at once.
  EXPECT_EQ(max_inflight->body, "2");

  // Unlimited requests of the same transport run side by side.
  auto unlimited = rt_.run(parallel_gets(limited, urls, false));
  auto after = run(transport_.request(HttpMethod::kGet, server_.url("/__maxinflight"), {}));
  ASSERT_TRUE(after.has_value());
  // The peak counter is not reset between the two runs, so a value above 2 can only come from the
  // unlimited run.
  EXPECT_GT(std::stoi(after->body), 2);
}

TEST_F(CurlTransportTest, ClosedLimiterRefusesSignedUrlRequests) {
  // has_signed_url_limiter only reports whether a limiter is present; it is checked on both the
  // copy and the original.
  HttpClient limited = transport_.with_signed_url_concurrency(0);  // raised to 1
  EXPECT_TRUE(limited.has_signed_url_limiter());
  EXPECT_FALSE(transport_.has_signed_url_limiter());
  auto ok = run(limited.request_signed_url(HttpMethod::kGet, server_.url("/bytes/3"), {}));
  ASSERT_TRUE(ok.has_value());
  // Closing the limiter through a copy makes limited's next signed-URL request fail, so copies act
  // on one shared limiter state.
  HttpClient copy = limited;
  copy.close_signed_url_limiter();
  // send_limited turns the failed acquire into a kCancelled error with this message.
  auto closed = run(limited.request_signed_url(HttpMethod::kGet, server_.url("/bytes/3"), {}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "signed URL limiter closed");
  // Plain requests do not use the limiter.
  auto plain = run(limited.request(HttpMethod::kGet, server_.url("/bytes/3"), {}));
  EXPECT_TRUE(plain.has_value());
}

TEST_F(CurlTransportTest, RequestsCurlRefusesFailInsteadOfHanging) {
  // libcurl refuses request headers above 1 MiB; the refusal must reach the
  // caller. Each case is one way a caller could get there.
  const std::string huge(2 << 20, 'a');
  HeaderList many;
  // Each header is short, but 100,000 of them add up to roughly 1.29 MB of header lines, which is
  // over 1 MiB in total.
  for (int i = 0; i < 100000; ++i) many.emplace_back("x-h" + std::to_string(i), "v");
  const std::vector<HeaderList> cases = {{{"authorization", "Bearer " + huge}}, many};
  for (const HeaderList& headers : cases) {
    auto result = run(transport_.request(HttpMethod::kPost, server_.url("/echo"), headers, SharedBytes(std::string("b"))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpErrorKind::kInvalidRequest);
    EXPECT_TRUE(result.error().message.starts_with("request headers too large: ")) << result.error().message;
  }
  // Where curl's own limit would refuse the head (it counts the URL and its
  // own headers too), the request is refused before it reaches curl.
  auto near = run(transport_.request(HttpMethod::kGet, server_.url("/echo"), {{"x-big", std::string((1 << 20) - 12, 'n')}}));
  ASSERT_FALSE(near.has_value());
  EXPECT_EQ(near.error().kind, HttpErrorKind::kInvalidRequest);
  // A head just under the limit goes out.
  auto fits = run(transport_.request(HttpMethod::kGet, server_.url("/bytes/1"), {{"x-big", std::string(1000000, 'n')}}));
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  // A URL longer than curl takes is refused at set-up.
  auto long_url = run(transport_.request(HttpMethod::kGet, server_.url("/echo?") + std::string(9 << 20, 'q'), {}));
  ASSERT_FALSE(long_url.has_value());
  EXPECT_EQ(long_url.error().kind, HttpErrorKind::kInvalidRequest);
  // None of the three refused /echo requests reached the server.
  EXPECT_EQ(server_.log("/echo"), "");
  // The transport stays usable.
  auto after = run(transport_.request(HttpMethod::kGet, server_.url("/bytes/3"), {}));
  ASSERT_TRUE(after.has_value());
}

TEST_F(CurlTransportTest, ErrorBodiesAreCutAtTheCapAndNotReadFurther) {
  // The server would send 100,000,000 bytes of 'e' with status 500. The client keeps only
  // kMaxErrorBodyBytes of them and marks the body as truncated.
  auto result = run(transport_.request(HttpMethod::kGet, server_.url("/error-body/100000000"), {}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->body, std::string(kMaxErrorBodyBytes, 'e'));
  EXPECT_TRUE(result->body_truncated);
  auto sent = run(transport_.request(HttpMethod::kGet, server_.url("/__sent/error-body"), {}));
  ASSERT_TRUE(sent.has_value());
  // The server could only push what fits the socket buffers before the hang-up.
  EXPECT_LT(std::stoull(sent->body), 50'000'000ull) << sent->body;

  // A 10-byte error body is below the cap and comes back whole, with no truncation flag.
  auto small = run(transport_.request(HttpMethod::kGet, server_.url("/error-body/10"), {}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "eeeeeeeeee");
  EXPECT_FALSE(small->body_truncated);
}

TEST_F(CurlTransportTest, RedirectsAreAnswersAndAreNotFollowed) {
  auto result = run(transport_.request(HttpMethod::kGet, server_.url("/redirect"), {{"authorization", "Bearer t"}}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(find_header(result->headers, "Location"), "/elsewhere");
  // An empty /elsewhere log shows that the Location header was not followed, so the Authorization
  // header was sent to no second URL.
  EXPECT_EQ(server_.log("/elsewhere"), "");
}

// A temporary file removed at the end of the test.
struct TempFile {
  // mkstemp replaces the XXXXXX in name with a unique suffix. If it fails, path keeps the template
  // and nothing is written.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/orvik-http-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    if (fd >= 0) {
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path;
};

// Sums what it sees, as a hash would.
struct CountingObserver : ByteObserver {
  // Each reset clears the bytes seen and is counted, so a test can tell how many times a transfer
  // restarted the observer.
  void reset() override { seen.clear(); ++resets; }
  void update(std::string_view bytes) override { seen.append(bytes); }
  std::string seen;
  int resets = 0;
};

TEST_F(CurlTransportTest, StreamsABodyFromAFileRangeAndAnAnswerIntoOne) {
  // Fills 5 MiB with i % 253, so an offset error in the source shows up as different bytes.
  std::string content(5 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  TempFile source(content);
  // Opens 3 MiB of the file, starting at byte 1000.
  auto range = FileRangeSource::open(source.path, 1000, 3 << 20);
  ASSERT_TRUE(range.has_value()) << range.error();
  HttpRequest put = make_request(HttpMethod::kPut, server_.url("/echo"), {});
  put.body = *range;
  auto echoed = run(transport_.send(std::move(put)));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_TRUE(echoed->body.starts_with("PUT\n"));
  // The echoed body must be exactly bytes 1000 through 1000 + 3 MiB of the file.
  EXPECT_TRUE(echoed->body.ends_with("\n\n" + content.substr(1000, 3 << 20)));

  // The sink writes 10 bytes at offset 5 of a file of 20 dots, so the dots on either side show any
  // write outside that range.
  TempFile target(std::string(20, '.'));
  auto observer = std::make_shared<CountingObserver>();
  auto sink = FileRangeSink::open(target.path, 5, 10, observer);
  ASSERT_TRUE(sink.has_value()) << sink.error();
  HttpRequest get = make_request(HttpMethod::kGet, server_.url("/bytes/400"), {{"range", "bytes=100-109"}});
  get.sink = *sink;
  auto got = run(transport_.send(std::move(get)));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 206);
  // The ranged bytes went into the sink, so the result's own body is empty.
  EXPECT_EQ(got->body, "");
  std::string expected(20, '.');
  // Bytes (100+i) % 251 are simply 100 through 109, placed at offsets 5 through 14.
  for (int i = 0; i < 10; ++i) expected[5 + i] = static_cast<char>((100 + i) % 251);
  EXPECT_EQ(target.read(), expected);
  EXPECT_EQ(observer->seen, expected.substr(5, 10));
  EXPECT_EQ(observer->resets, 1);

  // More bytes than the sink expects fail the request; so does a source
  // shorter than announced. Neither is an answer.
  HttpRequest too_long = make_request(HttpMethod::kGet, server_.url("/bytes/400"), {});
  too_long.sink = *sink;
  auto refused = run(transport_.send(std::move(too_long)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kBodySink);
  EXPECT_EQ(refused.error().message, "the answer is longer than the 10 bytes expected");
  // Starting 10 bytes before the end of the file and asking for 20 leaves the source 10 bytes
  // short of what it announced.
  auto short_range = FileRangeSource::open(source.path, content.size() - 10, 20);
  ASSERT_TRUE(short_range.has_value());
  HttpRequest short_put = make_request(HttpMethod::kPut, server_.url("/echo"), {});
  short_put.body = *short_range;
  auto failed = run(transport_.send(std::move(short_put)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpErrorKind::kBodySource);
  EXPECT_EQ(failed.error().message, "cannot read " + source.path + ": the file is shorter than expected");

  // An error answer's body stays out of the sink.
  server_.script("/refused", "403 - denied\n");
  HttpRequest denied = make_request(HttpMethod::kGet, server_.url("/refused"), {});
  denied.sink = *sink;
  auto answer = run(transport_.send(std::move(denied)));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "denied");
  // The target file still holds the earlier content, so the 403 body went into result->body and
  // not into the sink.
  EXPECT_EQ(target.read(), expected);
}

TEST(FileRangeTest, OpenFailuresNameThePath) {
  auto source = FileRangeSource::open("/nonexistent/orvik/x", 0, 1);
  ASSERT_FALSE(source.has_value());
  // The message joins the path with the system's error text.
  EXPECT_EQ(source.error(), "cannot open /nonexistent/orvik/x: No such file or directory");
  auto sink = FileRangeSink::open("/nonexistent/orvik/x", 0, 1);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error(), "cannot open /nonexistent/orvik/x: No such file or directory");
}

}  // namespace
}  // namespace orvik::http
