#ifndef ORVIK_REMOTE_CALL_CHANNEL_H_
#define ORVIK_REMOTE_CALL_CHANNEL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote_call/config.h"
#include "remote_call/error.h"
#include "remote_call/metadata.h"
#include "remote_call/request_encoding.h"
#include "runtime/task.h"

namespace orvik::remote_call {

/// The runtime service as the engine sees it: encoded request messages in
/// (in pieces, sent without joining them),
/// encoded response messages out, failures as `Status` errors. The gRPC
/// implementation sits behind it (grpc_channel.cc); tests substitute a fake.
/// A response message larger than `max_response_size` ends the call at once
/// with the OUT_OF_RANGE error of `response_too_large`.
class RuntimeChannel {
 public:
  virtual ~RuntimeChannel() = default;

  /// One unary call. A response stream that ends without a message is
  /// INTERNAL "Missing response message."; messages after the first are
  /// dropped.
  [[nodiscard]] virtual runtime::Task<Result<std::string>> unary(std::string_view path,
                                                                 OutgoingMessage request,
                                                                 const MetadataMap& metadata,
                                                                 std::size_t max_response_size) = 0;

  /// One bidirectional call: sends `requests` in order, closes the sending
  /// side, and returns every response message in arrival order. An error
  /// status at any point fails the whole call.
  [[nodiscard]] virtual runtime::Task<Result<std::vector<std::string>>> bidi(
      std::string_view path, std::vector<OutgoingMessage> requests, const MetadataMap& metadata,
      std::size_t max_response_size) = 0;
};

/// Opens the gRPC channel for `target` and connects it eagerly (TCP, HTTP/2
/// and with TLS the handshake, against the system's trusted roots and the
/// target's host name). A failure is `Transport`. `target` must outlive the
/// returned task (await it at once).
[[nodiscard]] runtime::Task<Result<std::shared_ptr<RuntimeChannel>>> connect_grpc_channel(
    const ChannelTarget& target);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_CHANNEL_H_
