#ifndef ORVIK_VOLUME_CALL_VOLUME_ID_CACHE_H_
#define ORVIK_VOLUME_CALL_VOLUME_ID_CACHE_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvik::volume {

/// Volume name -> service-assigned volume id, learnt from answers. Shared by
/// every copy of a client; the mutex is held for one lookup, insert or
/// removal only, never across a network call.
class VolumeIdCache {
 public:
  /// The cached id for `name`, if any.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  /// Stores (name, id), replacing an earlier id; ignored when either is empty.
  void put(std::string_view name, std::string_view volume_id);
  /// Removes the name's entry, if any.
  void evict(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> ids_;
};

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_CALL_VOLUME_ID_CACHE_H_
