#ifndef ORVIK_REMOTE_CALL_BLOCKING_H_
#define ORVIK_REMOTE_CALL_BLOCKING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote_call/client.h"
#include "remote_call/config.h"
#include "remote_call/error.h"
#include "remote_call/polling.h"

namespace orvik::runtime {
class Runtime;
struct TaskFailure;
}

namespace orvik::remote_call {

/// Polled by a blocked call about every 25 ms; returning true cancels the
/// engine operation (the call then still waits for it to unwind).
using ShouldCancel = std::function<bool()>;

/// What a task that produced no value means to a caller of the engine: a
/// `Status` error CANCELLED ("operation cancelled") or a `Runtime` error.
[[nodiscard]] RemoteCallError task_failure(const runtime::TaskFailure& failure);

/// A poll that failed with `error`, as poll_next reports it.
[[nodiscard]] PollResult failed_poll(const RemoteCallError& error, std::string cursor, std::uint64_t poll_count);

/// Owns one multi-threaded runtime (one worker per core) and one connected
/// RemoteCallClient. Every method runs one engine operation to completion on
/// that runtime, blocking the calling thread; any number of threads may call
/// at once. A cancelled operation ends with a `Status` error of code
/// CANCELLED ("operation cancelled"); `poll_next` then reports it as a failed
/// poll like any other error.
class BlockingRemoteCallClient {
 public:
  /// Builds the runtime (a failure is `Runtime`) and connects on it. With
  /// `service_auth` configured, `starter` performs step 3 of connecting; see
  /// RemoteCallClient::connect.
  [[nodiscard]] static Result<std::unique_ptr<BlockingRemoteCallClient>> connect(
      RemoteCallClientConfig config, ServiceAuthStarter starter = {},
      const ShouldCancel& should_cancel = {});

  /// Cancels the service-auth refresh task, then shuts the runtime down. In
  /// a forked child the parent's runtime threads do not exist: there the
  /// client is left as it is (its memory stays allocated) rather than joined.
  ~BlockingRemoteCallClient();
  BlockingRemoteCallClient(const BlockingRemoteCallClient&) = delete;
  BlockingRemoteCallClient& operator=(const BlockingRemoteCallClient&) = delete;

  [[nodiscard]] Result<std::string> enqueue(std::string function_name, std::string input,
                                            MetadataPairs metadata = {},
                                            const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<PollResult> poll_once(std::string call_id, std::string cursor,
                                             const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<PollResult> poll_next_result(std::string call_id, std::string cursor,
                                                    std::uint64_t poll_count,
                                                    const ShouldCancel& should_cancel = {});
  /// Never fails: errors come back as a failed PollResult.
  [[nodiscard]] PollResult poll_next(std::string call_id, std::string cursor,
                                     std::uint64_t poll_count,
                                     const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<std::vector<std::string>> get_result_chunks(
      std::string call_id, const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<std::vector<std::string>> call_ipc(std::string function_name,
                                                          std::vector<std::string> inputs,
                                                          MetadataPairs metadata = {},
                                                          const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<std::uint64_t> purge_function(std::string function_name,
                                                     const ShouldCancel& should_cancel = {});
  [[nodiscard]] Result<std::map<std::string, std::uint64_t>> purge_all(
      const ShouldCancel& should_cancel = {});

  /// Fails with a `Runtime` error in any process but the one that connected
  /// (a child after fork(): the runtime's threads did not come along, so an
  /// operation would wait forever).
  [[nodiscard]] Result<void> check_process() const;

  [[nodiscard]] const std::shared_ptr<RemoteCallClient>& client() const { return client_; }
  [[nodiscard]] runtime::Runtime& runtime() { return *runtime_; }

 private:
  BlockingRemoteCallClient(std::unique_ptr<runtime::Runtime> runtime,
                           std::shared_ptr<RemoteCallClient> client);

  template <class T>
  Result<T> run(runtime::Task<Result<T>> task, const ShouldCancel& should_cancel);

  // Declared first so it is destroyed last: the client's channel and refresh
  // task go before the threads they run on.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<RemoteCallClient> client_;
  int pid_;
};

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_BLOCKING_H_
