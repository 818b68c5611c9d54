#ifndef ORVIK_SERVICE_AUTH_REMOTE_CALL_AUTH_H_
#define ORVIK_SERVICE_AUTH_REMOTE_CALL_AUTH_H_

// Service authentication as the remote-call client uses it: step 3 of
// connecting (build the provider, first exchange, background refresh) and the
// working-token headers of every call.
//
//   auto abort = std::make_shared<std::optional<std::string>>();
//   auto client = BlockingRemoteCallClient::connect(config, make_service_auth_starter(abort));
//   if (!client && *abort) { /* a configuration fault: report **abort as it is */ }

#include <memory>
#include <optional>
#include <string>

#include "remote_call/client.h"
#include "remote_call/config.h"
#include "runtime/runtime.h"
#include "service_auth/exchange_token_provider.h"
#include "service_auth/interceptors.h"
#include "service_auth/shutdown_signal.h"

namespace orvik::service_auth {

/// The background refresh of one client: raising the signal and aborting the
/// task when destroyed stops the loop (it holds the last other reference to
/// the provider, and with it the authentication channel).
class AuthRefreshTask {
 public:
  AuthRefreshTask(std::shared_ptr<ShutdownSignal> shutdown, runtime::JoinHandle<void> task);
  ~AuthRefreshTask();
  AuthRefreshTask(const AuthRefreshTask&) = delete;
  AuthRefreshTask& operator=(const AuthRefreshTask&) = delete;

  [[nodiscard]] const runtime::JoinHandle<void>& task() const { return task_; }

 private:
  std::shared_ptr<ShutdownSignal> shutdown_;
  runtime::JoinHandle<void> task_;
};

/// What a client with service authentication holds: the working-token
/// interceptor over the provider's state and the refresh task.
class ServiceAuthRuntimeImpl final : public remote_call::ServiceAuthRuntime {
 public:
  ServiceAuthRuntimeImpl(std::shared_ptr<const ExchangeTokenProvider> provider,
                         std::shared_ptr<AuthRefreshTask> refresh);

  [[nodiscard]] std::optional<remote_call::MetadataPairs> intercept() const override;

  [[nodiscard]] const ExchangeTokenProvider& provider() const { return *provider_; }
  [[nodiscard]] const std::shared_ptr<AuthRefreshTask>& refresh_task() const { return refresh_; }

 private:
  std::shared_ptr<const ExchangeTokenProvider> provider_;
  WorkingTokenInterceptor interceptor_;
  std::shared_ptr<AuthRefreshTask> refresh_;
};

/// Builds the builder from the client's settings (10 s time-out and 30 s
/// retry interval when absent). The exchange token is copied.
[[nodiscard]] ExchangeTokenProviderBuilder make_builder(const remote_call::ServiceAuthConfig& config);

/// Step 3 of connecting, on the runtime of the calling thread: build the
/// provider, perform the first exchange, then start the refresh loop. A failed
/// exchange is a `ServiceAuth` error with the exchange's text. A build abort
/// is a `ServiceAuth` error too, and its bare message is also stored in
/// `*abort` (when given) so that the caller can report it as it is.
/// \pre Runs on a thread of a runtime::Runtime.
[[nodiscard]] runtime::Task<remote_call::Result<std::shared_ptr<remote_call::ServiceAuthRuntime>>>
start_service_auth(remote_call::ServiceAuthConfig config,
                   std::shared_ptr<std::optional<std::string>> abort = nullptr,
                   AuthChannelFactory channel_factory = {});

/// A starter for RemoteCallClient::connect that runs start_service_auth.
[[nodiscard]] remote_call::ServiceAuthStarter make_service_auth_starter(
    std::shared_ptr<std::optional<std::string>> abort = nullptr, AuthChannelFactory channel_factory = {});

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_REMOTE_CALL_AUTH_H_
