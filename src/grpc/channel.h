#ifndef ORVIK_GRPC_CHANNEL_H_
#define ORVIK_GRPC_CHANNEL_H_

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"

namespace orvik::grpc {

namespace detail {
class ChannelImpl;
}  // namespace detail

struct ChannelConfig {
  /// gRPC target, e.g. "host:port" (no scheme: the caller decides TLS).
  std::string target;
  /// TLS with the operating system's trusted roots (or `pem_root_certs`),
  /// no client certificate, the target's host name for server-name checks.
  bool use_tls = false;
  /// Replaces the system's roots (tests use a private CA).
  std::optional<std::string> pem_root_certs;
  /// Overrides the name checked against the server certificate (tests).
  std::optional<std::string> tls_server_name;
  /// Largest message accepted / sent; -1 is unlimited. Receiving defaults to
  /// unlimited so callers can apply their own limit with their own message.
  int max_receive_message_size = -1;
  int max_send_message_size = -1;
  /// A private connection per channel, never shared with another channel to
  /// the same target (gRPC shares subchannels process-wide by default).
  bool private_connection = true;
};

/// One HTTP/2 gRPC channel. Cheap to copy; copies share the connection.
/// Channels connect lazily on their first call unless connect() is awaited.
class Channel {
 public:
  /// Builds the channel (no I/O). Fails only when credentials cannot be set
  /// up; the message says why.
  [[nodiscard]] static std::expected<Channel, std::string> create(const ChannelConfig& config);

  /// Connects eagerly: resolves, opens the TCP connection and HTTP/2 (and
  /// TLS) session. Ends with success once the channel is READY, or with a
  /// message once the first attempt failed ("failed to connect to {target}")
  /// or `timeout` (if any) passed. Cancellable. Runs the waiting on the
  /// runtime's blocking pool in short slices.
  runtime::Task<std::expected<void, std::string>> connect(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  /// The target the channel was built for.
  [[nodiscard]] const std::string& target() const noexcept;

  [[nodiscard]] const std::shared_ptr<detail::ChannelImpl>& impl() const noexcept { return impl_; }

 private:
  explicit Channel(std::shared_ptr<detail::ChannelImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ChannelImpl> impl_;
};

/// Reads the operating system's bundle of trusted root certificates (PEM);
/// empty when none of the usual locations holds one.
[[nodiscard]] std::string system_root_certificates();

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_CHANNEL_H_
