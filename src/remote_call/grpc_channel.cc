// The runtime service over gRPC C++'s generic callback API, bridged into the
// runtime: each call's completion is posted to the awaiting task's executor
// (never resumed on a gRPC thread), and cancelling the task cancels the call.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include "grpc/channel.h"
#include "remote_call/channel.h"
#include "remote_call/client.h"
#include "runtime/foreign_post.h"
#include "runtime/runtime.h"

namespace orvik::remote_call {
namespace {

namespace asio = boost::asio;

// How long one blocking wait for a channel state change may take, so that a
// cancelled connect is noticed promptly.
constexpr std::chrono::milliseconds kStateWaitSlice{100};

// Hands the request's pieces to gRPC without copying them.
::grpc::ByteBuffer to_byte_buffer(OutgoingMessage message) {
  std::vector<::grpc::Slice> slices;
  for (auto& part : std::move(message).take_parts()) {
    auto* owned = new std::string(std::move(part));
    slices.emplace_back(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  }
  if (slices.empty()) slices.emplace_back();  // an empty message is one empty slice
  return ::grpc::ByteBuffer(slices.data(), slices.size());
}

std::string from_byte_buffer(const ::grpc::ByteBuffer& buffer) {
  std::string out;
  out.reserve(buffer.Length());
  std::vector<::grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

RemoteCallError to_error(const ::grpc::Status& status, const ::grpc::ClientContext& ctx) {
  CallStatus out;
  out.code = static_cast<int>(status.error_code());
  out.message = status.error_message();
  out.details = status.error_details();
  for (const auto& [key, value] : ctx.GetServerTrailingMetadata()) {
    out.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return RemoteCallError::status(std::move(out));
}

void add_metadata(::grpc::ClientContext& ctx, const MetadataMap& metadata) {
  // Every pair was validated by insert_metadata; gRPC aborts the process on
  // an invalid one.
  for (const auto& [key, value] : metadata.entries()) ctx.AddMetadata(key, value);
}

/// Completes an Asio handler from a gRPC thread: the result is posted to the
/// handler's own executor, and the handler's cancellation slot cancels the
/// call through `cancel` until then. gRPC may release this object on its own
/// thread after the Runtime is gone, so the handler's executor (a strand)
/// goes along with the result to a runtime thread instead of staying here.
template <class Handler, class... Args>
class Completion {
 public:
  template <class Cancel>
  Completion(Handler handler, Cancel cancel)
      : handler_(std::move(handler)),
        target_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)),
        hop_(runtime::foreign_hop_executor(target_)) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([cancel = std::move(cancel)](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel();
      });
    }
  }

  void complete(Args... args) {
    auto resume = [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(args)...);
    };
    runtime::post_from_foreign_thread(hop_, std::move(target_), std::move(resume));
  }

 private:
  Handler handler_;
  runtime::Executor target_;  // tracks outstanding work until the handler ran
  runtime::Executor hop_;
};

// --- calls ---------------------------------------------------------------------

/// How a call reads its answers.
struct ReadPolicy {
  /// Largest response message accepted; a larger one cancels the call.
  std::size_t max_message_size;
  /// Unary semantics: keep the first message, drain and drop the rest.
  bool first_only;
};

