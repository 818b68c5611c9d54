#include "service_auth/grpc_auth_channel.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "grpc/call.h"
#include "grpc/channel.h"

namespace orvik::service_auth {

namespace {

using Answer = std::expected<std::string, remote_call::CallStatus>;

// Deadlines further out than this are this far out: it keeps the clock
// arithmetic clear of overflow for absurd configured time-outs.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365);

// gRPC's own default; the service's answers are small.
constexpr std::size_t kMaxReceiveMessageSize = 4 * 1024 * 1024;

Answer to_answer(grpc::UnaryResult result) {
  if (result.status.ok()) return std::move(result.response);
  remote_call::CallStatus out;
  out.code = static_cast<int>(result.status.code);
  out.message = std::move(result.status.message);
  out.details = std::move(result.status.details);
  out.metadata = std::move(result.status.trailing_metadata);
  return std::unexpected(std::move(out));
}

class GrpcAuthChannel final : public AuthChannel {
 public:
  GrpcAuthChannel(grpc::Channel channel, std::chrono::milliseconds rpc_timeout)
      : channel_(std::move(channel)), rpc_timeout_(rpc_timeout) {}

  runtime::Task<Answer> unary(std::string_view path, std::string request,
                              const remote_call::MetadataMap& metadata) override {
    grpc::CallOptions options;
    for (const auto& [key, value] : metadata.entries()) options.metadata.emplace_back(key, value);
    options.timeout = rpc_timeout_;
    std::string method(path);
    grpc::UnaryResult result = co_await grpc::unary_call(channel_, std::move(method), std::move(request),
                                                         std::move(options));
    co_return to_answer(std::move(result));
  }

 private:
  grpc::Channel channel_;
  std::chrono::milliseconds rpc_timeout_;
};

}  // namespace

std::shared_ptr<AuthChannel> make_grpc_auth_channel(const AuthEndpoint& endpoint,
                                                    std::chrono::nanoseconds rpc_timeout) {
  grpc::ChannelConfig config;
  config.target = endpoint.target;
  // The system's trusted roots, no client certificate; the certificate is
  // checked against the target's host.
  config.use_tls = endpoint.tls;
  config.max_receive_message_size = kMaxReceiveMessageSize;
  // Nothing connects until the first call.
  auto channel = grpc::Channel::create(config);
  if (!channel) return nullptr;
  // Rounded up: a sub-millisecond time-out is still a time-out, not none.
  const auto timeout =
      std::chrono::ceil<std::chrono::milliseconds>(std::clamp(rpc_timeout, std::chrono::nanoseconds::zero(), kMaxTimeout));
  return std::make_shared<GrpcAuthChannel>(std::move(*channel), timeout);
}

}  // namespace orvik::service_auth
