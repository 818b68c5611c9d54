// The runtime service over the gRPC channel of src/grpc: every call resumes
// on the awaiting task's executor, and cancelling the task cancels the call.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc/call.h"
#include "grpc/channel.h"
#include "remote_call/channel.h"
#include "remote_call/client.h"
#include "runtime/task.h"

namespace orvik::remote_call {
namespace {

/// How a call reads its answers.
struct ReadPolicy {
  /// Largest response message accepted; a larger one cancels the call.
  std::size_t max_message_size;
};

/// What the reading side of a call saw.
struct Received {
  std::vector<std::string> messages;
  /// Size of a refused oversized message; 0 when none was refused.
  std::size_t oversized = 0;
};

RemoteCallError to_error(orvik::grpc::CallStatus status) {
  CallStatus out;
  out.code = static_cast<int>(status.code);
  out.message = std::move(status.message);
  out.details = std::move(status.details);
  out.metadata = std::move(status.trailing_metadata);
  return RemoteCallError::status(std::move(out));
}

// Writes every request, then half-closes: the last request carries the
// half-close, which saves an operation per call. Stops at the first failed
// write: the call is over and finish() says why.
runtime::Task<void> write_all(orvik::grpc::BidiCall& call, std::vector<OutgoingMessage> requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::vector<std::string> parts = std::move(requests[i]).take_parts();
    bool written = false;
    if (i + 1 == requests.size()) {
      written = co_await call.write_last_parts(std::move(parts));
    } else {
      written = co_await call.write_parts(std::move(parts));
    }
    if (!written) co_return;
  }
  if (requests.empty()) co_await call.writes_done();
}

// Reads until the server ends its side (or the call fails or is refused).
runtime::Task<Received> read_all(orvik::grpc::BidiCall& call, ReadPolicy policy) {
  Received received;
  for (;;) {
    auto next = co_await call.read_limited(policy.max_message_size);
    if (!next) {
      received.oversized = next.error();
      break;
    }
    if (!next->has_value()) break;
    received.messages.push_back(std::move(**next));
  }
  co_return received;
}

class GrpcRuntimeChannel : public RuntimeChannel {
 public:
  explicit GrpcRuntimeChannel(orvik::grpc::Channel channel) : channel_(std::move(channel)) {}

  // One operation on the connection: the request leaves with its headers,
  // the first answer is kept (later ones are dropped as they arrive).
  runtime::Task<Result<std::string>> unary(std::string_view path, OutgoingMessage request,
                                           const MetadataMap& metadata, std::size_t max_response_size) override {
    orvik::grpc::CallOptions options = call_options(metadata, max_response_size);
    std::string method(path);
    std::vector<std::string> parts = std::move(request).take_parts();
    orvik::grpc::UnaryResult result =
        co_await orvik::grpc::unary_call(channel_, std::move(method), std::move(parts), std::move(options));
    if (result.oversized != 0) {
      co_return Result<std::string>(std::unexpect, response_too_large(result.oversized, max_response_size));
    }
    if (!result.status.ok()) co_return Result<std::string>(std::unexpect, to_error(std::move(result.status)));
    co_return std::move(result.response);
  }

  runtime::Task<Result<std::vector<std::string>>> bidi(std::string_view path,
                                                       std::vector<OutgoingMessage> requests,
                                                       const MetadataMap& metadata,
                                                       std::size_t max_response_size) override {
    const ReadPolicy policy{max_response_size};
    co_return co_await call(path, std::move(requests), metadata, policy);
  }

 private:
  static orvik::grpc::CallOptions call_options(const MetadataMap& metadata, std::size_t max_response_size) {
    orvik::grpc::CallOptions options;
    // Every pair was validated by insert_metadata.
    options.max_receive_message_size = max_response_size;
    for (const auto& [key, value] : metadata.entries()) options.metadata.emplace_back(key, value);
    return options;
  }

  /// A streaming call: it writes the requests while reading, half-closes,
  /// and reads until the server's status.
  runtime::Task<Result<std::vector<std::string>>> call(std::string_view path, std::vector<OutgoingMessage> requests,
                                                       const MetadataMap& metadata, ReadPolicy policy) {
    using Out = Result<std::vector<std::string>>;
    using namespace boost::asio::experimental::awaitable_operators;
    orvik::grpc::CallOptions options = call_options(metadata, policy.max_message_size);
    std::string method(path);
    orvik::grpc::BidiCall stream = orvik::grpc::BidiCall::start(channel_, std::move(method), std::move(options));
    // Named first: g++ 12 miscompiles temporaries built inside a co_await.
    runtime::Task<void> writing = write_all(stream, std::move(requests));
    runtime::Task<Received> reading = read_all(stream, policy);
    runtime::Task<Received> both = std::move(writing) && std::move(reading);
    Received received = co_await std::move(both);
    orvik::grpc::CallStatus status = co_await stream.finish();
    // Messages received before a failure are discarded.
    if (received.oversized != 0) co_return Out(std::unexpect, response_too_large(received.oversized, policy.max_message_size));
    if (!status.ok()) co_return Out(std::unexpect, to_error(std::move(status)));
    co_return std::move(received.messages);
  }

  orvik::grpc::Channel channel_;
};

}  // namespace

runtime::Task<Result<std::shared_ptr<RuntimeChannel>>> connect_grpc_channel(const ChannelTarget& target) {
  using Out = Result<std::shared_ptr<RuntimeChannel>>;
  orvik::grpc::ChannelConfig config;
  config.target = target.authority();
  // TLS against the system's trusted roots and the target's host name.
  config.use_tls = target.tls;
  auto channel = orvik::grpc::Channel::create(config);
  if (!channel) {
    co_return Out(std::unexpect, RemoteCallError::transport(target.tls ? "could not set up TLS" : channel.error()));
  }
  // Ready, or the first failed attempt: no waiting for a server that is down.
  auto connected = co_await channel->connect();
  if (!connected) {
    co_return Out(std::unexpect, RemoteCallError::transport("failed to connect to " + target.authority() +
                                                            (target.tls ? " with TLS" : "")));
  }
  co_return std::make_shared<GrpcRuntimeChannel>(std::move(*channel));
}

}  // namespace orvik::remote_call
