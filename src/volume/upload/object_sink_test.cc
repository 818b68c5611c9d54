/*
 * Exercises put_objects over a SignedUrlSink against scripted transports: one RequestUploadURLs
 * call returns a signed URL per object, and only objects the store lacks get a PUT. The fixture
 * shares one FakeTransport, one VirtualClock and one Throttle across every sink() it builds, so
 * recorded requests and sleeps add up within a test, and a back-off raised on the fixture's
 * throttle holds back the sink's PUTs. TimedTransport wraps the fake to stamp each request with
 * virtual time and the throttle's not_before. SlowStore uses real sleeps instead, to measure how
 * many PUTs overlap.
 */
#include "volume/upload/object_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/testing/fake_transport.h"
#include "http/testing/test_runtime.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "volume/testing/fake_service.h"
#include "volume/testing/virtual_clock.h"
#include "volume/transport/signed_request.h"
#include "wire/message.h"

namespace orvik::volume {
namespace {

namespace v2 = protos::volume_v2;
using http::testing::answer;
using http::testing::FakeTransport;

using testing::kBase;
using testing::rpc_url;
// The one RPC URL every test scripts with encoded UploadUrlItem lists.
const std::string kUrlsMethod = rpc_url("RequestUploadURLs");

// The hash repeats one letter picked by size modulo 6; for example "first" (5 bytes) gives 'f' and
// the key "ff/" plus the hash. Objects whose sizes differ by a multiple of 6 therefore share a
// key, so tests that need distinct keys pick sizes with distinct remainders or set object_key
// themselves.
PlannedObject planned(const std::string& bytes, bool is_pack = false) {
  // Stand-in keys: the sink never derives them, it only carries them.
  const std::string hash(64, static_cast<char>('a' + bytes.size() % 6));
  PlannedObject object;
  object.object_key = hash.substr(0, 2) + "/" + hash;
  object.hash = hash;
  object.data = http::SharedBytes(bytes);
  object.is_pack = is_pack;
  return object;
}

// The object_key is never checked, so the tests show the sink pairing items with objects by
// position. An item with exists=true marks an object the store already holds: it gets no PUT and
// lands as true.
v2::UploadUrlItem item(const std::string& url, bool exists = false) {
  v2::UploadUrlItem out;
  out.object_key = "not-compared";
  out.already_exists = exists;
  out.signed_upload_uri = url;
  return out;
}

http::HttpResult urls_answer(std::vector<v2::UploadUrlItem> items) {
  v2::RequestUploadUrLsResponse response;
  response.urls = std::move(items);
  return answer(200, wire::encode(response));
}

// A body that fails to decode records a failure and yields an empty request, so the field checks
// that follow fail instead of reading an absent value.
v2::RequestUploadUrLsRequest decoded_urls_request(const http::testing::FakeTransport::Seen& seen) {
  auto decoded = wire::decode<v2::RequestUploadUrLsRequest>(seen.body);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(v2::RequestUploadUrLsRequest{});
}

// Records, per request, the URL and the virtual time at which it was sent,
// and the operation throttle's value at that moment.
class TimedTransport final : public http::HttpTransport {
 public:
  // Holds its own copy of the throttle, yet its not_before readings follow the sink's back-offs:
  // the tests rely on copies of a Throttle sharing one state.
  TimedTransport(std::shared_ptr<FakeTransport> inner, testing::VirtualClock* time, Throttle throttle)
      : inner_(std::move(inner)), time_(time), throttle_(std::move(throttle)) {}

  struct Sent {
    std::string url;
    std::uint64_t at;
    std::uint64_t not_before;
  };

  runtime::Task<http::HttpResult> send(http::HttpRequest request) override {
    {
      // Concurrent PUTs may send at once, so appends are locked.
      const std::lock_guard lock(mutex_);
      Sent sent;
      sent.url = request.url;
      sent.at = time_->now();
      // This is read before forwarding, so a PUT sent too early shows as at < not_before.
      sent.not_before = throttle_.not_before();
      sent_.push_back(std::move(sent));
    }
    return inner_->send(std::move(request));
  }

