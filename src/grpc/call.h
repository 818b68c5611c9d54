#ifndef ORVIK_GRPC_CALL_H_
#define ORVIK_GRPC_CALL_H_

// Calls over gRPC's generic callback API, awaited from runtime tasks.
//
// Every completion resumes the awaiting task on its own executor (never on a
// gRPC thread). Cancelling the awaiting task cancels the call
// (ClientContext::TryCancel); the call's objects live in one heap block that
// outlives the gRPC operation, so an abandoned await is safe.
//
// DANGER: gRPC core ABORTS THE PROCESS on an invalid metadata key or value
// (keys must be lower-case [0-9a-z-_.], values printable ASCII unless the key
// ends in "-bin"). Callers validate every pair before building CallOptions.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc/channel.h"
#include "grpc/status.h"
#include "runtime/task.h"

namespace orvik::grpc {

struct CallOptions {
  /// Request headers, in order. Must already be valid (see above).
  Metadata metadata;
  /// Time allowed for the whole call; absent means no deadline.
  std::optional<std::chrono::milliseconds> timeout;
  /// Wait for the channel to become ready instead of failing at once with
  /// UNAVAILABLE while it cannot connect.
  bool wait_for_ready = false;
};

struct UnaryResult {
  CallStatus status;
  std::string response;  // the response message's bytes when status.ok()
};

/// One unary call of `method` ("/package.Service/Method") with the encoded
/// request. Failures (unreachable server, deadline, error status) are in
/// `status`; this never throws except for cancellation of the awaiting task.
runtime::Task<UnaryResult> unary_call(const Channel& channel, std::string method, std::string request,
                                      CallOptions options = {});

namespace detail {
class BidiState;
}  // namespace detail

/// A bidirectional streaming call. At most one read and one write may be in
/// flight at a time (one task reading while another writes is fine).
/// Destroying the object cancels the call if it has not finished.
class BidiCall {
 public:
  /// Starts the call (the headers go out at once).
  static BidiCall start(const Channel& channel, std::string method, CallOptions options = {});

  BidiCall(BidiCall&&) noexcept;
  BidiCall& operator=(BidiCall&&) noexcept;
  BidiCall(const BidiCall&) = delete;
  BidiCall& operator=(const BidiCall&) = delete;
  ~BidiCall();

  /// Sends one message; false when the stream is broken (finish() says why).
  runtime::Task<bool> write(std::string message);
  /// Sends one message made of `parts` in order, each handed to gRPC as it
  /// is (no joining copy); no parts is an empty message.
  runtime::Task<bool> write_parts(std::vector<std::string> parts);
  /// Sends the last message and half-closes in one operation (no
  /// writes_done() after it); false when the stream is broken.
  runtime::Task<bool> write_last_parts(std::vector<std::string> parts);
  /// Half-closes the sending side; false when the stream is broken.
  runtime::Task<bool> writes_done();
  /// The next message, or nothing once the server ended its side (or the
  /// call failed: finish() says why).
  runtime::Task<std::optional<std::string>> read();
  /// Like read(), but a message larger than `max_size` bytes is never
  /// copied: the call is cancelled at once and the error is its size.
  runtime::Task<std::expected<std::optional<std::string>, std::size_t>> read_limited(std::size_t max_size);
  /// Waits for and returns the final status. After finish() no further
  /// reads or writes are started. The status is kept even when the call
  /// ended before finish() was awaited.
  runtime::Task<CallStatus> finish();
  /// Cancels the call (the server sees CANCELLED); returns at once.
  void cancel();

 private:
  explicit BidiCall(std::shared_ptr<detail::BidiState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BidiState> state_;
};

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_CALL_H_
