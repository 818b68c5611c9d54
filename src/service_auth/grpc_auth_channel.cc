#include "service_auth/grpc_auth_channel.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvik::service_auth {

namespace {

namespace asio = boost::asio;
using Answer = std::expected<std::string, remote_call::CallStatus>;

// Deadlines further out than this are this far out: it keeps the clock
// arithmetic clear of overflow for absurd configured time-outs.
constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365);

// Everything one call needs until gRPC reports its end; shared with the
// completion callback, which may run after the awaiting task is gone.
struct CallState {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
};

std::string flatten(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

Answer to_answer(const ::grpc::Status& status, CallState& state) {
  if (status.ok()) return flatten(state.response);
  remote_call::CallStatus out;
  out.code = static_cast<int>(status.error_code());
  out.message = status.error_message();
  out.details = status.error_details();
  for (const auto& [key, value] : state.context.GetServerTrailingMetadata()) {
    out.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return std::unexpected(std::move(out));
}

// gRPC C++ runs callbacks on a process-wide completion queue that channels
// share by reference count; it is torn down, with its threads, when the last
// channel using it goes. Dropping a client right after an exchange can race
// that teardown against a queue thread still finishing the exchange's
// completion, which aborts the process on a reference-count assertion. One
// channel that has used the queue and is never destroyed keeps it alive for
// the life of the process; its one call goes nowhere (an expired deadline
// against a socket path that does not exist).
bool pin_callback_queue() {
  auto* channel = new std::shared_ptr<::grpc::Channel>(
      ::grpc::CreateChannel("unix:/nonexistent/orvik-auth-callback-queue-pin", ::grpc::InsecureChannelCredentials()));
  auto* stub = new ::grpc::GenericStub(*channel);
  auto* context = new ::grpc::ClientContext();
  context->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  ::grpc::Slice empty;
  auto* request = new ::grpc::ByteBuffer(&empty, 1);  // a null buffer is not a message
  auto* response = new ::grpc::ByteBuffer();
  stub->UnaryCall(context, "/orvik.Pin/Pin", ::grpc::StubOptions(), request, response, [](::grpc::Status) {});
  return true;
}

// Where Debian, Fedora/RHEL and Alpine-style systems keep their bundle of
// trusted roots; gRPC's own default roots are not the system's.
constexpr const char* kSystemRootBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/cert.pem",
};

std::string system_root_certificates() {
  for (const char* path : kSystemRootBundles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream out;
    out << in.rdbuf();
    if (!out.str().empty()) return out.str();
  }
  return {};  // gRPC then falls back to its own default roots
}

class GrpcAuthChannel final : public AuthChannel {
 public:
  GrpcAuthChannel(std::shared_ptr<::grpc::Channel> channel, std::chrono::nanoseconds rpc_timeout)
      : channel_(std::move(channel)), stub_(channel_), rpc_timeout_(rpc_timeout) {}

  runtime::Task<Answer> unary(std::string_view path, std::string request,
                              const remote_call::MetadataMap& metadata) override {
    auto state = std::make_shared<CallState>();
    state->context.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(rpc_timeout_));
    for (const auto& [key, value] : metadata.entries()) state->context.AddMetadata(key, value);
    ::grpc::Slice slice(request);
    state->request = ::grpc::ByteBuffer(&slice, 1);
    std::string method(path);

    auto initiation = [this, state, method = std::move(method)](auto handler) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        // TryCancel is thread-safe; gRPC then ends the call with CANCELLED.
        slot.assign([state](asio::cancellation_type) { state->context.TryCancel(); });
      }
      auto executor = asio::get_associated_executor(handler);
      auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
      auto shared = std::make_shared<Handler>(std::move(handler));
      auto on_done = [state, shared, work, slot](::grpc::Status status) mutable {
        Answer answer = to_answer(status, *state);
        // Resume the coroutine on its own executor, never on a gRPC thread.
        // What keeps the runtime busy moves into the posted function, and
        // the one executor copy left here dies as soon as the post returns:
        // once the function has run, the runtime may be torn down.
        auto resume = [shared = std::move(shared), work, slot, answer = std::move(answer)]() mutable {
          if (slot.is_connected()) slot.clear();
          (*shared)(std::move(answer));
          work->reset();
        };
        {
          auto executor = work->get_executor();
          work.reset();
          asio::post(executor, std::move(resume));
        }
      };
      stub_.UnaryCall(&state->context, method, ::grpc::StubOptions(), &state->request, &state->response,
                      std::move(on_done));
    };
    auto token = asio::use_awaitable_t<runtime::Executor>();
    auto op = asio::async_initiate<decltype(token), void(Answer)>(std::move(initiation), token);
    Answer answer = co_await std::move(op);
    co_return answer;
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
  std::chrono::nanoseconds rpc_timeout_;
};

}  // namespace

std::shared_ptr<AuthChannel> make_grpc_auth_channel(const AuthEndpoint& endpoint,
                                                    std::chrono::nanoseconds rpc_timeout) {
  static const bool queue_pinned = pin_callback_queue();
  (void)queue_pinned;
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    // The system's trusted roots, no client certificate; gRPC checks the
    // certificate against the target's host.
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = system_root_certificates();
    credentials = ::grpc::SslCredentials(options);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  if (!credentials) return nullptr;
  ::grpc::ChannelArguments args;
  // Each provider gets its own channel, not one shared through gRPC's
  // subchannel pool, so dropping a client really closes its connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC channels are lazy: nothing connects until the first call.
  auto channel = ::grpc::CreateCustomChannel(endpoint.target, credentials, args);
  if (!channel) return nullptr;
  const auto timeout = std::clamp(rpc_timeout, std::chrono::nanoseconds::zero(), kMaxTimeout);
  return std::make_shared<GrpcAuthChannel>(std::move(channel), timeout);
}

}  // namespace orvik::service_auth