  // Returns a copy so callers can iterate while later sends append.
  std::vector<Sent> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<FakeTransport> inner_;
  testing::VirtualClock* time_;
  Throttle throttle_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

class ObjectSinkTest : public ::testing::Test {
 protected:
  // Each call builds a fresh TimedTransport, so transport_->sent() covers only the latest sink.
  // fake_, time_ and throttle_ keep what earlier sinks did.
  SignedUrlSink sink(UploadConfig config = {}) {
    transport_ = std::make_shared<TimedTransport>(fake_, &time_, throttle_);
    VolumeClient client(kBase, BearerSession("t"), http::HttpClient(transport_), time_.clock());
    v2::VolumeRef volume;
    volume.name = "vol";
    volume.volume_id = "vid";
    // The sink shares throttle_ with the fixture, so a test can raise a back-off from outside, as
    // another sink of the same operation would.
    SignedUrlSink out{std::move(client), std::move(volume), config, throttle_};
    return out;
  }

  Result<std::vector<LandedObject>> put(const SignedUrlSink& s, std::vector<PlannedObject> objects) {
    return rt_.run(put_objects(s, std::move(objects)));
  }

  // Filters the fake's whole history, which spans every sink built in the test.
  std::vector<FakeTransport::Seen> requests_to(const std::string& url) {
    std::vector<FakeTransport::Seen> out;
    for (auto& r : fake_->requests()) {
      if (r.url == url) out.push_back(std::move(r));
    }
    return out;
  }

  http::testing::TestRuntime rt_;
  std::shared_ptr<FakeTransport> fake_ = FakeTransport::create();
  std::shared_ptr<TimedTransport> transport_;
  // Its sleeps are recorded and advance its time, as the PUT times in
  // RateLimitsHoldBackEveryPutOfTheOperation show.
  testing::VirtualClock time_;
  Throttle throttle_;
};

TEST_F(ObjectSinkTest, EmptyListMakesNoRequest) {
  // An empty list returns an empty result before even the URL request.
  auto landed = put(sink(), {});
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  EXPECT_TRUE(landed->empty());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ObjectSinkTest, OneUrlRequestThenPutsOnlyWhatTheStoreLacks) {
  // store/1 is marked existing and has no script. The 201 and 204 answers both count as a landed
  // PUT.
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/1", true), item("http://store/2"), item("http://store/3")})});
  fake_->script("http://store/2", {answer(201)});
  fake_->script("http://store/3", {answer(204)});
  const std::vector<PlannedObject> objects{planned("chunk one"), planned("pack!", true), planned("x")};

  auto landed = put(sink(), objects);
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  // Landed entries keep object order; the flag is true only for the object the store already had.
  EXPECT_EQ(*landed, (std::vector<LandedObject>{{objects[0].object_key, true},
                                                {objects[1].object_key, false},
                                                {objects[2].object_key, false}}));

  const auto urls = requests_to(kUrlsMethod);
  ASSERT_EQ(urls.size(), 1u);
  const v2::RequestUploadUrLsRequest sent = decoded_urls_request(urls[0]);
  ASSERT_TRUE(sent.volume.has_value());
  EXPECT_EQ(sent.volume->name, "vol");
  EXPECT_EQ(sent.volume->volume_id, "vid");
  ASSERT_EQ(sent.objects.size(), 3u);
  // Kind follows is_pack alone: "pack!" is a data pack and the other two are chunks.
  const v2::ObjectKind kinds[] = {v2::ObjectKind::kChunk, v2::ObjectKind::kDataPack, v2::ObjectKind::kChunk};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent.objects[i].object_key, objects[i].object_key);
    EXPECT_EQ(sent.objects[i].hash, objects[i].hash);
    EXPECT_EQ(sent.objects[i].content_size, objects[i].data.size());
    EXPECT_EQ(sent.objects[i].kind, kinds[i]);
  }

