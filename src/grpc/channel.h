#ifndef ORVIK_GRPC_CHANNEL_H_
#define ORVIK_GRPC_CHANNEL_H_

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"

namespace orvik::grpc {

namespace detail {
class ChannelCore;
}  // namespace detail

struct ChannelConfig {
  /// "host:port" (an IPv6 literal in brackets); no scheme: the caller decides TLS.
  std::string target;
  /// TLS with the operating system's trusted roots (or `pem_root_certs`), no
  /// client certificate, ALPN "h2", and the target's host name checked
  /// against the certificate. Without TLS: HTTP/2 with prior knowledge.
  bool use_tls = false;
  /// Replaces the system's roots (tests use a private CA).
  std::optional<std::string> pem_root_certs;
  /// Overrides the name checked against the server certificate (tests).
  std::optional<std::string> tls_server_name;
  /// Largest response message a call accepts unless its CallOptions say
  /// otherwise; absent is unlimited.
  std::optional<std::size_t> max_receive_message_size;
  /// Where the connection runs; absent means the calling thread's Runtime.
  std::optional<runtime::Executor> executor;
};

/// One gRPC channel: a single HTTP/2 connection (made on the first call or by
/// connect()), shared by every call on it and by every copy of the Channel.
/// A connection that drops is made again on the next call; after a failed
/// attempt the next one waits a growing back-off (1 s, times 1.6, at most
/// 120 s) and calls in between fail at once with UNAVAILABLE. Dropping the
/// last copy closes the connection, which ends the calls still on it.
class Channel {
 public:
  /// Builds the channel (no I/O). Fails only when TLS cannot be set up or no
  /// executor is at hand; the message says why.
  [[nodiscard]] static std::expected<Channel, std::string> create(const ChannelConfig& config);

  /// Connects eagerly (resolve, TCP, TLS handshake, HTTP/2 preface), whatever
  /// the back-off says. Ends with success once the connection is up, or with
  /// the attempt's failure. Cancellable.
  runtime::Task<std::expected<void, std::string>> connect() const;

  /// The target the channel was built for.
  [[nodiscard]] const std::string& target() const noexcept;

  [[nodiscard]] const std::shared_ptr<detail::ChannelCore>& core() const noexcept;

 private:
  class Owner;
  explicit Channel(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_CHANNEL_H_
