/*
 * Runs calls against GenericTestServer on a two-thread runtime: unary echo, failure and
 * unknown-method cases, metadata order, eager connection, deadlines, cancellation of the awaiting
 * task, large messages and the receive limit, an unreachable server, bidirectional streams in
 * several shapes, dropping a call or the runtime mid-flight, and TLS with a self-signed
 * certificate. Each test drives a coroutine with Runtime::block_on and first asserts that it
 * returned a value; tests that expect a cancellation then poll the server's cancelled_calls
 * counter for up to a second.
 */
#include "grpc/call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/channel.h"
#include "grpc/status.h"
#include "grpc/testing/generic_test_server.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace orvik::grpc {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// The default -1 is passed through unchanged; the limit test passes a byte count, 1 << 20.
Channel make_channel(const std::string& target, int max_receive = -1) {
  ChannelConfig config;
  config.target = target;
  config.max_receive_message_size = max_receive;
  auto channel = Channel::create(config);
  EXPECT_TRUE(channel.has_value());
  return *channel;
}

// Takes the Channel by value so it lives in the coroutine frame for the whole call, since
// unary_call only borrows it.
Task<UnaryResult> call(Channel channel, std::string method, std::string request, CallOptions options) {
  co_return co_await unary_call(channel, std::move(method), std::move(request), std::move(options));
}

class GrpcCallTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so the server exists before the channel reads its
  // address.
  runtime::Runtime rt_{2};
  testing::GenericTestServer server_;
  Channel channel_ = make_channel(server_.address());
};

TEST_F(GrpcCallTest, UnaryEchoAndStatusPassthrough) {
  struct Case {
    const char* method;
    std::string request;
    StatusCode code;
    const char* message;
    std::string response;
  };
  // The second case echoes a NUL and a 0xff byte, so the response must come back as raw bytes, not
  // C text.
  const Case cases[] = {
      {"/test.Echo/Echo", "hello", StatusCode::kOk, "", "hello"},
      {"/test.Echo/Echo", std::string("\0\x01\xff", 3), StatusCode::kOk, "", std::string("\0\x01\xff", 3)},
      {"/test.Echo/Fail", "x", StatusCode::kInvalidArgument, "bad request", ""},
      {"/test.Echo/Nope", "x", StatusCode::kUnimplemented, "no such method", ""},
  };
  for (const auto& c : cases) {
    auto r = rt_.block_on(call(channel_, c.method, c.request, {}));
    ASSERT_TRUE(r.has_value()) << c.method;
    EXPECT_EQ(r->status.code, c.code) << c.method;
    EXPECT_EQ(r->status.message, c.message) << c.method;
    EXPECT_EQ(r->response, c.response) << c.method;
  }
  // A separate call checks the details and the trailers that the case table does not cover.
  auto failed = rt_.block_on(call(channel_, "/test.Echo/Fail", "x", {}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status.details, "why");
  // gRPC carries the details in a trailer of its own.
  EXPECT_EQ(failed->status.trailing_metadata,
            (Metadata{{"grpc-status-details-bin", "why"}, {"x-reason", "test"}}));
  EXPECT_EQ(status_code_name(failed->status.code), "InvalidArgument");
}

TEST_F(GrpcCallTest, MetadataReachesTheServerInOrder) {
  CallOptions options;
  // x-test appears twice around x-other; the server's answer "a,b" shows both values arrived in
  // their order.
  options.metadata = {{"x-test", "a"}, {"x-other", "z"}, {"x-test", "b"}};
  auto r = rt_.block_on(call(channel_, "/test.Echo/Headers", "", options));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.ok()) << r->status.message;
  EXPECT_EQ(r->response, "a,b");
}

TEST_F(GrpcCallTest, ConnectsEagerly) {
  auto connected = rt_.block_on(channel_.connect());
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->has_value()) << connected->error();
}