  EXPECT_EQ(fake_->count("http://store/1"), 0u);
  const auto put2 = requests_to("http://store/2");
  ASSERT_EQ(put2.size(), 1u);
  EXPECT_EQ(put2[0].method, http::HttpMethod::kPut);
  EXPECT_EQ(put2[0].body, "pack!");
  EXPECT_NE(std::find(put2[0].headers.begin(), put2[0].headers.end(),
                      std::pair<std::string, std::string>("content-type", "application/octet-stream")),
            put2[0].headers.end());
  EXPECT_EQ(requests_to("http://store/3").at(0).body, "x");
  // With no failure, no back-off was taken.
  EXPECT_TRUE(time_.sleeps().empty());
}

TEST_F(ObjectSinkTest, UrlAnswersOfTheWrongShapeFail) {
  struct Case {
    std::vector<v2::UploadUrlItem> items;
    std::size_t objects;
    const char* want;
  };
  const Case kCases[] = {
      {{item("http://store/1")}, 2, "transport error: RequestUploadURLs returned 1 items for 2 objects"},
      {{item("http://store/1"), item("http://store/2")}, 1,
       "transport error: RequestUploadURLs returned 2 items for 1 objects"},
  };
  for (const Case& c : kCases) {
    fake_->script(kUrlsMethod, {urls_answer(c.items)});
    std::vector<PlannedObject> objects;
    // Sizes of 1, 2, ... bytes give distinct keys for up to six objects.
    for (std::size_t i = 0; i < c.objects; ++i) objects.push_back(planned(std::string(i + 1, 'o')));
    auto landed = put(sink(), objects);
    ASSERT_FALSE(landed.has_value());
    EXPECT_EQ(landed.error().to_string(), c.want);
  }
  // A count mismatch in either direction fails before any PUT.
  EXPECT_EQ(fake_->count("http://store/1"), 0u);

  // The service's own failure is the failure of the call.
  fake_->script(kUrlsMethod, {answer(404, R"({"code":"not_found","message":"no volume"})")});
  auto missing = put(sink(), {planned("a")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_rpc(ConnectCode::kNotFound)) << missing.error().to_string();
  // Two URL requests come from the mismatched cases and one from the 404, so the NotFound answer
  // was not repeated.
  EXPECT_EQ(requests_to(kUrlsMethod).size(), 3u);  // not retried by name
}

TEST_F(ObjectSinkTest, ARejectedUrlIsRefreshedForThatObjectOnly) {
  // The second answer carries two items for a one-object refresh. Only its first item is used, and
  // store/ignored never gets a PUT.
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/old"), item("http://store/other")}),
                              urls_answer({item("http://store/new"), item("http://store/ignored")})});
  fake_->script("http://store/old", {answer(403, "expired")});
  fake_->script("http://store/new", {answer(200)});
  fake_->script("http://store/other", {answer(200)});
  const std::vector<PlannedObject> objects{planned("first"), planned("second", true)};
  UploadConfig one_attempt;
  // One attempt per object, so the refresh must succeed without spending a second attempt.
  one_attempt.max_chunk_retries = 1;
  one_attempt.chunk_concurrency = 1;

  auto landed = put(sink(one_attempt), objects);
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  const auto urls = requests_to(kUrlsMethod);
  ASSERT_EQ(urls.size(), 2u);
  const v2::RequestUploadUrLsRequest refresh = decoded_urls_request(urls[1]);
  ASSERT_EQ(refresh.objects.size(), 1u);
  EXPECT_EQ(refresh.objects[0].object_key, objects[0].object_key);
  EXPECT_EQ(refresh.objects[0].kind, v2::ObjectKind::kChunk);
  // "first" is 5 bytes. The refresh re-describes only the rejected object, keeping its kind and
  // size.
  EXPECT_EQ(refresh.objects[0].content_size, 5u);
  EXPECT_EQ(requests_to("http://store/new").at(0).body, "first");
  EXPECT_EQ(fake_->count("http://store/other"), 1u);
  EXPECT_EQ(fake_->count("http://store/ignored"), 0u);
  EXPECT_TRUE(time_.sleeps().empty());  // the refresh costs no attempt and no wait

