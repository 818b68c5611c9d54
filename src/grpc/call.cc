#include "grpc/call.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "grpc/channel_impl.h"
#include "runtime/foreign_post.h"
#include "runtime/runtime.h"

namespace orvik::grpc {

namespace asio = boost::asio;
using runtime::Executor;
using runtime::Task;

namespace detail {

namespace {

// Hands the bytes to gRPC without copying them.
::grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  ::grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return ::grpc::ByteBuffer(&slice, 1);
}

// One message from several pieces, each its own slice, none copied.
::grpc::ByteBuffer to_byte_buffer(std::vector<std::string> parts) {
  std::vector<::grpc::Slice> slices;
  slices.reserve(parts.size());
  for (auto& part : parts) {
    auto* owned = new std::string(std::move(part));
    slices.emplace_back(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  }
  if (slices.empty()) slices.emplace_back();  // an empty message is one empty slice
  return ::grpc::ByteBuffer(slices.data(), slices.size());
}

std::string from_byte_buffer(const ::grpc::ByteBuffer& buffer) {
  std::string out;
  std::vector<::grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

Metadata copy_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& in) {
  Metadata out;
  out.reserve(in.size());
  for (const auto& [key, value] : in) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

CallStatus to_call_status(const ::grpc::Status& status, const ::grpc::ClientContext& ctx, bool got_headers) {
  CallStatus out;
  out.code = static_cast<StatusCode>(status.error_code());
  out.message = status.error_message();
  out.details = status.error_details();
  // The server's metadata exists only once it answered at all.
  if (got_headers) out.initial_metadata = copy_metadata(ctx.GetServerInitialMetadata());
  out.trailing_metadata = copy_metadata(ctx.GetServerTrailingMetadata());
  return out;
}

void apply_options(::grpc::ClientContext& ctx, const CallOptions& options) {
  for (const auto& [key, value] : options.metadata) ctx.AddMetadata(key, value);
  if (options.timeout) ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  if (options.wait_for_ready) ctx.set_wait_for_ready(true);
}

}  // namespace

/// One suspended await of a gRPC operation: resumes the task on its own
/// executor, and until then routes the task's cancellation to `on_cancel`.
///
/// gRPC may destroy this object on its own thread after the Runtime is gone,
/// so the task's strand (whose destruction touches the io_context) travels
/// inside the posted function and is only ever released on a runtime
/// thread; what stays behind is the plain io_context executor, which holds
/// no state of its own.
template <class... Args>
class Resumer {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  template <class H, class OnCancel>
  Resumer(H&& handler, OnCancel on_cancel)
      : target_(asio::get_associated_executor(handler)),
        hop_(runtime::foreign_hop_executor(target_)),
        handler_(std::forward<H>(handler)) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) on_cancel();
      });
    }
  }

  /// Called once, from any thread.
  void resume(Args... args) {
    auto complete = [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(args)...);
    };
    runtime::post_from_foreign_thread(hop_, std::move(target_), std::move(complete));
  }

 private:
  Executor target_;
  Executor hop_;
  Handler handler_;
};

struct UnaryState {
  ::grpc::ClientContext ctx;
  ::grpc::ByteBuffer request;
  ::grpc::ByteBuffer response;
  std::string method;
  std::shared_ptr<ChannelImpl> channel;
};

/// The reactor of one bidirectional call; keeps itself alive until gRPC is
/// done with it (OnDone), whatever happens to the BidiCall.
class BidiState final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                        public std::enable_shared_from_this<BidiState> {
 public:
  ::grpc::ClientContext ctx;
  std::shared_ptr<ChannelImpl> channel;
  std::string method;

  void begin() {
    self_ = shared_from_this();
    channel->stub.PrepareBidiStreamingCall(&ctx, method, ::grpc::StubOptions(), this);
    // Reads and writes are started from outside reactions: the hold keeps
    // the call from completing under them until finish() releases it.
    AddHold();
    StartCall();
  }