/// Every call, unary ones included, runs as a bidirectional stream: it
/// writes the requests, half-closes, and reads until the server's status.
/// (gRPC's own unary call waits forever for a status when a misbehaving
/// server sends a second message, and reports an answer without any message
/// as success with an empty body.) Deletes itself when the call is done.
template <class Handler>
class CallReactor : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  using Done = Completion<Handler, ::grpc::Status, std::vector<std::string>, std::size_t>;

  CallReactor(std::shared_ptr<::grpc::ClientContext> ctx, std::vector<::grpc::ByteBuffer> requests,
              ReadPolicy policy, std::shared_ptr<Done> done)
      : ctx_(std::move(ctx)), requests_(std::move(requests)), policy_(policy), done_(std::move(done)) {}

  void start(::grpc::GenericStub& stub, const std::string& method) {
    stub.PrepareBidiStreamingCall(ctx_.get(), method, ::grpc::StubOptions(), this);
    StartRead(&incoming_);
    write_next();
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return;  // the call failed; OnDone reports why
    ++next_;
    write_next();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // end of the stream (or failure, reported by OnDone)
    const std::size_t length = incoming_.Length();
    if (length > policy_.max_message_size) {
      // Refused before it is copied anywhere; the call ends as cancelled and
      // OnDone reports the size instead.
      oversized_ = length;
      incoming_.Clear();
      ctx_->TryCancel();
      return;
    }
    if (!policy_.first_only || messages_.empty()) messages_.push_back(from_byte_buffer(incoming_));
    incoming_.Clear();
    StartRead(&incoming_);
  }

  void OnDone(const ::grpc::Status& status) override {
    // Messages received before a failure are discarded by the caller.
    done_->complete(status, std::move(messages_), oversized_);
    delete this;
  }

 private:
  void write_next() {
    if (next_ < requests_.size()) {
      StartWrite(&requests_[next_]);
    } else {
      StartWritesDone();
    }
  }

  std::shared_ptr<::grpc::ClientContext> ctx_;
  std::vector<::grpc::ByteBuffer> requests_;
  std::size_t next_ = 0;
  ReadPolicy policy_;
  ::grpc::ByteBuffer incoming_;
  std::vector<std::string> messages_;
  std::size_t oversized_ = 0;
  std::shared_ptr<Done> done_;
};

template <class Token>
auto async_call(::grpc::GenericStub& stub, std::shared_ptr<::grpc::ClientContext> ctx, std::string method,
                std::vector<::grpc::ByteBuffer> requests, ReadPolicy policy, Token&& token) {
  return asio::async_initiate<Token, void(::grpc::Status, std::vector<std::string>, std::size_t)>(
      [&stub](auto handler, std::shared_ptr<::grpc::ClientContext> ctx, std::string method,
              std::vector<::grpc::ByteBuffer> requests, ReadPolicy policy) {
        using Handler = decltype(handler);
        auto done = std::make_shared<typename CallReactor<Handler>::Done>(std::move(handler),
                                                                          [ctx] { ctx->TryCancel(); });
        auto* reactor = new CallReactor<Handler>(ctx, std::move(requests), policy, std::move(done));
        reactor->start(stub, method);
      },
      token, std::move(ctx), std::move(method), std::move(requests), policy);
}

// --- the channel -------------------------------------------------------------

/// gRPC C++ runs callbacks on a process-wide completion queue that channels
/// share by reference count and that is torn down, with its threads, when the
/// last channel using it goes. A client dropped right after a call can then
/// race that teardown against the queue thread still finishing the call's
/// completion, which trips a reference-count assertion and aborts the
/// process. A channel that has used the queue and is never destroyed keeps it
/// alive for the life of the process. Its one call goes nowhere: an expired
/// deadline against a socket path that does not exist.
bool pin_callback_queue() {
  auto* channel = new std::shared_ptr<::grpc::Channel>(
      ::grpc::CreateChannel("unix:/nonexistent/orvik-callback-queue-pin", ::grpc::InsecureChannelCredentials()));
  auto* stub = new ::grpc::GenericStub(*channel);
  auto* ctx = new ::grpc::ClientContext();
  ctx->set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  auto* request = new ::grpc::ByteBuffer(to_byte_buffer(OutgoingMessage()));
  auto* response = new ::grpc::ByteBuffer();
  stub->UnaryCall(ctx, "/orvik.Pin/Pin", ::grpc::StubOptions(), request, response, [](::grpc::Status) {});
  return true;
}

class GrpcRuntimeChannel : public RuntimeChannel {
 public:
  explicit GrpcRuntimeChannel(std::shared_ptr<::grpc::Channel> channel)
      : channel_(std::move(channel)), stub_(channel_) {}

  runtime::Task<Result<std::string>> unary(std::string_view path, OutgoingMessage request,
                                           const MetadataMap& metadata, std::size_t max_response_size) override {
    std::vector<OutgoingMessage> requests;
    requests.push_back(std::move(request));
    const ReadPolicy policy{max_response_size, /*first_only=*/true};
    auto messages = co_await call(path, std::move(requests), metadata, policy);
    if (!messages) co_return Result<std::string>(std::unexpect, std::move(messages.error()));
    if (messages->empty()) {
      co_return Result<std::string>(std::unexpect,
                                    RemoteCallError::status(StatusCode::kInternal, "Missing response message."));
    }
    co_return std::move(messages->front());
  }

