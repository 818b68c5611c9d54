/*
 * Stands in for the authentication service without a network. push queues answers that are
 * consumed first in, first out; set_fallback gives the answer for every call once the queue is
 * empty; set_delay holds each answer back. Every call is logged with its path, encoded request,
 * metadata and steady-clock arrival time. calls and call_count copy that log out under the same
 * mutex that guards the script.
 */
#ifndef ORVIK_SERVICE_AUTH_FAKE_AUTH_CHANNEL_H_
#define ORVIK_SERVICE_AUTH_FAKE_AUTH_CHANNEL_H_

// A scripted authentication service for tests: each call takes the next
// scripted answer (or, once the script is empty, the fallback), optionally
// after a delay, and every call is recorded.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protos/server_v1.h"
#include "runtime/time.h"
#include "service_auth/auth_channel.h"
#include "wire/message.h"

namespace orvik::service_auth::testing {

// at is taken under the lock as the call arrives, before any delay, so the gaps between entries
// measure when exchanges started.
struct RecordedCall {
  std::string path;
  std::string request;
  remote_call::MetadataPairs metadata;
  std::chrono::steady_clock::time_point at;
};

using FakeAnswer = std::expected<std::string, remote_call::CallStatus>;

/// An encoded response with `token` expiring `lifetime` from now (wall clock);
/// nullopt lifetime leaves expires_at out.
inline std::string token_response(const std::string& token, std::optional<std::chrono::seconds> lifetime) {
  // The wall clock is truncated to whole seconds before lifetime is added, so the true remaining
  // lifetime falls up to one second short of lifetime.
  protos::server_v1::GetInternalWorkingTokenResponse response;
  response.access_token = token;
  if (lifetime) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    response.expires_at = protos::Timestamp{(now + *lifetime).count(), 0};
  }
  return wire::encode(response);
}

inline remote_call::CallStatus status_of(remote_call::StatusCode code, std::string message) {
  remote_call::CallStatus status;
  status.code = static_cast<int>(code);
  status.message = std::move(message);
  return status;
}

class FakeAuthChannel final : public AuthChannel {
 public:
  void push(FakeAnswer answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  void set_fallback(FakeAnswer answer) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(answer);
  }
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }
  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  runtime::Task<FakeAnswer> unary(std::string_view path, std::string request,
                                  const remote_call::MetadataMap& metadata) override {
    // With neither a script entry nor a fallback, every call fails as Unavailable.
    FakeAnswer answer = std::unexpected(status_of(remote_call::StatusCode::kUnavailable, "no answer scripted"));
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      // The call is recorded before the answer is chosen, so unanswered calls still count.
      calls_.push_back(RecordedCall{std::string(path), request, metadata.entries(), std::chrono::steady_clock::now()});
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      } else if (fallback_) {
        // The fallback is copied, not consumed, so it keeps answering until replaced.
        answer = *fallback_;
      }
      delay = delay_;
    }
    // The lock is released before sleeping, so tests can push answers, change the fallback or read
    // calls while an answer is held back. A sleep that returns false ends the call with a
    // Cancelled status instead of the scripted answer.
    if (delay.count() > 0 && !co_await runtime::sleep_for(delay)) {
      // As gRPC ends a call whose context was cancelled.
      co_return std::unexpected(status_of(remote_call::StatusCode::kCancelled, "Cancelled"));
    }
    co_return answer;
  }

 private:
  // mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::deque<FakeAnswer> script_;
  std::optional<FakeAnswer> fallback_;
  std::chrono::milliseconds delay_{0};
  std::vector<RecordedCall> calls_;
};

}  // namespace orvik::service_auth::testing

#endif  // ORVIK_SERVICE_AUTH_FAKE_AUTH_CHANNEL_H_