  /// Parks `resumer` in `slot` and starts the operation, unless the call is
  /// over: then the awaiting task resumes at once with false. The lock is
  /// recursive because gRPC may run the reaction inline, inside start().
  template <class Start>
  void start_op(std::unique_ptr<Resumer<bool>>& slot, std::unique_ptr<Resumer<bool>> resumer, Start start) {
    {
      std::lock_guard lock(mu_);
      if (!released_) {
        slot = std::move(resumer);
        // Under the lock: finish() cannot drop the hold (and let the call
        // complete) between the check and the start.
        start();
      }
    }
    if (resumer) resumer->resume(false);
  }

  void release_hold() {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      released_ = true;
    }
    RemoveHold();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::lock_guard lock(mu_);
    got_headers_ = ok;
  }
  void OnReadDone(bool ok) override { finish_op(read_, ok); }
  void OnWriteDone(bool ok) override { finish_op(write_, ok); }
  void OnWritesDoneDone(bool ok) override { finish_op(write_, ok); }

  void OnDone(const ::grpc::Status& status) override {
    std::vector<std::unique_ptr<Resumer<>>> waiters;
    std::shared_ptr<BidiState> keep;
    {
      std::lock_guard lock(mu_);
      final_ = to_call_status(status, ctx, got_headers_);
      released_ = true;
      waiters.swap(finish_waiters_);
      keep = std::move(self_);
    }
    for (auto& w : waiters) w->resume();
    // `keep` may be the last reference: nothing below touches *this.
  }

  std::unique_ptr<Resumer<bool>> read_;
  std::unique_ptr<Resumer<bool>> write_;
  ::grpc::ByteBuffer read_buffer;
  ::grpc::ByteBuffer write_buffer;

  /// The final status if the call is over, else registers `waiter`.
  std::optional<CallStatus> final_or_wait(std::unique_ptr<Resumer<>>& waiter) {
    std::lock_guard lock(mu_);
    if (final_) return final_;
    finish_waiters_.push_back(std::move(waiter));
    return std::nullopt;
  }

  std::optional<CallStatus> final_status() {
    std::lock_guard lock(mu_);
    return final_;
  }

 private:
  void finish_op(std::unique_ptr<Resumer<bool>>& slot, bool ok) {
    std::unique_ptr<Resumer<bool>> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(slot);
    }
    if (r) r->resume(ok);
  }

  std::recursive_mutex mu_;
  bool released_ = false;
  bool got_headers_ = false;
  std::optional<CallStatus> final_;
  std::vector<std::unique_ptr<Resumer<>>> finish_waiters_;
  std::shared_ptr<BidiState> self_;
};

}  // namespace detail

Task<UnaryResult> unary_call(const Channel& channel, std::string method, std::string request,
                             CallOptions options) {
  auto st = std::make_shared<detail::UnaryState>();
  st->channel = channel.impl();
  st->method = std::move(method);
  st->request = detail::to_byte_buffer(std::move(request));
  detail::apply_options(st->ctx, options);

  auto init = [st](auto handler) {
    auto cancel = [st] { st->ctx.TryCancel(); };
    auto resumer = std::make_shared<detail::Resumer<::grpc::Status>>(std::move(handler), std::move(cancel));
    st->channel->stub.UnaryCall(&st->ctx, st->method, ::grpc::StubOptions(), &st->request, &st->response,
                                [resumer](::grpc::Status status) { resumer->resume(std::move(status)); });
  };
  ::grpc::Status status = co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&,
                                                        void(::grpc::Status)>(init, asio::use_awaitable_t<Executor>());
  UnaryResult out;
  out.status = detail::to_call_status(status, st->ctx, /*got_headers=*/true);
  if (status.ok()) out.response = detail::from_byte_buffer(st->response);
  co_return out;
}

BidiCall BidiCall::start(const Channel& channel, std::string method, CallOptions options) {
  auto st = std::make_shared<detail::BidiState>();
  st->channel = channel.impl();
  st->method = std::move(method);
  detail::apply_options(st->ctx, options);
  st->begin();
  return BidiCall(std::move(st));
}

