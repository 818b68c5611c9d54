/*
 * Wires service authentication into the remote-call client. start_service_auth builds an
 * ExchangeTokenProvider from the config, performs the first exchange, then spawns the provider's
 * refresh loop on the current runtime and returns a ServiceAuthRuntimeImpl. That object builds
 * each call's auth headers from the provider's working-token state and holds the AuthRefreshTask,
 * whose destructor raises the shared ShutdownSignal and aborts the loop.
 */
#include "service_auth/remote_call_auth.h"

#include <utility>

#include "service_auth/header_value.h"

namespace orvik::service_auth {

namespace rc = remote_call;

AuthRefreshTask::AuthRefreshTask(std::shared_ptr<ShutdownSignal> shutdown, runtime::JoinHandle<void> task)
    : shutdown_(std::move(shutdown)), task_(std::move(task)) {}

AuthRefreshTask::~AuthRefreshTask() {
  // The signal ends a wait in progress; the abort also ends an exchange in
  // flight (the runtime then waits for the task to unwind before it stops).
  shutdown_->raise();
  task_.abort();
}

ServiceAuthRuntimeImpl::ServiceAuthRuntimeImpl(std::shared_ptr<const ExchangeTokenProvider> provider,
                                               std::shared_ptr<AuthRefreshTask> refresh)
    : provider_(std::move(provider)),
      interceptor_(provider_->working_token()),
      refresh_(std::move(refresh)) {}

std::optional<rc::MetadataPairs> ServiceAuthRuntimeImpl::intercept() const {
  rc::MetadataMap headers;
  // A refusal (no working token stored yet) becomes nullopt; otherwise only the two headers the
  // interceptor inserted are returned.
  if (!interceptor_.intercept(headers)) return std::nullopt;
  return headers.entries();
}

ExchangeTokenProviderBuilder make_builder(const rc::ServiceAuthConfig& config) {
  return ExchangeTokenProviderBuilder(config.auth_endpoint, config.requested_permissions,
                                      config.rpc_timeout.value_or(kDefaultRpcTimeout),
                                      config.retry_interval.value_or(kDefaultRetryInterval),
                                      config.exchange_token);
}

runtime::Task<rc::Result<std::shared_ptr<rc::ServiceAuthRuntime>>> start_service_auth(
    rc::ServiceAuthConfig config, std::shared_ptr<std::optional<std::string>> abort,
    AuthChannelFactory channel_factory) {
  using Out = rc::Result<std::shared_ptr<rc::ServiceAuthRuntime>>;
  auto built = [&] {
    ExchangeTokenProviderBuilder builder = make_builder(config);
    // The builder has already copied the token, so the coroutine's own copy of the config is wiped
    // before the first suspension and no second copy lives on in the frame.
    wipe(config.exchange_token);
    // An empty factory falls back to the builder's own channel construction.
    return channel_factory ? builder.build(channel_factory) : builder.build();
  }();
  if (!built) {
    // Only build aborts are written to `*abort`; a failed first exchange below leaves it
    // untouched, which lets the caller tell configuration faults apart.
    if (abort) *abort = built.error().message;
    co_return Out(std::unexpect, rc::RemoteCallError::service_auth(built.error().message));
  }
  std::shared_ptr<ExchangeTokenProvider> provider = std::move(*built);

  auto first = co_await provider->refresh_once();
  if (!first) co_return Out(std::unexpect, rc::RemoteCallError::service_auth(first.error().message));

  // The runtime is looked up only after the first exchange has succeeded; without one, the
  // provider is dropped and no loop is started.
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) {
    co_return Out(std::unexpect,
                  rc::RemoteCallError::service_auth("service authentication needs a runtime to refresh on"));
  }
  auto shutdown = std::make_shared<ShutdownSignal>();
  auto loop = ExchangeTokenProvider::run(provider, shutdown);
  auto task = rt->spawn(std::move(loop));
  auto refresh = std::make_shared<AuthRefreshTask>(std::move(shutdown), std::move(task));
  co_return std::make_shared<ServiceAuthRuntimeImpl>(std::move(provider), std::move(refresh));
}

rc::ServiceAuthStarter make_service_auth_starter(std::shared_ptr<std::optional<std::string>> abort,
                                                 AuthChannelFactory channel_factory) {
  // Not a coroutine itself: it only hands copies of its captures to one.
  return [abort = std::move(abort), channel_factory = std::move(channel_factory)](
             const rc::ServiceAuthConfig& config) {
    // config is taken by value in start_service_auth, so the reference the starter receives does
    // not have to outlive the returned task.
    return start_service_auth(config, abort, channel_factory);
  };
}

}  // namespace orvik::service_auth
