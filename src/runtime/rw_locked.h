#ifndef ORVIK_RUNTIME_RW_LOCKED_H_
#define ORVIK_RUNTIME_RW_LOCKED_H_

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace orvik::runtime {

/// A value behind a reader-writer lock: many concurrent readers (every call
/// copying a token), one writer swapping it (a background refresh). The lock
/// is a plain std::shared_mutex, held only inside these calls: never across a
/// co_await, so it cannot stall a runtime worker for long.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}

  /// A copy of the current value.
  [[nodiscard]] T read() const {
    std::shared_lock lock(mu_);
    return value_;
  }

  /// Calls f(const T&) under the read lock and returns its result.
  template <class F>
  auto with_read(F&& f) const -> std::invoke_result_t<F&, const T&> {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  /// Replaces the value under the write lock.
  void write(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

  /// Calls f(T&) under the write lock and returns its result.
  template <class F>
  auto with_write(F&& f) -> std::invoke_result_t<F&, T&> {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace orvik::runtime

#endif  // ORVIK_RUNTIME_RW_LOCKED_H_
