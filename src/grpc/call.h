#ifndef ORVIK_GRPC_CALL_H_
#define ORVIK_GRPC_CALL_H_

// Calls on a Channel, awaited from runtime tasks.
//
// Every completion resumes the awaiting task on its own executor. Cancelling
// the awaiting task cancels the call (the server sees RST_STREAM CANCEL). Any
// answer the server gives, however malformed, ends as a status: nothing here
// aborts or throws for what comes off the network.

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
  /// Request headers, in order, sent as they are (the caller validates them:
  /// lower-case field names; no NUL, CR or LF in values).
  Metadata metadata;
  /// Time allowed for the whole call, connecting included; absent means no
  /// deadline. Sent as "grpc-timeout" as well.
  std::optional<std::chrono::milliseconds> timeout;
  /// Largest response message accepted; absent means the channel's limit.
  /// A larger one ends the call as soon as its length prefix arrives.
  std::optional<std::size_t> max_receive_message_size;
};

struct UnaryResult {
  CallStatus status;
  std::string response;  // the response message's bytes when status.ok()
  /// The announced size of a response refused by the receive limit (the
  /// status is then RESOURCE_EXHAUSTED); 0 when none was.
  std::size_t oversized = 0;
};

/// One unary call of `method` ("/package.Service/Method") with the encoded
/// request, as one operation on the connection (the request's headers and
/// message leave together). Every failure is in `status`; a call answered OK
/// without a message is INTERNAL "Missing response message."; messages after
/// the first are dropped as they arrive. Throws only for cancellation of the
/// awaiting task.
runtime::Task<UnaryResult> unary_call(const Channel& channel, std::string method, std::string request,
                                      CallOptions options = {});
/// The same with the request message in pieces, sent without joining them.
runtime::Task<UnaryResult> unary_call(const Channel& channel, std::string method,
                                      std::vector<std::string> request_parts, CallOptions options = {});

namespace detail {
class Stream;
}  // namespace detail

/// A bidirectional streaming call. At most one read and one write may be in
/// flight at a time (one task reading while another writes is fine).
/// Destroying the object cancels the call if it has not finished.
class BidiCall {
 public:
  /// Starts the call: the request headers go out as soon as the channel's
  /// connection is up.
  static BidiCall start(const Channel& channel, std::string method, CallOptions options = {});

  BidiCall(BidiCall&&) noexcept;
  BidiCall& operator=(BidiCall&&) noexcept;
  BidiCall(const BidiCall&) = delete;
  BidiCall& operator=(const BidiCall&) = delete;
  ~BidiCall();

  /// Sends one message; false when the stream is over (finish() says why).
  /// Completes once the HTTP/2 layer has taken the whole message.
  runtime::Task<bool> write(std::string message);
  /// Sends one message made of `parts` in order (no joining copy).
  runtime::Task<bool> write_parts(std::vector<std::string> parts);
  /// Sends the last message and half-closes in one operation.
  runtime::Task<bool> write_last_parts(std::vector<std::string> parts);
  /// Half-closes the sending side; false when the stream is over.
  runtime::Task<bool> writes_done();
  /// The next message, or nothing once the server ended its side (or the
  /// call failed: finish() says why).
  runtime::Task<std::optional<std::string>> read();
  /// Like read(), but a message announced larger than `max_size` bytes (or
  /// than the call's own limit) is never buffered: the call ends at once and
  /// the error is the announced size.
  runtime::Task<std::expected<std::optional<std::string>, std::size_t>> read_limited(std::size_t max_size);
  /// Waits for and returns the final status.
  runtime::Task<CallStatus> finish();
  /// Cancels the call (the server sees CANCEL); returns at once.
  void cancel();

 private:
  explicit BidiCall(std::shared_ptr<detail::Stream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<detail::Stream> stream_;
};

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_CALL_H_
