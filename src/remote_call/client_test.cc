// The engine's operations against a scripted runtime service: exact requests
// and metadata out, answers in, back-off sleeps measured on the real runtime.
#include "remote_call/client.h"

#include <chrono>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "protos/runtime_v1.h"
#include "remote_call/blocking.h"
#include "runtime/runtime.h"
#include "wire/message.h"

namespace orvik::remote_call {
namespace {

namespace pb = orvik::protos::runtime_v1;
using std::chrono::milliseconds;

// One recorded call: the method path, each request message as the exact bytes the fake received,
// and the metadata pairs in the order the client supplied them.
struct SentCall {
  std::string path;
  std::vector<std::string> requests;
  MetadataPairs metadata;
};

// Answers each call with the next scripted answer (or an error) and records it.
class FakeChannel : public RuntimeChannel {
 public:
  using Answer = Result<std::vector<std::string>>;

  void push(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // Wraps the encoded message as a one-element answer. unary uses its first element and bidi uses
  // the whole list.
  void push_message(const auto& message) { push(std::vector<std::string>{wire::encode(message)}); }

  std::vector<SentCall> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // The trailing size limit is unnamed and ignored, so any size-limit failure a test sees must
  // come from the client itself. The request is flattened with joined() so tests can compare exact
  // bytes.
  runtime::Task<Result<std::string>> unary(std::string_view path, OutgoingMessage request,
                                           const MetadataMap& metadata, std::size_t) override {
    std::vector<std::string> requests;
    requests.push_back(request.joined());
    Answer answer = take(path, std::move(requests), metadata);
    // A scripted error, or the kUnavailable "no answer" error when the script has run out, is
    // passed on unchanged.
    if (!answer) co_return Result<std::string>(std::unexpect, std::move(answer.error()));
    // An empty answer list has no message to return, so unary turns it into an internal status
    // error. bidi below returns the same empty list as a success.
    if (answer->empty()) {
      co_return Result<std::string>(std::unexpect,
                                    RemoteCallError::status(StatusCode::kInternal, "Missing response message."));
    }
    // Only the first scripted message is used; any further elements are dropped.
    co_return std::move(answer->front());
  }

  // Each outgoing message is recorded separately, so a test can check both how many requests went
  // out and what each one held.
  runtime::Task<Result<std::vector<std::string>>> bidi(std::string_view path,
                                                       std::vector<OutgoingMessage> requests,
                                                       const MetadataMap& metadata, std::size_t) override {
    std::vector<std::string> joined;
    for (const auto& request : requests) joined.push_back(request.joined());
    co_return take(path, std::move(joined), metadata);
  }

 private:
  // The call is recorded before an answer is looked for, so calls that fail here still appear in
  // sent(). Answers are used first-in, first-out, one per call, under the same lock as the record.
  Answer take(std::string_view path, std::vector<std::string> requests, const MetadataMap& metadata) {
    std::lock_guard lock(mu_);
    // entries() keeps the pairs in the client's order, which the merge test compares position by
    // position.
    SentCall call{std::string(path), std::move(requests), metadata.entries()};
    sent_.push_back(std::move(call));
    if (answers_.empty()) return std::unexpected(RemoteCallError::status(StatusCode::kUnavailable, "no answer"));
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<SentCall> sent_;
};

// Gives the connector a ready task that converts the fake into the base channel pointer, so the
// client shares ownership with the test.
runtime::Task<Result<std::shared_ptr<RuntimeChannel>>> hand_out(std::shared_ptr<FakeChannel> channel) {
  co_return std::shared_ptr<RuntimeChannel>(std::move(channel));
}

// Stands in for the token runtime. intercept() returns whatever headers were set, and an empty
// optional plays a token that has not yet been obtained.
class FakeServiceAuth : public ServiceAuthRuntime {
 public:
  std::optional<MetadataPairs> headers;
  std::optional<MetadataPairs> intercept() const override { return headers; }
};

// A starter whose runtime has no headers, so every call that needs a token must be refused before
// it is sent.
runtime::Task<Result<std::shared_ptr<ServiceAuthRuntime>>> no_token_yet(const ServiceAuthConfig&) {
  auto auth = std::make_shared<FakeServiceAuth>();
  co_return std::shared_ptr<ServiceAuthRuntime>(std::move(auth));
}

runtime::Task<Result<std::shared_ptr<ServiceAuthRuntime>>> with_token(const ServiceAuthConfig&) {
  auto auth = std::make_shared<FakeServiceAuth>();
  // Besides the two headers the client is expected to forward, x-other is included so the merge
  // test can show that it is not sent.
  auth->headers = MetadataPairs{{"authorization", "Bearer working"}, {"x-orvik-server", "go-api"}, {"x-other", "1"}};
  co_return std::shared_ptr<ServiceAuthRuntime>(std::move(auth));
}

// A starter that fails outright; connect is expected to report its message under the service-auth
// kind.
runtime::Task<Result<std::shared_ptr<ServiceAuthRuntime>>> refused(const ServiceAuthConfig&) {
  co_return Result<std::shared_ptr<ServiceAuthRuntime>>(std::unexpect,
                                                        RemoteCallError::service_auth("exchange refused"));
}

// Builds a poll answer with one result per chunk, each chunk held in feather_stream. The empty
// default cursor serves the tests where the cursor does not matter.
pb::PollRemoteCallResponse poll_answer(pb::RemoteCallStatus status, std::vector<std::string> chunks,
                                       std::string cursor = "") {
  pb::PollRemoteCallResponse response;
  response.status = status;
  for (auto& c : chunks) {
    pb::CallFunctionResponse chunk;
    chunk.feather_stream = std::move(c);
    response.results.push_back(std::move(chunk));
  }
  response.cursor = std::move(cursor);
  return response;
}

class ClientTest : public ::testing::Test {
 protected:
  // The endpoint is never dialled, because the connector always hands out the fake. The back-off
  // starts at 40 ms, grows by 2.0 and is capped at 1000 ms; the polling test's expected sleeps
  // come from these numbers.
  ClientTest() : rt_(2) {
    config_.endpoint = "http://127.0.0.1:1";
    config_.use_tls = false;
    config_.poll_backoff = PollBackoff{2.0, milliseconds(40), milliseconds(1000)};
  }

  // An empty starter means connect has none to call; tests pass a starter only when config_ asks
  // for service auth.
  Result<std::shared_ptr<RemoteCallClient>> connect(ServiceAuthStarter starter = {}) {
    auto channel = channel_;
    // The shared pointer is copied into the lambda, so every connect in one test uses the same
    // script and the same record of calls.
    RemoteCallClient::ChannelConnector connector = [channel](const ChannelTarget&) { return hand_out(channel); };
    auto outcome = rt_.block_on(RemoteCallClient::connect(config_, std::move(starter), std::move(connector)));
    // This checks only that block_on produced a value. The Result it returns may still hold a
    // connect error, which the tests inspect.
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Runs the task to completion on the fixture's runtime. As with connect, the task's own Result
    // is handed back for the test to check.
    auto outcome = rt_.block_on(std::move(task));
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  runtime::Runtime rt_;
  RemoteCallClientConfig config_;
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
};

// Each step removes one cause and leaves the later ones in place. The errors that come out show
// the checks run in this order: endpoint, then service auth, then metadata.
TEST_F(ClientTest, ConnectFailuresInStepOrder) {
  config_.endpoint = "http://bad host";
  config_.metadata = {{"bad key", "v"}};
  // Both the endpoint and the metadata key are bad here. Getting the endpoint error shows the
  // endpoint is checked first.
  auto bad_endpoint = connect();
  ASSERT_FALSE(bad_endpoint);
  EXPECT_EQ(bad_endpoint.error().kind(), RemoteCallError::Kind::kInvalidEndpoint);

  config_.endpoint = "http://127.0.0.1:1";
  config_.service_auth = ServiceAuthConfig{};
  // Service auth is requested but no starter is given, and the auth error wins over the metadata
  // key that is still bad.
  auto no_starter = connect();
  ASSERT_FALSE(no_starter);
  EXPECT_EQ(no_starter.error().to_string(),
            "service auth error: service authentication is not available in this build");
  auto auth_refused = connect(refused);
  ASSERT_FALSE(auth_refused);
  EXPECT_EQ(auth_refused.error().to_string(), "service auth error: exchange refused");

  config_.service_auth.reset();
  // With auth no longer requested, the bad key set at the start is finally the reported error.
  auto bad_metadata = connect();
  ASSERT_FALSE(bad_metadata);
  EXPECT_EQ(bad_metadata.error().to_string(), "invalid metadata key `bad key`: invalid gRPC metadata key name");
  // None of the failed connects sent anything.
  EXPECT_TRUE(channel_->sent().empty());
}

TEST_F(ClientTest, EnqueueEncodesInputAndMergesMetadataInOrder) {
  // A duplicate key keeps its first position and takes the last value: x-base stays first with
  // "2", and authorization stays second.
  config_.metadata = {{"x-base", "1"}, {"authorization", "base"}, {"x-base", "2"}};
  config_.service_auth = ServiceAuthConfig{};
  auto client = connect(with_token);
  ASSERT_TRUE(client) << client.error().to_string();
  pb::EnqueueRemoteCallResponse answer;
  answer.call_id = "";  // passed on unchanged, not validated
  channel_->push_message(answer);
  channel_->push_message(answer);

  auto id = run((*client)->enqueue("f", ""));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "");
  // The per-call "Authorization" replaces the existing "authorization" entry in place despite the
  // different case, and the new key x-call is added at the end.
  auto overridden = run((*client)->enqueue("f", "abc", {{"Authorization", "mine"}, {"x-call", "c"}}));
  ASSERT_TRUE(overridden);

  const auto sent = channel_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/orvik.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall");
  // Empty input is still a present, empty input_ipc.
  EXPECT_EQ(sent[0].requests[0], std::string("\x0a\x01" "f" "\x12\x02\x0a\x00", 7));
  // Token headers replace matching keys in place and add new ones at the end. x-other from the
  // token runtime is expected to be absent.
  const MetadataPairs with_auth = {{"x-base", "2"}, {"authorization", "Bearer working"}, {"x-orvik-server", "go-api"}};
  EXPECT_EQ(sent[0].metadata, with_auth);
  const MetadataPairs per_call = {
      {"x-base", "2"}, {"authorization", "mine"}, {"x-orvik-server", "go-api"}, {"x-call", "c"}};
  EXPECT_EQ(sent[1].metadata, per_call);
}

// Both failures must happen before anything reaches the channel, which the last line checks.
TEST_F(ClientTest, CallsFailBeforeSendingWithoutTokenOrWithBadPairs) {
  config_.service_auth = ServiceAuthConfig{};
  auto client = connect(no_token_yet);
  ASSERT_TRUE(client);
  // With no headers from the token runtime, enqueue fails with a status error carrying this code
  // and message instead of sending a call without a token.
  auto no_token = run((*client)->enqueue("f", "x"));
  ASSERT_FALSE(no_token);
  ASSERT_NE(no_token.error().call_status(), nullptr);
  EXPECT_EQ(no_token.error().call_status()->code, 16);
  EXPECT_EQ(no_token.error().call_status()->message, "working token not yet available");

  config_.service_auth.reset();
  auto plain = connect();
  ASSERT_TRUE(plain);
  // A newline in a per-call value is refused, and the error names the key.
  auto bad_value = run((*plain)->call_ipc("f", {"x"}, {{"x-k", "a\nb"}}));
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().to_string(), "invalid metadata value for `x-k`: failed to parse metadata value");
  EXPECT_TRUE(channel_->sent().empty());
}

TEST_F(ClientTest, PollBackoffSleepsOnlyForEmptyInProgressAnswers) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    pb::PollRemoteCallResponse answer;
    std::uint64_t poll_count;
    std::uint64_t next_count;
    milliseconds min_sleep;
    std::string_view status_name;
  };
  // Only the pending answer with no chunks backs off: for poll_count 3 it waits 40 ms × 2.0³ = 320
  // ms, and the returned count rises to 4. A chunk, a finished status or an unknown raw status (7,
  // named "unknown") returns at once with the count reset to 0.
  const Case kCases[] = {
      {poll_answer(pb::RemoteCallStatus::kPending, {}), 3, 4, milliseconds(320), "pending"},
      {poll_answer(pb::RemoteCallStatus::kRunning, {"chunk"}), 3, 0, milliseconds(0), "running"},
      {poll_answer(pb::RemoteCallStatus::kCompleted, {}), 5, 0, milliseconds(0), "completed"},
      {poll_answer(static_cast<pb::RemoteCallStatus>(7), {}), 5, 0, milliseconds(0), "unknown"},
  };
  for (const auto& c : kCases) {
    channel_->push_message(c.answer);
    // Wall-clock time on the real runtime measures the back-off sleep, so min_sleep can only be a
    // lower bound.
    const auto start = std::chrono::steady_clock::now();
    auto polled = run((*client)->poll_next_result("id", "", c.poll_count));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(polled) << polled.error().to_string();
    EXPECT_EQ(polled->poll_count, c.next_count);
    EXPECT_EQ(polled->status.name(), c.status_name);
    EXPECT_GE(elapsed, c.min_sleep);
    // Answers that return at once never wait a whole first back-off step.
    if (c.min_sleep == milliseconds(0)) EXPECT_LT(elapsed, milliseconds(40));
  }
  // An empty cursor is left out of the request; a set one is sent.
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kCompleted, {}));
  (void)run((*client)->poll_once("id", "7"));
  // sent.front() is the first poll of the loop, which had an empty cursor. sent.back() is
  // poll_once with cursor "7", and its request is longer only by the cursor field.
  const auto sent = channel_->sent();
  EXPECT_EQ(sent.front().requests[0], std::string("\x0a\x02id", 4));
  EXPECT_EQ(sent.back().requests[0], std::string("\x0a\x02id\x12\x01" "7", 7));
}