BidiCall::BidiCall(BidiCall&&) noexcept = default;

BidiCall& BidiCall::operator=(BidiCall&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->ctx.TryCancel();
      state_->release_hold();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

BidiCall::~BidiCall() {
  if (!state_) return;
  if (!state_->final_status()) state_->ctx.TryCancel();
  state_->release_hold();
}

void BidiCall::cancel() { state_->ctx.TryCancel(); }

namespace {

Task<bool> write_message(std::shared_ptr<detail::BidiState> st, ::grpc::ByteBuffer message, bool last) {
  auto init = [st, last](auto handler, ::grpc::ByteBuffer* msg) {
    auto cancel = [st] { st->ctx.TryCancel(); };
    auto resumer = std::make_unique<detail::Resumer<bool>>(std::move(handler), std::move(cancel));
    auto go = [st, msg, last] {
      st->write_buffer.Swap(msg);
      if (last) {
        st->StartWriteLast(&st->write_buffer, ::grpc::WriteOptions());
      } else {
        st->StartWrite(&st->write_buffer);
      }
    };
    st->start_op(st->write_, std::move(resumer), go);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(bool)>(
      init, asio::use_awaitable_t<Executor>(), &message);
}

}  // namespace

Task<bool> BidiCall::write(std::string message) {
  return write_message(state_, detail::to_byte_buffer(std::move(message)), /*last=*/false);
}

Task<bool> BidiCall::write_parts(std::vector<std::string> parts) {
  return write_message(state_, detail::to_byte_buffer(std::move(parts)), /*last=*/false);
}

Task<bool> BidiCall::write_last_parts(std::vector<std::string> parts) {
  return write_message(state_, detail::to_byte_buffer(std::move(parts)), /*last=*/true);
}

Task<bool> BidiCall::writes_done() {
  auto st = state_;
  auto init = [st](auto handler) {
    auto cancel = [st] { st->ctx.TryCancel(); };
    auto resumer = std::make_unique<detail::Resumer<bool>>(std::move(handler), std::move(cancel));
    auto go = [st] { st->StartWritesDone(); };
    st->start_op(st->write_, std::move(resumer), go);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(bool)>(
      init, asio::use_awaitable_t<Executor>());
}

Task<std::optional<std::string>> BidiCall::read() {
  auto message = co_await read_limited(std::numeric_limits<std::size_t>::max());
  co_return std::move(*message);
}

Task<std::expected<std::optional<std::string>, std::size_t>> BidiCall::read_limited(std::size_t max_size) {
  using Out = std::expected<std::optional<std::string>, std::size_t>;
  auto st = state_;
  auto init = [st](auto handler) {
    auto cancel = [st] { st->ctx.TryCancel(); };
    auto resumer = std::make_unique<detail::Resumer<bool>>(std::move(handler), std::move(cancel));
    auto go = [st] { st->StartRead(&st->read_buffer); };
    st->start_op(st->read_, std::move(resumer), go);
  };
  const bool ok = co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(bool)>(
      init, asio::use_awaitable_t<Executor>());
  if (!ok) co_return Out(std::nullopt);
  const std::size_t length = st->read_buffer.Length();
  if (length > max_size) {
    // Refused before it is copied anywhere; the call ends as cancelled.
    st->read_buffer.Clear();
    st->ctx.TryCancel();
    co_return Out(std::unexpect, length);
  }
  std::string message = detail::from_byte_buffer(st->read_buffer);
  st->read_buffer.Clear();
  co_return Out(std::move(message));
}

Task<CallStatus> BidiCall::finish() {
  auto st = state_;
  st->release_hold();
  auto init = [st](auto handler) {
    auto cancel = [st] { st->ctx.TryCancel(); };
    auto waiter = std::make_unique<detail::Resumer<>>(std::move(handler), std::move(cancel));
    if (st->final_or_wait(waiter)) waiter->resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(
      init, asio::use_awaitable_t<Executor>());
  co_return *st->final_status();
}

}  // namespace orvik::grpc
