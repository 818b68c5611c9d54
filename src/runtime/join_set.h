#ifndef ORVIK_RUNTIME_JOIN_SET_H_
#define ORVIK_RUNTIME_JOIN_SET_H_

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace orvik::runtime {

namespace detail {

template <class T>
class JoinSetState : public WaitQueue {
 public:
  std::deque<Outcome<T>> done;  // guarded by mu, in completion order
};

template <class T>
Task<void> join_set_child(Task<T> task, std::shared_ptr<JoinSetState<T>> st) {
  std::optional<Outcome<T>> out;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const auto kind = is_cancellation(error) ? TaskFailure::Kind::kCancelled : TaskFailure::Kind::kException;
    out.emplace(std::unexpected(TaskFailure{kind, error}));
  }
  std::lock_guard lock(st->mu);
  st->done.push_back(std::move(*out));
  st->wake_locked();
}

}  // namespace detail

/// An unordered collection of in-flight tasks: spawn any number, take their
/// outcomes in the order they finish. Each task runs as its own task of the
/// Runtime (in parallel with the owner), so it must own what it uses.
/// Destroying the set (or abort_all) cancels the tasks still running.
/// Used by one owning task at a time (not thread-safe itself).
template <class T>
class JoinSet {
 public:
  explicit JoinSet(Runtime& rt) : rt_(&rt) {}
  /// On the calling thread's Runtime. \pre Called on a runtime thread.
  JoinSet() : rt_(Runtime::current()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(Task<T> task) {
    std::erase_if(handles_, [](const JoinHandle<void>& h) { return h.finished(); });
    handles_.push_back(rt_->spawn(detail::join_set_child<T>(std::move(task), state_)));
    ++pending_;
  }

  /// Tasks spawned whose outcome join_next has not returned yet.
  [[nodiscard]] std::size_t size() const noexcept { return pending_; }
  [[nodiscard]] bool empty() const noexcept { return pending_ == 0; }

  /// The outcome of the next task to finish, or nothing when none is left.
  /// Throws operation_aborted if the awaiting task is cancelled meanwhile
  /// (the set's tasks keep running until the set is destroyed).
  Task<std::optional<Outcome<T>>> join_next() {
    if (pending_ == 0) co_return std::nullopt;
    auto st = state_;
    auto ready = [raw = st.get()] { return !raw->done.empty(); };
    co_await st->wait(std::move(ready));
    std::lock_guard lock(st->mu);
    std::optional<Outcome<T>> out(std::move(st->done.front()));
    st->done.pop_front();
    --pending_;
    co_return out;
  }

  /// Cancels every task still running; their outcomes (kCancelled, or a
  /// value if they finished first) still come out of join_next.
  void abort_all() {
    for (auto& h : handles_) h.abort();
  }

 private:
  Runtime* rt_;
  std::shared_ptr<detail::JoinSetState<T>> state_ = std::make_shared<detail::JoinSetState<T>>();
  std::vector<JoinHandle<void>> handles_;
  std::size_t pending_ = 0;
};

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_JOIN_SET_H_