TEST_F(ClientTest, PollNextTurnsErrorsIntoFailedResults) {
  auto client = connect();
  ASSERT_TRUE(client);
  channel_->push(std::unexpected(RemoteCallError::status(StatusCode::kUnavailable, "down")));
  // A channel error does not come back as an error: poll_next turns it into a kFailed result.
  const PollResult result = run((*client)->poll_next("id", "c9", 6));
  EXPECT_EQ(result.status.kind, RemoteCallStatusKind::kFailed);
  EXPECT_EQ(result.status.raw, 4);
  EXPECT_TRUE(result.chunks.empty());
  // The cursor and poll count are the ones passed in, so a caller can retry from the same place.
  EXPECT_EQ(result.cursor, "c9");
  EXPECT_EQ(result.poll_count, 6u);
  ASSERT_TRUE(result.error_message);
  // The message is the error's full to_string text.
  EXPECT_TRUE(result.error_message->starts_with("gRPC status: status: Unavailable")) << *result.error_message;
}

TEST_F(ClientTest, GetResultChunksCollectsInOrderAndReportsFailure) {
  auto client = connect();
  ASSERT_TRUE(client);
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kRunning, {"A"}, "1"));
  // The kUnspecified answer adds nothing and does not end the loop. Collection goes on until
  // kCompleted and gathers A, B and C in order.
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kUnspecified, {}, "1"));
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kRunning, {"B"}, "2"));
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kCompleted, {"C"}, "3"));
  auto chunks = run((*client)->get_result_chunks("id"));
  ASSERT_TRUE(chunks) << chunks.error().to_string();
  EXPECT_EQ(*chunks, (std::vector<std::string>{"A", "B", "C"}));
  // Each poll carries the cursor of the answer before it.
  const auto sent = channel_->sent();
  ASSERT_EQ(sent.size(), 4u);
  // sent[2] follows the kUnspecified answer, whose cursor was "1"; sent[3] follows the answer with
  // cursor "2".
  EXPECT_EQ(wire::decode<pb::PollRemoteCallRequest>(sent[2].requests[0])->cursor, "1");
  EXPECT_EQ(wire::decode<pb::PollRemoteCallRequest>(sent[3].requests[0])->cursor, "2");

  // A failed answer with no error entries gives the fixed text "Remote call failed", and its chunk
  // "lost" is not returned.
  channel_->push_message(poll_answer(pb::RemoteCallStatus::kFailed, {"lost"}));
  auto failed = run((*client)->get_result_chunks("id"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "remote call failed: Remote call failed");

  auto with_error = poll_answer(pb::RemoteCallStatus::kFailed, {});
  with_error.errors.resize(2);
  with_error.errors[0].message = "boom";
  with_error.errors[1].message = "second";
  channel_->push_message(with_error);
  auto reported = run((*client)->get_result_chunks("id"));
  ASSERT_FALSE(reported);
  // With several errors, only the first message is reported.
  EXPECT_EQ(reported.error().to_string(), "remote call failed: boom");
}