TEST_F(GrpcCallTest, DeadlineEndsAHangingCall) {
  CallOptions options;
  options.timeout = 100ms;
  // The 5 s bound is only a ceiling far above the 100 ms deadline, to catch a call that hangs.
  auto start = runtime::steady_now();
  auto r = rt_.block_on(call(channel_, "/test.Echo/Hang", "x", options));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, StatusCode::kDeadlineExceeded);
  EXPECT_LT(runtime::steady_now() - start, 5s);
}

TEST_F(GrpcCallTest, CancellingTheTaskCancelsTheCall) {
  std::atomic<int> polls{0};
  auto start = runtime::steady_now();
  // The predicate turns true on its third evaluation; the hanging call must then end with
  // CANCELLED.
  auto r = rt_.block_on(call(channel_, "/test.Echo/Hang", "x", {}), [&] { return ++polls > 2; });
  // The call ends at once with CANCELLED (the task had nothing left to await).
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, StatusCode::kCancelled);
  EXPECT_LT(runtime::steady_now() - start, 5s);
  // The server learns about it.
  for (int i = 0; i < 200 && server_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_.cancelled_calls(), 1);
}

TEST_F(GrpcCallTest, LargeMessagesAndTheReceiveLimit) {
  // 8 << 20 is 8388608 bytes; the single changed byte at 12345 makes a reordered or truncated echo
  // fail the comparison.
  std::string big(8 << 20, 'x');
  big[12345] = 'y';
  auto r = rt_.block_on(call(channel_, "/test.Echo/Echo", big, {}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->status.ok()) << r->status.message;
  EXPECT_EQ(r->response, big);

  // A 1 MiB receive limit is below the 8 MiB echo, so the answer must be refused as
  // RESOURCE_EXHAUSTED.
  Channel limited = make_channel(server_.address(), 1 << 20);
  auto refused = rt_.block_on(call(limited, "/test.Echo/Echo", big, {}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status.code, StatusCode::kResourceExhausted);
}

TEST(GrpcServerDownTest, UnavailableQuicklyAndConnectFails) {
  runtime::Runtime rt(1);
  std::string address;
  {
    // The server is destroyed at the end of this scope, leaving an address where nothing listens.
    testing::GenericTestServer gone;
    address = gone.address();
  }
  Channel channel = make_channel(address);
  auto start = runtime::steady_now();
  auto r = rt.block_on(call(channel, "/test.Echo/Echo", "x", {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, StatusCode::kUnavailable);
  auto connected = rt.block_on(channel.connect());
  ASSERT_TRUE(connected.has_value());
  ASSERT_FALSE(connected->has_value());
  // connect() reports the failure as text naming the address.
  EXPECT_EQ(connected->error(), "failed to connect to " + address);
  EXPECT_LT(runtime::steady_now() - start, 10s);
}

// The status goes out through a pointer because the task's own result is the echoed messages; the
// caller's variable must outlive the task.
Task<std::vector<std::string>> bidi_echo(Channel channel, std::vector<std::string> messages, CallStatus* status) {
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Echo");
  std::vector<std::string> got;
  for (const auto& m : messages) {
    // A false write or an absent read means the stream is over, and the loop stops so finish() can
    // tell why.
    if (!co_await bidi.write(m)) break;
    auto echoed = co_await bidi.read();
    if (!echoed) break;
    got.push_back(std::move(*echoed));
  }
  co_await bidi.writes_done();
  // After the half-close the server should end its side; any further message is recorded so the
  // equality check fails.
  auto end = co_await bidi.read();
  if (end) got.push_back("unexpected: " + *end);
  *status = co_await bidi.finish();
  co_return got;
}

TEST_F(GrpcCallTest, BidiEchoesEveryMessage) {
  // The empty message and the 3 MiB one check zero-length framing and messages spread over many
  // HTTP/2 frames.
  std::vector<std::string> messages{"one", "", std::string(3 << 20, 'z'), "four"};
  CallStatus status;
  auto r = rt_.block_on(bidi_echo(channel_, messages, &status));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(*r, messages);
}

Task<std::vector<std::string>> bidi_last_message(Channel channel, CallStatus* status) {
  // A deadline so that a missing half-close fails instead of hanging.
  CallOptions options;
  options.timeout = std::chrono::seconds(10);
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Echo", std::move(options));
  std::vector<std::string> got;
  std::vector<std::string> first{"first"};
  std::vector<std::string> last{"la", "st"};
  // The first message is sent without half-closing, so the server must keep the stream open for
  // the second.
  co_await bidi.write_parts(std::move(first));
  // Half-closes with the message: without it the server would wait for more.
  co_await bidi.write_last_parts(std::move(last));
  while (auto echoed = co_await bidi.read()) got.push_back(std::move(*echoed));
  *status = co_await bidi.finish();
  co_return got;
}

TEST_F(GrpcCallTest, BidiLastMessageAlsoEndsTheSendingSide) {
  CallStatus status;
  auto r = rt_.block_on(bidi_last_message(channel_, &status));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(*r, (std::vector<std::string>{"first", "last"}));
}

struct PartsOutcome {
  std::vector<std::string> echoed;
  std::size_t refused = 0;  // size of the message read_limited refused
  CallStatus status;
};

// Sends each list of parts as one message and reads the echoes with a limit.
Task<PartsOutcome> bidi_parts(Channel channel, std::vector<std::vector<std::string>> messages, std::size_t limit) {
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Echo");
  PartsOutcome out;
  for (auto& parts : messages) {
    if (!co_await bidi.write_parts(std::move(parts))) break;
    auto echoed = co_await bidi.read_limited(limit);
    // An error holds the announced size of the refused message; nothing more is written after it.
    if (!echoed) {
      out.refused = echoed.error();
      break;
    }
    // An absent message means the server ended its side.
    if (!echoed->has_value()) break;
    out.echoed.push_back(std::move(**echoed));
  }
  co_await bidi.writes_done();
  out.status = co_await bidi.finish();
  co_return out;
}

TEST_F(GrpcCallTest, BidiMessagesFromPartsAndALimitedRead) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> messages;
    std::size_t limit;
    std::vector<std::string> echoed;
    std::size_t refused;
  };
  // The first case sends "ab", "" and "cde" as one 5-byte message, at the limit; the third's "123"
  // and "456" make 6 bytes, over a limit of 5, so 6 is refused and "never sent" is not written.
  const std::vector<Case> cases = {
      {"parts joined in order", {{"ab", "", "cde"}, {}, {"f"}}, 5, {"abcde", "", "f"}, 0},
      {"a message at the limit passes", {{"12345"}}, 5, {"12345"}, 0},
      {"a larger one ends the call", {{"ok"}, {"123", "456"}, {"never sent"}}, 5, {"ok"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt_.block_on(bidi_parts(channel_, c.messages, c.limit));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->echoed, c.echoed);
    EXPECT_EQ(r->refused, c.refused);
    // A refused message cancels the call rather than leaving it half read.
    EXPECT_EQ(r->status.code, c.refused != 0 ? StatusCode::kCancelled : StatusCode::kOk) << r->status.message;
  }
}

Task<CallStatus> bidi_failing(Channel channel) {
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Fail");
  // The call is over before finish() is awaited; reads and writes say so.
  auto msg = co_await bidi.read();
  const bool wrote = co_await bidi.write("late");
  CallStatus status = co_await bidi.finish();
  // Overwriting the message makes a read or write that wrongly succeeded show up in the message
  // check.
  if (msg || wrote) status.message = "stream should be over";
  co_return status;
}

TEST_F(GrpcCallTest, BidiKeepsAStatusThatArrivedEarly) {
  auto r = rt_.block_on(bidi_failing(channel_));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, StatusCode::kInvalidArgument);
  EXPECT_EQ(r->message, "bad request");
  EXPECT_EQ(r->trailing_metadata, (Metadata{{"grpc-status-details-bin", "why"}, {"x-reason", "test"}}));
}

Task<bool> bidi_hang(Channel channel) {
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Hang");
  co_await bidi.write("x");
  auto msg = co_await bidi.read();  // cancelled here
  co_return msg.has_value();
}

TEST_F(GrpcCallTest, BidiCancellation) {
  std::atomic<int> polls{0};
  auto r = rt_.block_on(bidi_hang(channel_), [&] { return ++polls > 2; });
  // The read ends with "no message"; the call is cancelled on the wire.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // Polls the server for up to one second, as in the unary cancellation test.
  for (int i = 0; i < 200 && server_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_.cancelled_calls(), 1);
}

Task<bool> bidi_dropped(Channel channel) {
  BidiCall bidi = BidiCall::start(channel, "/test.Echo/Hang");
  // The write succeeds; leaving the coroutine destroys bidi with the call unfinished, which
  // cancels it.
  co_return co_await bidi.write("x");
}  // dropped unfinished: cancelled

TEST_F(GrpcCallTest, DroppingAnUnfinishedBidiCancelsIt) {
  auto r = rt_.block_on(bidi_dropped(channel_));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  for (int i = 0; i < 200 && server_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_.cancelled_calls(), 1);
}

TEST_F(GrpcCallTest, RuntimeDestroyedDuringACall) {
  auto rt = std::make_unique<runtime::Runtime>(1);
  // The hanging call gets 50 ms to reach the server before the runtime is destroyed under it.
  auto handle = rt->spawn(call(channel_, "/test.Echo/Hang", "x", {}));
  std::this_thread::sleep_for(50ms);
  auto start = runtime::steady_now();
  rt.reset();  // cancels the call and waits for it
  EXPECT_LT(runtime::steady_now() - start, 5s);
  // The spawned task must have finished by the time the runtime's destruction returns.
  EXPECT_TRUE(handle.finished());
}

// A throwaway CA-less self-signed certificate for 127.0.0.1, made with the
// openssl tool; the test is skipped where the tool is missing.
struct SelfSigned {
  std::string cert;
  std::string key;
};

std::optional<SelfSigned> make_self_signed() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char dir_template[] = "/tmp/orvik_grpc_tls_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return std::nullopt;
  const std::string d(dir);
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
  // Both files are read whatever rc is; a failed run leaves them empty or missing, which the check
  // below also catches.
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  SelfSigned out{slurp(d + "/cert.pem"), slurp(d + "/key.pem")};
  // The directory is removed before returning, since the PEM texts are already in memory.
  std::filesystem::remove_all(d);
  if (rc != 0 || out.cert.empty() || out.key.empty()) return std::nullopt;
  return out;
}

TEST(GrpcTlsTest, ConnectsAndCallsOverTls) {
  auto pem = make_self_signed();
  if (!pem) GTEST_SKIP() << "openssl tool not available";
  testing::GenericTestServer server(pem->cert, pem->key);
  runtime::Runtime rt(1);

  ChannelConfig config;
  config.target = server.address();
  config.use_tls = true;
  // The self-signed certificate is given as the only trusted root, so verification of the server
  // succeeds.
  config.pem_root_certs = pem->cert;
  auto channel = Channel::create(config);
  ASSERT_TRUE(channel.has_value());
  auto connected = rt.block_on(channel->connect());
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->has_value());
  auto r = rt.block_on(call(*channel, "/test.Echo/Echo", "secret", {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.ok()) << r->status.message;
  EXPECT_EQ(r->response, "secret");

  // The system's roots do not trust this certificate; a plain-text client
  // does not speak to a TLS server either.
  config.pem_root_certs.reset();
  // The same config without custom roots must fail to connect, since nothing in the default roots
  // vouches for the certificate.
  auto untrusted = Channel::create(config);
  ASSERT_TRUE(untrusted.has_value());
  auto refused = rt.block_on(untrusted->connect());
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
  // A plain-text channel to the TLS server fails the call as UNAVAILABLE.
  Channel plain = make_channel(server.address());
  auto mismatch = rt.block_on(call(plain, "/test.Echo/Echo", "x", {}));
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->status.code, StatusCode::kUnavailable);
}

}  // namespace
}  // namespace orvik::grpc
