#ifndef ORVIK_REMOTE_CALL_CONFIG_H_
#define ORVIK_REMOTE_CALL_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_call/error.h"
#include "remote_call/metadata.h"
#include "remote_call/polling.h"

namespace orvik::remote_call {

/// gRPC's default receive limit, used when no decoding limit is configured.
inline constexpr std::size_t kDefaultMaxDecodingMessageSize = 4 * 1024 * 1024;

/// Settings of the working-token exchange that calls must carry.
struct ServiceAuthConfig {
  /// Address of the authentication service, used unchanged.
  std::string auth_endpoint;
  /// Long-lived secret exchanged for working tokens.
  std::string exchange_token;
  /// Permission numbers, each in 0..36 (the binding rejects others).
  std::vector<std::int32_t> requested_permissions;
  /// Per-request time-out of authentication calls; absent means 10 seconds.
  std::optional<std::chrono::nanoseconds> rpc_timeout;
  /// Wait after a failed refresh; absent means 30 seconds.
  std::optional<std::chrono::nanoseconds> retry_interval;
};

/// Everything needed to build a client.
struct RemoteCallClientConfig {
  /// Address of the runtime service as the user gave it, with or without a scheme.
  std::string endpoint;
  /// TLS when the endpoint does not say so itself (already resolved by the binding).
  bool use_tls = true;
  PollBackoff poll_backoff;
  /// Largest response message accepted; absent means 4,194,304 bytes.
  std::optional<std::size_t> max_decoding_message_size;
  /// Largest request message sent; absent means no limit.
  std::optional<std::size_t> max_encoding_message_size;
  /// Headers added to every call, in order (a later duplicate key wins).
  MetadataPairs metadata;
  std::optional<ServiceAuthConfig> service_auth;

  /// The endpoint with "https://" or "http://" prefixed unless it already
  /// holds "://" somewhere.
  [[nodiscard]] std::string normalized_endpoint() const;
};

/// Where a channel goes: the parts of a normalised endpoint that matter to gRPC.
struct ChannelTarget {
  std::string scheme;
  /// Host as written; an IPv6 literal keeps its brackets.
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;

  /// "host:port", the form a gRPC channel takes.
  [[nodiscard]] std::string authority() const;
};

/// TLS decision for a normalised endpoint: "https://" always, "http://" never,
/// any other scheme when `use_tls` says so.
[[nodiscard]] bool endpoint_uses_tls(std::string_view normalized_endpoint, bool use_tls);

/// Parses a normalised endpoint ("scheme://host[:port][/path]") into a channel
/// target. The default port is 443 with TLS and 80 without. Errors are
/// `InvalidEndpoint` carrying the endpoint and the parser's message.
[[nodiscard]] Result<ChannelTarget> parse_channel_target(std::string_view normalized_endpoint,
                                                         bool use_tls);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_CONFIG_H_