TEST_F(ClientTest, ResponseSizeLimitAndGarbage) {
  // Both limits are 16 bytes, so this test can trip one on the answer side and the other on the
  // request side.
  config_.max_decoding_message_size = 16;
  config_.max_encoding_message_size = 16;
  auto client = connect();
  ASSERT_TRUE(client);
  pb::EnqueueRemoteCallResponse big;
  // The 20-character id encodes to 22 bytes, over the 16-byte decoding limit, which gives the
  // message checked below.
  big.call_id = std::string(20, 'x');
  channel_->push_message(big);
  auto too_large = run((*client)->enqueue("f", ""));
  ASSERT_FALSE(too_large);
  ASSERT_NE(too_large.error().call_status(), nullptr);
  EXPECT_EQ(too_large.error().call_status()->code, 11);
  EXPECT_EQ(too_large.error().call_status()->message,
            "Error, message length too large: found 22 bytes, the limit is: 16 bytes");

  // A 32-byte input is over the encoding limit. The fake enforces no limit, so this error comes
  // from the client.
  auto request_too_large = run((*client)->call_ipc("f", {std::string(32, 'x')}));
  ASSERT_FALSE(request_too_large);
  EXPECT_EQ(request_too_large.error().call_status()->code, 11);

  // Eleven 0xff bytes cannot be decoded as a purge answer, and that becomes a status error whose
  // message starts with a decode notice.
  channel_->push(std::vector<std::string>{std::string(11, '\xff')});
  auto garbage = run((*client)->purge_all());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().call_status()->code, 13);
  EXPECT_TRUE(garbage.error().call_status()->message.starts_with("failed to decode Protobuf message: "))
      << garbage.error().call_status()->message;
}

