#ifndef ORVIK_SERVICE_AUTH_INTERCEPTORS_H_
#define ORVIK_SERVICE_AUTH_INTERCEPTORS_H_

#include <expected>
#include <memory>
#include <string>

#include "remote_call/error.h"
#include "remote_call/metadata.h"
#include "service_auth/working_token_state.h"

namespace orvik::service_auth {

/// Authenticates the exchange calls themselves: adds the prebuilt
/// "authorization: Bearer {exchange_token}" and "x-orvik-server: go-api".
class ExchangeInterceptor {
 public:
  /// \pre `authorization` is a valid header value (the builder checked it).
  explicit ExchangeInterceptor(std::string authorization);
  ~ExchangeInterceptor();
  ExchangeInterceptor(const ExchangeInterceptor&) = delete;
  ExchangeInterceptor& operator=(const ExchangeInterceptor&) = delete;

  /// Inserts both headers, replacing earlier values of the keys. Never refuses.
  void intercept(remote_call::MetadataMap& metadata) const;

 private:
  // The only copy of the exchange token the client keeps; wiped on destruction.
  std::string authorization_;
};

/// Adds the current working token to runtime calls.
class WorkingTokenInterceptor {
 public:
  explicit WorkingTokenInterceptor(std::shared_ptr<const WorkingTokenState> state);

  /// Inserts "authorization" (the stored value) and "x-orvik-server: go-api",
  /// replacing earlier values of the keys; refuses with UNAUTHENTICATED
  /// "working token not yet available" while no token is stored.
  [[nodiscard]] std::expected<void, remote_call::CallStatus> intercept(
      remote_call::MetadataMap& metadata) const;

 private:
  std::shared_ptr<const WorkingTokenState> state_;
};

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_INTERCEPTORS_H_
