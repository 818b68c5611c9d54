#ifndef ORVIK_RUNTIME_PARALLEL_FOR_H_
#define ORVIK_RUNTIME_PARALLEL_FOR_H_

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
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

template <class A>
struct AwaitableValue;
template <class T, class Ex>
struct AwaitableValue<boost::asio::awaitable<T, Ex>> {
  using type = T;
};

template <class R, class E>
class ParallelState : public WaitQueue {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

  explicit ParallelState(std::size_t n) : values(n) {}

  // All guarded by mu.
  std::vector<std::optional<Stored>> values;
  std::vector<std::size_t> completed;  // indices finished since the parent last looked
  std::size_t finished = 0;
  std::size_t fail_index = kNone;
  std::optional<E> fail_error;
  std::exception_ptr fail_exception;

  void fail_locked(std::size_t i, std::optional<E> error, std::exception_ptr ex) {
    if (i >= fail_index) return;
    fail_index = i;
    fail_error = std::move(error);
    fail_exception = std::move(ex);
  }
};

template <class R, class E>
Task<void> parallel_child(Task<std::expected<R, E>> task, std::shared_ptr<ParallelState<R, E>> st,
                          std::size_t index) {
  std::optional<std::expected<R, E>> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(st->mu);
  if (error) {
    // A cancelled child was abandoned by the parent: not a failure of its own.
    if (!is_cancellation(error)) st->fail_locked(index, std::nullopt, error);
  } else if (!result->has_value()) {
    st->fail_locked(index, std::move(result->error()), nullptr);
  } else if constexpr (std::is_void_v<R>) {
    st->values[index].emplace(true);
  } else {
    st->values[index].emplace(std::move(**result));
  }
  ++st->finished;
  st->completed.push_back(index);
  st->wake_locked();
}

}  // namespace detail

/// Bounded ordered parallel map.
///
/// `fn(const Item&)` returns `Task<std::expected<R, E>>`. At most `limit`
/// (raised to 1) operations run at once, started in list order as earlier
/// ones finish; each runs as its own task of the calling thread's Runtime, so
/// they may run on different workers. The result holds the values in list
/// order (`std::expected<std::vector<R>, E>`, or `std::expected<void, E>` when
/// R is void).
///
/// On the first failure nothing more is started and the operations after it
/// in list order are cancelled (abandoned); those before it run to their end,
/// and the failure returned is the earliest one in list order. An exception
/// escaping an operation counts as its failure and is rethrown. Items are
/// referenced, not copied, by the operations: parallel_for never returns
/// before every operation it started has ended, also when it is cancelled
/// itself (it cancels them all, waits, then rethrows operation_aborted).
///
/// Called outside a Runtime (no worker thread), the items run one by one.
template <class Item, class Fn>
auto parallel_for(std::vector<Item> items, std::size_t limit, Fn fn) -> Task<std::conditional_t<
    std::is_void_v<typename detail::AwaitableValue<std::invoke_result_t<Fn&, const Item&>>::type::value_type>,
    std::expected<void, typename detail::AwaitableValue<std::invoke_result_t<Fn&, const Item&>>::type::error_type>,
    std::expected<std::vector<typename detail::AwaitableValue<
                      std::invoke_result_t<Fn&, const Item&>>::type::value_type>,
                  typename detail::AwaitableValue<std::invoke_result_t<Fn&, const Item&>>::type::error_type>>> {
  using Exp = typename detail::AwaitableValue<std::invoke_result_t<Fn&, const Item&>>::type;
  using R = typename Exp::value_type;
  using E = typename Exp::error_type;
  using State = detail::ParallelState<R, E>;
  constexpr bool kVoid = std::is_void_v<R>;

  const std::size_t n = items.size();
  limit = std::max<std::size_t>(limit, 1);
  Runtime* rt = Runtime::current();

  if (rt == nullptr) {
    std::conditional_t<kVoid, int, std::vector<R>> out{};
    for (const Item& item : items) {
      Exp r = co_await fn(item);
      if (!r) co_return std::unexpected(std::move(r.error()));
      if constexpr (!kVoid) out.push_back(std::move(*r));
    }
    if constexpr (kVoid) {
      co_return std::expected<void, E>();
    } else {
      co_return out;
    }
  }

  auto st = std::make_shared<State>(n);
  std::vector<JoinHandle<void>> handles(n);
  std::size_t next = 0;
  std::size_t running = 0;
  std::size_t aborted_after = State::kNone;
  std::exception_ptr interrupted;
  try {
    for (;;) {
      bool failed = false;
      {
        std::lock_guard lock(st->mu);
        failed = st->fail_index != State::kNone;
      }
      while (!failed && running < limit && next < n) {
        Task<Exp> op = fn(std::as_const(items[next]));
        Task<void> child = detail::parallel_child<R, E>(std::move(op), st, next);
        handles[next] = rt->spawn(std::move(child));
        ++next;
        ++running;
      }
      if (running == 0) break;
      auto has_news = [raw = st.get()] { return !raw->completed.empty(); };
      co_await st->wait(std::move(has_news));
      std::size_t fail_index;
      {
        std::lock_guard lock(st->mu);
        running -= st->completed.size();
        st->completed.clear();
        fail_index = st->fail_index;
      }
      if (fail_index < aborted_after) {
        for (std::size_t i = fail_index + 1; i < next; ++i) handles[i].abort();
        aborted_after = fail_index;
      }
    }
  } catch (...) {
    interrupted = std::current_exception();
  }

  if (interrupted) {
    // Cancelled (or fn threw): the children refer to `items` and `fn`, so
    // they must all end before this frame may.
    for (std::size_t i = 0; i < next; ++i) handles[i].abort();
    const bool throw_before = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto all_done = [raw = st.get(), launched = next] { return raw->finished == launched; };
    co_await st->wait_shielded(std::move(all_done));
    co_await boost::asio::this_coro::throw_if_cancelled(throw_before);
    std::rethrow_exception(interrupted);
  }

  std::lock_guard lock(st->mu);
  if (st->fail_index != State::kNone) {
    if (st->fail_exception) std::rethrow_exception(st->fail_exception);
    co_return std::unexpected(std::move(*st->fail_error));
  }
  if constexpr (kVoid) {
    co_return std::expected<void, E>();
  } else {
    std::vector<R> out;
    out.reserve(n);
    for (auto& v : st->values) out.push_back(std::move(*v));
    co_return out;
  }
}

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_PARALLEL_FOR_H_
