#ifndef ORVIK_SERVICE_AUTH_GRPC_AUTH_CHANNEL_H_
#define ORVIK_SERVICE_AUTH_GRPC_AUTH_CHANNEL_H_

#include <chrono>
#include <memory>

#include "service_auth/auth_channel.h"
#include "service_auth/auth_endpoint.h"

namespace orvik::service_auth {

/// The authentication channel over gRPC: created lazily (it connects on the
/// first request and reconnects by itself after failures), TLS with the
/// system's trusted roots and the endpoint's host as server name when
/// `endpoint.tls`, and a deadline of `rpc_timeout` on every request. Calls
/// fail fast with UNAVAILABLE while the service cannot be reached. Returns
/// null when TLS cannot be set up.
[[nodiscard]] std::shared_ptr<AuthChannel> make_grpc_auth_channel(const AuthEndpoint& endpoint,
                                                                  std::chrono::nanoseconds rpc_timeout);

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_GRPC_AUTH_CHANNEL_H_
