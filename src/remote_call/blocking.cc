/*
 * Wraps the coroutine-based RemoteCallClient in a synchronous facade: each public method builds
 * one engine task on `client_` and hands it, with the caller's cancellation probe, to
 * `runtime_->block_on`, which blocks until the task ends. A task that ends without a value
 * (cancelled, or a failure that escaped) becomes a RemoteCallError through `task_failure`;
 * `poll_next` instead folds every failure into a failed PollResult through `failed_poll`. The
 * process id recorded at construction gates every operation and the destructor, so a forked child
 * neither starts operations nor joins threads that exist only in the parent.
 */
#include "remote_call/blocking.h"

#include <unistd.h>

#include <utility>

#include "runtime/runtime.h"

namespace orvik::remote_call {

RemoteCallError task_failure(const runtime::TaskFailure& failure) {
  // Only the cancelled kind maps to CANCELLED; every other kind keeps the failure's own message as
  // a `Runtime` error.
  if (failure.kind == runtime::TaskFailure::Kind::kCancelled) {
    return RemoteCallError::status(StatusCode::kCancelled, "operation cancelled");
  }
  return RemoteCallError::runtime(failure.message());
}

PollResult failed_poll(const RemoteCallError& error, std::string cursor, std::uint64_t poll_count) {
  PollResult failed;
  // The failed status is made with `from_raw` from the integer value of `kFailed`.
  failed.status = RemoteCallStatus::from_raw(static_cast<std::int32_t>(RemoteCallStatusKind::kFailed));
  // The cursor and poll count are the caller's, so the failed result reports the position the poll
  // started from.
  failed.cursor = std::move(cursor);
  failed.error_message = error.to_string();
  failed.poll_count = poll_count;
  return failed;
}

BlockingRemoteCallClient::BlockingRemoteCallClient(std::unique_ptr<runtime::Runtime> runtime,
                                                   std::shared_ptr<RemoteCallClient> client)
    : runtime_(std::move(runtime)), client_(std::move(client)), pid_(::getpid()) {}

Result<void> BlockingRemoteCallClient::check_process() const {
  // Any pid other than the one recorded in the constructor means this object was inherited through
  // fork().
  if (::getpid() == pid_) return {};
  return std::unexpected(RemoteCallError::runtime(
      "this client was created in process " + std::to_string(pid_) +
      " and cannot be used after fork(); create a new client in this process"));
}

BlockingRemoteCallClient::~BlockingRemoteCallClient() {
  if (::getpid() != pid_) {
    // Joining threads that only exist in the parent would hang.
    new std::shared_ptr<RemoteCallClient>(std::move(client_));
    (void)runtime_.release();
    return;
  }
  // Release the client (its service-auth handle cancels the refresh task)
  // before the runtime's destructor cancels and joins what is left.
  client_.reset();
  // Resetting both explicitly fixes the order, client first and runtime second, whatever the
  // member order.
  runtime_.reset();
}

Result<std::unique_ptr<BlockingRemoteCallClient>> BlockingRemoteCallClient::connect(
    RemoteCallClientConfig config, ServiceAuthStarter starter, const ShouldCancel& should_cancel) {
  // Default options, with no further settings applied.
  runtime::RuntimeOptions options;  // one worker per core
  auto rt = runtime::Runtime::create(options);
  // A runtime that cannot be built is reported as a `Runtime` error carrying its message, before
  // any connection is tried.
  if (!rt) return std::unexpected(RemoteCallError::runtime(rt.error().message()));
  auto connected = (*rt)->block_on(RemoteCallClient::connect(std::move(config), std::move(starter)),
                                   should_cancel);
  // There are two layers of failure: block_on's outcome (the task was cancelled or failed) and
  // then the connect task's own Result, whose error is passed through unchanged.
  if (!connected) return std::unexpected(task_failure(connected.error()));
  if (!*connected) return std::unexpected(std::move(connected->error()));
  // The constructor is private, so `new` is used here instead of make_unique.
  return std::unique_ptr<BlockingRemoteCallClient>(
      new BlockingRemoteCallClient(std::move(*rt), std::move(**connected)));
}

template <class T>
Result<T> BlockingRemoteCallClient::run(runtime::Task<Result<T>> task, const ShouldCancel& should_cancel) {
  // Checked before the runtime is touched: in a forked child, block_on would wait on threads that
  // do not exist.
  if (auto here = check_process(); !here) return std::unexpected(std::move(here.error()));
  auto outcome = runtime_->block_on(std::move(task), should_cancel);
  if (!outcome) return std::unexpected(task_failure(outcome.error()));
  // The task's own Result, success or error, is returned unchanged.
  return std::move(*outcome);
}

Result<std::string> BlockingRemoteCallClient::enqueue(std::string function_name, std::string input,
                                                      MetadataPairs metadata, const ShouldCancel& should_cancel) {
  return run(client_->enqueue(std::move(function_name), std::move(input), std::move(metadata)), should_cancel);
}

Result<PollResult> BlockingRemoteCallClient::poll_once(std::string call_id, std::string cursor,
                                                       const ShouldCancel& should_cancel) {
  return run(client_->poll_once(std::move(call_id), std::move(cursor)), should_cancel);
}

Result<PollResult> BlockingRemoteCallClient::poll_next_result(std::string call_id, std::string cursor,
                                                              std::uint64_t poll_count,
                                                              const ShouldCancel& should_cancel) {
  return run(client_->poll_next_result(std::move(call_id), std::move(cursor), poll_count), should_cancel);
}

PollResult BlockingRemoteCallClient::poll_next(std::string call_id, std::string cursor,
                                               std::uint64_t poll_count, const ShouldCancel& should_cancel) {
  if (auto here = check_process(); !here) return failed_poll(here.error(), std::move(cursor), poll_count);
  // A copy is sent to the engine because the original cursor is still needed for `failed_poll` if
  // block_on yields no value; the engine's poll_next already folds its own errors, so only a task
  // failure reaches the fallback.
  std::string cursor_copy = cursor;
  auto outcome = runtime_->block_on(client_->poll_next(std::move(call_id), std::move(cursor_copy), poll_count),
                                    should_cancel);
  if (outcome) return std::move(*outcome);
  // Cancelled (or a bug escaped): reported like every other failed poll.
  return failed_poll(task_failure(outcome.error()), std::move(cursor), poll_count);
}

Result<std::vector<std::string>> BlockingRemoteCallClient::get_result_chunks(std::string call_id,
                                                                             const ShouldCancel& should_cancel) {
  return run(client_->get_result_chunks(std::move(call_id)), should_cancel);
}

Result<std::vector<std::string>> BlockingRemoteCallClient::call_ipc(std::string function_name,
                                                                    std::vector<std::string> inputs,
                                                                    MetadataPairs metadata,
                                                                    const ShouldCancel& should_cancel) {
  return run(client_->call_ipc(std::move(function_name), std::move(inputs), std::move(metadata)), should_cancel);
}

Result<std::uint64_t> BlockingRemoteCallClient::purge_function(std::string function_name,
                                                               const ShouldCancel& should_cancel) {
  return run(client_->purge_function(std::move(function_name)), should_cancel);
}

Result<std::map<std::string, std::uint64_t>> BlockingRemoteCallClient::purge_all(
    const ShouldCancel& should_cancel) {
  return run(client_->purge_all(), should_cancel);
}

}  // namespace orvik::remote_call
