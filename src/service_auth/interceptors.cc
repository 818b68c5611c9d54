#include "service_auth/interceptors.h"

#include <utility>

#include "service_auth/header_value.h"

namespace orvik::service_auth {

namespace {

// Both values were validated before they were stored, so insertion cannot
// fail; a failure here would be a bug, and dropping the header is then safer
// than sending something gRPC might reject.
void insert(remote_call::MetadataMap& metadata, std::string_view key, std::string_view value) {
  (void)remote_call::insert_metadata(metadata, key, value);
}

}  // namespace

ExchangeInterceptor::ExchangeInterceptor(std::string authorization)
    : authorization_(std::move(authorization)) {}

ExchangeInterceptor::~ExchangeInterceptor() { wipe(authorization_); }

void ExchangeInterceptor::intercept(remote_call::MetadataMap& metadata) const {
  insert(metadata, kAuthorizationHeader, authorization_);
  insert(metadata, kServerHeader, kServerHeaderValue);
}

WorkingTokenInterceptor::WorkingTokenInterceptor(std::shared_ptr<const WorkingTokenState> state)
    : state_(std::move(state)) {}

std::expected<void, remote_call::CallStatus> WorkingTokenInterceptor::intercept(
    remote_call::MetadataMap& metadata) const {
  const bool stored = state_->with_read([&](const std::optional<std::string>& value) {
    if (!value) return false;
    insert(metadata, kAuthorizationHeader, *value);
    return true;
  });
  if (!stored) {
    remote_call::CallStatus status;
    status.code = static_cast<int>(remote_call::StatusCode::kUnauthenticated);
    status.message = "working token not yet available";
    return std::unexpected(std::move(status));
  }
  insert(metadata, kServerHeader, kServerHeaderValue);
  return {};
}

}  // namespace orvik::service_auth
