#ifndef ORVIK_SERVICE_AUTH_AUTH_CHANNEL_H_
#define ORVIK_SERVICE_AUTH_AUTH_CHANNEL_H_

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote_call/error.h"
#include "remote_call/metadata.h"
#include "runtime/task.h"
#include "service_auth/auth_endpoint.h"

namespace orvik::service_auth {

/// The authentication service as the provider sees it: an encoded request in,
/// the encoded response out, or the call's gRPC status. The gRPC
/// implementation sits behind it (grpc_auth_channel.cc); tests substitute a
/// fake.
class AuthChannel {
 public:
  virtual ~AuthChannel() = default;

  /// One unary call. Every failure, the per-request time-out included, is a
  /// status; a call never outlives the time-out by more than a moment.
  [[nodiscard]] virtual runtime::Task<std::expected<std::string, remote_call::CallStatus>> unary(
      std::string_view path, std::string request, const remote_call::MetadataMap& metadata) = 0;
};

/// Creates the channel for a parsed endpoint; a channel connects lazily on its
/// first request. An empty pointer means the TLS set-up failed.
using AuthChannelFactory =
    std::function<std::shared_ptr<AuthChannel>(const AuthEndpoint& endpoint,
                                               std::chrono::nanoseconds rpc_timeout)>;

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_AUTH_CHANNEL_H_
