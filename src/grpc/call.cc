/*
 * Turns each call operation into an awaitable: on_strand wraps the completion handler in a Waiter,
 * dispatches the operation to the stream's strand, and suspends the task until the Stream
 * completes that waiter. BidiCall holds one shared Stream and every method starts it on the strand
 * together with its write, read or finish; unary_call makes a Stream of its own and hands the
 * whole request to Stream::unary. Cancellation reaches the Stream through cancel_from_anywhere,
 * from the awaiting task's cancel hook or from a BidiCall being replaced or destroyed.
 */
#include "grpc/call.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>

#include "grpc/transport.h"

namespace orvik::grpc {

namespace asio = boost::asio;
using runtime::Executor;
using runtime::Task;

namespace {

using Use = asio::use_awaitable_t<Executor>;

// Starts `op(stream, waiter)` on the channel's strand and awaits the waiter;
// cancelling the awaiting task fails the call, which completes the waiter.
template <class... Args, class Op>
auto on_strand(const std::shared_ptr<detail::Stream>& stream, Op op) {
  // The init lambda owns a strong reference, so the Stream stays alive at least until the
  // operation has run on the strand.
  auto init = [stream, op = std::move(op)](auto handler) mutable {
    // The cancel hook holds only a weak reference, so it does not keep the Stream alive; once the
    // Stream is gone, cancelling the task does nothing.
    std::weak_ptr<detail::Stream> weak = stream;
    auto on_cancel = [weak] {
      if (auto s = weak.lock()) s->cancel_from_anywhere();
    };
    auto waiter = std::make_shared<detail::Waiter<Args...>>(std::move(handler), std::move(on_cancel));
    // The operation runs on the strand, where it receives the only copy of the waiter pointer held
    // by this lambda.
    asio::dispatch(stream->strand(), [stream, waiter, op = std::move(op)]() mutable { op(*stream, std::move(waiter)); });
  };
  // Suspends the awaiting task until the waiter's handler is called with Args, whose values become
  // the co_await result.
  return asio::async_initiate<const Use&, void(Args...)>(std::move(init), Use());
}

}  // namespace

BidiCall BidiCall::start(const Channel& channel, std::string method, CallOptions options) {
  // The stream opens with the first operation: a first message then leaves
  // together with the headers.
  auto stream = std::make_shared<detail::Stream>(channel.core(), std::move(method), std::move(options));
  return BidiCall(std::move(stream));
}

BidiCall::BidiCall(BidiCall&&) noexcept = default;

// The current call is cancelled before the other's stream is taken; the self-check keeps a call
// from cancelling itself.
BidiCall& BidiCall::operator=(BidiCall&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->cancel_from_anywhere();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

BidiCall::~BidiCall() {
  // A finished call ignores the cancellation.
  if (stream_) stream_->cancel_from_anywhere();
}

// Unlike the destructor, this does not check stream_, so it needs a call that has not been moved
// from.
void BidiCall::cancel() { stream_->cancel_from_anywhere(); }

// One message is a one-element parts list, so every write goes through write_parts.
Task<bool> BidiCall::write(std::string message) {
  std::vector<std::string> parts;
  parts.push_back(std::move(message));
  co_return co_await write_parts(std::move(parts));
}

Task<bool> BidiCall::write_parts(std::vector<std::string> parts) {
  auto op = [parts = std::move(parts)](detail::Stream& s, std::shared_ptr<detail::Waiter<bool>> w) mutable {
    // The write is queued before start(), so on a fresh call the first message can leave together
    // with the headers.
    s.write(std::move(parts), /*last=*/false, std::move(w));
    s.start();
  };
  co_return co_await on_strand<bool>(stream_, std::move(op));
}

Task<bool> BidiCall::write_last_parts(std::vector<std::string> parts) {
  auto op = [parts = std::move(parts)](detail::Stream& s, std::shared_ptr<detail::Waiter<bool>> w) mutable {
    // last=true marks the stream half-closed with this message, in one operation.
    s.write(std::move(parts), /*last=*/true, std::move(w));
    s.start();
  };
  co_return co_await on_strand<bool>(stream_, std::move(op));
}

Task<bool> BidiCall::writes_done() {
  auto op = [](detail::Stream& s, std::shared_ptr<detail::Waiter<bool>> w) {
    // Half-closing before start() lets a call that never wrote open with headers that already end
    // the sending side.
    s.writes_done(std::move(w));
    s.start();
  };
  co_return co_await on_strand<bool>(stream_, std::move(op));
}

Task<std::optional<std::string>> BidiCall::read() {
  auto message = co_await read_limited(std::numeric_limits<std::size_t>::max());
  if (!message) co_return std::nullopt;  // refused by the call's own limit: finish() says so
  co_return std::move(*message);
}

Task<std::expected<std::optional<std::string>, std::size_t>> BidiCall::read_limited(std::size_t max_size) {
  using Out = std::expected<std::optional<std::string>, std::size_t>;
  auto op = [max_size](detail::Stream& s, std::shared_ptr<detail::Waiter<detail::ReadResult>> w) {
    // Reads start the stream first: a read on a fresh call still needs the headers sent.
    s.start();
    s.read(max_size, std::move(w));
  };
  detail::ReadResult result = co_await on_strand<detail::ReadResult>(stream_, std::move(op));
  // A nonzero oversized is the announced size of a refused message and becomes the error; zero
  // means the read was not refused.
  if (result.oversized != 0) co_return Out(std::unexpect, result.oversized);
  co_return Out(std::move(result.message));
}

Task<CallStatus> BidiCall::finish() {
  auto op = [](detail::Stream& s, std::shared_ptr<detail::Waiter<CallStatus>> w) {
    s.start();
    s.finish(std::move(w));
  };
  co_return co_await on_strand<CallStatus>(stream_, std::move(op));
}

Task<UnaryResult> unary_call(const Channel& channel, std::string method, std::string request,
                             CallOptions options) {
  std::vector<std::string> parts;
  parts.push_back(std::move(request));
  co_return co_await unary_call(channel, std::move(method), std::move(parts), std::move(options));
}

Task<UnaryResult> unary_call(const Channel& channel, std::string method, std::vector<std::string> request_parts,
                             CallOptions options) {
  // The Stream is local, kept alive by the strong reference captured in on_strand until the
  // operation has run.
  auto stream = std::make_shared<detail::Stream>(channel.core(), std::move(method), std::move(options));
  auto op = [parts = std::move(request_parts)](detail::Stream& s,
                                               std::shared_ptr<detail::Waiter<detail::UnaryOutcome>> w) mutable {
    s.unary(std::move(parts), std::move(w));
  };
  detail::UnaryOutcome outcome = co_await on_strand<detail::UnaryOutcome>(stream, std::move(op));
  UnaryResult out;
  out.status = std::move(outcome.status);
  out.oversized = outcome.oversized;
  // An OK status without a message becomes INTERNAL; a failed status keeps its own code and an
  // empty response.
  if (out.status.ok()) {
    if (outcome.message) {
      out.response = std::move(*outcome.message);
    } else {
      out.status.code = StatusCode::kInternal;
      out.status.message = "Missing response message.";
    }
  }
  co_return out;
}

}  // namespace orvik::grpc