  // A second rejection after the refresh is an ordinary, counted failure.
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/old")}), urls_answer({item("http://store/new")})});
  fake_->script("http://store/old", {answer(403)});
  // store/old's 403 triggers the one refresh. store/new's first 403 is then a counted failure,
  // which waits one jittered back-off from a 250 ms base, keyed by the new URL and attempt 1,
  // before its 200.
  fake_->script("http://store/new", {answer(403), answer(200)});
  auto retried = put(sink(), {planned("first")});
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  // Sleeps were empty after the first part, so exactly this one wait was taken.
  EXPECT_EQ(time_.sleeps(), std::vector<std::uint64_t>{jittered_retry_delay_ms(250, "http://store/new", 1)});

  // A refresh answered with no item ends the upload.
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/old")}), urls_answer({})});
  // A 401 triggers a refresh just as a 403 does.
  fake_->script("http://store/old", {answer(401)});
  auto empty = put(sink(), {planned("first")});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "transport error: URL refresh returned no items");
}

TEST_F(ObjectSinkTest, RateLimitsHoldBackEveryPutOfTheOperation) {
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/a"), item("http://store/b")})});
  // store/a answers three 429s, then success. With one PUT at a time, store/b waits behind it.
  fake_->script("http://store/a", {answer(429), answer(429), answer(429), answer(200)});
  fake_->script("http://store/b", {answer(200)});
  UploadConfig sequential;
  sequential.chunk_concurrency = 1;

  auto landed = put(sink(sequential), {planned("a"), planned("bb")});
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  // Each 429 doubles the shared back-off from 1000 ms.
  EXPECT_EQ(time_.sleeps(), (std::vector<std::uint64_t>{1000, 2000, 4000}));
  std::vector<std::uint64_t> put_times;
  for (const auto& sent : transport_->sent()) {
    if (sent.url == kUrlsMethod) continue;
    put_times.push_back(sent.at);
    // No PUT goes out before the throttle allows it at that moment.
    EXPECT_GE(sent.at, sent.not_before) << sent.url;
  }
  const std::uint64_t t0 = 1'000'000;
  // The virtual clock starts at 1,000,000 ms. store/a's four PUTs follow the cumulative waits 0,
  // 1000, 3000 and 7000, and store/b's single PUT goes at 7000, once the throttle allows it.
  EXPECT_EQ(put_times, (std::vector<std::uint64_t>{t0, t0 + 1000, t0 + 3000, t0 + 7000, t0 + 7000}));

  // A back-off raised by another sink of the operation delays this one's
  // first PUT, and the sink's own limit on back-offs holds.
  throttle_.observe_rate_limit(5000, time_.clock());
  // Three 429s for c: the sink may take two back-offs, so the third 429 ends the call.
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/c")})});
  fake_->script("http://store/c", {answer(429), answer(429), answer(429)});
  UploadConfig two_backoffs;
  two_backoffs.max_rate_limit_retries = 2;
  auto exhausted = put(sink(two_backoffs), {planned("c")});
  ASSERT_FALSE(exhausted.has_value());
  // The message says "chunk" because c is not a pack, unlike the "upload pack" in the 503 test.
  EXPECT_EQ(exhausted.error().to_string(), "transport error: upload chunk failed: HTTP 429 after 2 rate-limit backoffs");
  const auto sleeps = time_.sleeps();
  // The first three sleeps belong to the earlier part. This sink first waits 5000 ms for the
  // raised throttle before its first PUT. Its own back-offs then start again at 1000 and 2000.
  EXPECT_EQ(std::vector<std::uint64_t>(sleeps.begin() + 3, sleeps.end()), (std::vector<std::uint64_t>{5000, 1000, 2000}));
}

