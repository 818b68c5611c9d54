#ifndef ORVIK_VOLUME_COMMIT_AUTHOR_CACHE_H_
#define ORVIK_VOLUME_COMMIT_AUTHOR_CACHE_H_

#include <mutex>
#include <optional>
#include <string>

namespace orvik::volume {

/// The resolved commit author, set at most once and shared by every copy of
/// a client (the first resolution wins; later ones are ignored).
class CommitAuthorCache {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    const std::lock_guard lock(mutex_);
    return author_;
  }
  /// Stores `author` unless one is already stored; returns the stored value.
  std::string set_once(std::string author) {
    const std::lock_guard lock(mutex_);
    if (!author_) author_ = std::move(author);
    return *author_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> author_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_AUTHOR_CACHE_H_
