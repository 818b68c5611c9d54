#include "grpc/channel.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <fstream>
#include <sstream>

#include "grpc/channel_impl.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace orvik::grpc {

namespace {

// One blocking wait for a state change lasts at most this long, so that a
// cancelled connect is noticed promptly.
constexpr std::chrono::milliseconds kStateWaitSlice{50};

// Where Debian, Fedora/RHEL and Alpine/macOS-style systems keep their bundle.
constexpr const char* kSystemRootBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

// gRPC C++ runs callbacks on a process-wide completion queue that channels
// share by reference count; it is torn down, with its threads, when the last
// channel using it goes. Dropping a client right after a call can race that
// teardown against a queue thread still finishing the call's completion,
// which aborts the process on a reference-count assertion. One channel that
// has used the queue and is never destroyed keeps it alive for the life of
// the process; its one call goes nowhere (an expired deadline against a
// socket path that does not exist).
bool pin_callback_queue() {
  auto* channel = new std::shared_ptr<::grpc::Channel>(
      ::grpc::CreateChannel("unix:/nonexistent/orvik-callback-queue-pin", ::grpc::InsecureChannelCredentials()));
  auto* stub = new ::grpc::GenericStub(*channel);
  auto* context = new ::grpc::ClientContext();
  context->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  ::grpc::Slice empty;
  auto* request = new ::grpc::ByteBuffer(&empty, 1);  // a null buffer is not a message
  auto* response = new ::grpc::ByteBuffer();
  stub->UnaryCall(context, "/orvik.Pin/Pin", ::grpc::StubOptions(), request, response, [](::grpc::Status) {});
  return true;
}

}  // namespace

std::string system_root_certificates() {
  for (const char* path : kSystemRootBundles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream out;
    out << in.rdbuf();
    if (!out.str().empty()) return out.str();
  }
  return {};
}

std::expected<Channel, std::string> Channel::create(const ChannelConfig& config) {
  static const bool queue_pinned = pin_callback_queue();
  (void)queue_pinned;
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  ::grpc::ChannelArguments args;
  if (config.use_tls) {
    ::grpc::SslCredentialsOptions options;
    // Empty roots make gRPC fall back to its own bundled list.
    options.pem_root_certs = config.pem_root_certs ? *config.pem_root_certs : system_root_certificates();
    credentials = ::grpc::SslCredentials(options);
    if (config.tls_server_name) args.SetSslTargetNameOverride(*config.tls_server_name);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  if (!credentials) return std::unexpected(std::string("TLS credentials could not be set up"));
  args.SetMaxReceiveMessageSize(config.max_receive_message_size);
  args.SetMaxSendMessageSize(config.max_send_message_size);
  if (config.private_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(config.target, credentials, args);
  if (!channel) return std::unexpected("cannot create a channel to " + config.target);
  return Channel(std::make_shared<detail::ChannelImpl>(config.target, std::move(channel)));
}

const std::string& Channel::target() const noexcept { return impl_->target; }

runtime::Task<std::expected<void, std::string>> Channel::connect(
    std::optional<std::chrono::milliseconds> timeout) const {
  using Out = std::expected<void, std::string>;
  auto impl = impl_;
  const auto deadline = timeout ? std::optional(runtime::SteadyClock::now() + *timeout) : std::nullopt;
  grpc_connectivity_state state = impl->channel->GetState(/*try_to_connect=*/true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return Out();
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        co_return Out(std::unexpect, "failed to connect to " + impl->target);
      case GRPC_CHANNEL_IDLE:
        impl->channel->GetState(/*try_to_connect=*/true);
        break;
      default:
        break;
    }
    if (deadline && runtime::SteadyClock::now() >= *deadline) {
      co_return Out(std::unexpect, "timed out connecting to " + impl->target);
    }
    const grpc_connectivity_state seen = state;
    auto wait_for_change = [impl, seen] {
      impl->channel->WaitForStateChange(seen, std::chrono::system_clock::now() + kStateWaitSlice);
      return impl->channel->GetState(/*try_to_connect=*/false);
    };
    state = co_await runtime::run_blocking(std::move(wait_for_change));
  }
}

}  // namespace orvik::grpc