  runtime::Task<Result<std::vector<std::string>>> bidi(std::string_view path,
                                                       std::vector<OutgoingMessage> requests,
                                                       const MetadataMap& metadata,
                                                       std::size_t max_response_size) override {
    const ReadPolicy policy{max_response_size, /*first_only=*/false};
    co_return co_await call(path, std::move(requests), metadata, policy);
  }

  /// Waits until the channel is READY; TRANSIENT_FAILURE or SHUTDOWN first
  /// is a failure.
  runtime::Task<Result<void>> wait_connected(const ChannelTarget& target) {
    grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
    for (;;) {
      switch (state) {
        case GRPC_CHANNEL_READY:
          co_return Result<void>();
        case GRPC_CHANNEL_TRANSIENT_FAILURE:
        case GRPC_CHANNEL_SHUTDOWN:
          co_return Result<void>(std::unexpect,
                                 RemoteCallError::transport("failed to connect to " + target.authority() +
                                                            (target.tls ? " with TLS" : "")));
        case GRPC_CHANNEL_IDLE:
          state = channel_->GetState(/*try_to_connect=*/true);
          [[fallthrough]];
        default:
          break;
      }
      const grpc_connectivity_state seen = state;
      auto channel = channel_;
      auto wait_for_change = [channel, seen] {
        channel->WaitForStateChange(seen, std::chrono::system_clock::now() + kStateWaitSlice);
        return channel->GetState(/*try_to_connect=*/false);
      };
      state = co_await runtime::run_blocking(std::move(wait_for_change));
    }
  }

 private:
  runtime::Task<Result<std::vector<std::string>>> call(std::string_view path, std::vector<OutgoingMessage> requests,
                                                       const MetadataMap& metadata, ReadPolicy policy) {
    auto ctx = std::make_shared<::grpc::ClientContext>();
    add_metadata(*ctx, metadata);
    std::vector<::grpc::ByteBuffer> buffers;
    buffers.reserve(requests.size());
    for (auto& request : requests) buffers.push_back(to_byte_buffer(std::move(request)));
    requests.clear();
    auto [status, messages, oversized] =
        co_await async_call(stub_, ctx, std::string(path), std::move(buffers), policy, asio::use_awaitable);
    if (oversized != 0) {
      co_return Result<std::vector<std::string>>(std::unexpect,
                                                 response_too_large(oversized, policy.max_message_size));
    }
    if (!status.ok()) co_return Result<std::vector<std::string>>(std::unexpect, to_error(status, *ctx));
    co_return std::move(messages);
  }

  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
};

}  // namespace

runtime::Task<Result<std::shared_ptr<RuntimeChannel>>> connect_grpc_channel(const ChannelTarget& target) {
  using Out = Result<std::shared_ptr<RuntimeChannel>>;
  static const bool queue_pinned = pin_callback_queue();
  (void)queue_pinned;
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  if (target.tls) {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = orvik::grpc::system_root_certificates();
    credentials = ::grpc::SslCredentials(options);
  } else {
    credentials = ::grpc::InsecureChannelCredentials();
  }
  if (!credentials) co_return Out(std::unexpect, RemoteCallError::transport("could not set up TLS"));

  ::grpc::ChannelArguments args;
  // The engine enforces its own limits with its own texts; gRPC must let
  // every message through to it.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // One channel per client object: never share the HTTP/2 connection with
  // another client's channel to the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(target.authority(), credentials, args);
  auto runtime_channel = std::make_shared<GrpcRuntimeChannel>(std::move(channel));
  auto connected = co_await runtime_channel->wait_connected(target);
  if (!connected) co_return Out(std::unexpect, std::move(connected.error()));
  co_return std::shared_ptr<RuntimeChannel>(std::move(runtime_channel));
}

}  // namespace orvik::remote_call