TEST_F(ObjectSinkTest, PutFailuresEndTheCallWithTheRetryLoopsError) {
  fake_->script(kUrlsMethod, {urls_answer({item("http://store/a"), item("http://store/b")})});
  fake_->script("http://store/a", {answer(200)});
  // Two 503s with max_chunk_retries 2 use up the pack's attempts. The error names the object kind
  // and the attempt count.
  fake_->script("http://store/b", {answer(503), answer(503)});
  UploadConfig config;
  config.max_chunk_retries = 2;
  auto landed = put(sink(config), {planned("a"), planned("pack", true)});
  ASSERT_FALSE(landed.has_value());
  EXPECT_EQ(landed.error().to_string(), "transport error: upload pack failed: HTTP 503 after 2 attempts");
  // The chunk that landed is not PUT again when the pack fails.
  EXPECT_EQ(fake_->count("http://store/a"), 1u);
}

// Holds each PUT for a while in real time, counting how many are in flight.
class SlowStore final : public http::HttpTransport {
 public:
  explicit SlowStore(std::vector<v2::UploadUrlItem> items) : items_(std::move(items)) {}

  // Any request that is not a PUT is taken as the URL request and answered with the full item
  // list.
  runtime::Task<http::HttpResult> send(http::HttpRequest request) override {
    if (request.method != http::HttpMethod::kPut) {
      v2::RequestUploadUrLsResponse response;
      response.urls = items_;
      co_return answer(200, wire::encode(response));
    }
    // This loop raises max_in_flight_ to now unless a higher value is already recorded. A failed
    // compare_exchange_weak reloads seen, so the loop ends once now <= seen or the store succeeds.
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // A real 20 ms hold, so concurrent PUTs overlap in time.
    co_await runtime::sleep_for(std::chrono::milliseconds(20));
    --in_flight_;
    ++puts_;
    co_return answer(200);
  }

  std::vector<v2::UploadUrlItem> items_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> puts_{0};
};

TEST(ObjectSinkConcurrencyTest, PutsRunBoundedAndResultsKeepObjectOrder) {
  struct Case {
    std::uint64_t chunk_concurrency;
    int want_max;
  };
  // A chunk_concurrency of 0 behaves as one PUT at a time.
  const Case kCases[] = {{0, 1}, {3, 3}};
  for (const Case& c : kCases) {
    std::vector<v2::UploadUrlItem> items;
    std::vector<PlannedObject> objects;
    std::vector<LandedObject> want;
    for (int i = 0; i < 8; ++i) {
      // Objects 0 and 4 already exist, so 6 of the 8 get PUTs.
      items.push_back(item("http://store/" + std::to_string(i), i % 4 == 0));
      PlannedObject object = planned(std::string(static_cast<std::size_t>(i) + 1, 'z'));
      // planned() would give sizes 1 and 7, and 2 and 8, the same key; numbered keys keep them
      // apart.
      object.object_key = "key-" + std::to_string(i);
      want.push_back({object.object_key, i % 4 == 0});
      objects.push_back(std::move(object));
    }
    auto store = std::make_shared<SlowStore>(items);
    VolumeClient client(kBase, BearerSession("t"), http::HttpClient(store), Clock::real());
    v2::VolumeRef volume;
    volume.name = "vol";
    UploadConfig config;
    config.chunk_concurrency = c.chunk_concurrency;
    SignedUrlSink s{client, volume, config, Throttle()};

    runtime::Runtime rt(2);
    // block_on's outcome wraps the Result, hence the two has_value checks. Results keep input
    // order even though PUTs finish concurrently.
    auto outcome = rt.block_on(put_objects(s, objects));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error().to_string();
    EXPECT_EQ(**outcome, want);
    EXPECT_EQ(store->puts_.load(), 6);
    EXPECT_EQ(store->max_in_flight_.load(), c.want_max) << c.chunk_concurrency;
  }
}

}  // namespace
}  // namespace orvik::volume