TEST_F(ClientTest, CallIpcChunksAndPurges) {
  auto client = connect();
  ASSERT_TRUE(client);
  pb::CallFunctionResponse r1, r2;
  r1.feather_stream = "one";
  r2.feather_stream = "two";
  // call_ipc goes through bidi: each response message gives one chunk, taken from feather_stream,
  // in order.
  channel_->push(std::vector<std::string>{wire::encode(r1), wire::encode(r2)});
  auto chunks = run((*client)->call_ipc("fn", {"a", "b"}));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(*chunks, (std::vector<std::string>{"one", "two"}));
  // An empty list of responses is a success with no chunks.
  channel_->push(std::vector<std::string>{});
  auto empty = run((*client)->call_ipc("fn", {"a"}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  pb::PurgeQueueResponse purged;
  purged.items_removed_by_function = {{"other", 9}, {"fn", 3}};
  channel_->push_message(purged);
  channel_->push_message(purged);
  channel_->push_message(purged);
  // purge_function picks the named entry from the per-function counts and gives 0 for a name that
  // is absent. purge_all returns the whole map.
  EXPECT_EQ(run((*client)->purge_function("fn")).value(), 3u);
  EXPECT_EQ(run((*client)->purge_function("absent")).value(), 0u);
  EXPECT_EQ(run((*client)->purge_all()).value(), purged.items_removed_by_function);

  const auto sent = channel_->sent();
  // Each input becomes its own request, and each request carries the function name.
  ASSERT_EQ(sent[0].requests.size(), 2u);
  EXPECT_EQ(wire::decode<pb::CallFunctionRequest>(sent[0].requests[0])->input_ipc, "a");
  EXPECT_EQ(wire::decode<pb::CallFunctionRequest>(sent[0].requests[1])->input_ipc, "b");
  EXPECT_EQ(wire::decode<pb::CallFunctionRequest>(sent[0].requests[1])->function_name, "fn");
  // sent[2] is purge_function("fn"); sent[4] is the purge_all request, which carries no function
  // name.
  EXPECT_EQ(sent[2].requests[0], std::string("\x0a\x02" "fn", 4));
  EXPECT_EQ(sent[4].requests[0], std::string("\x10\x01", 2));
}

}  // namespace
}  // namespace orvik::remote_call
