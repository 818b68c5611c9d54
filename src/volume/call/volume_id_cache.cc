/*
 * A mutex-guarded name-to-id map; each operation copies its arguments into strings and holds the
 * lock only for the single map access.
 */
#include "volume/call/volume_id_cache.h"

namespace orvik::volume {

std::optional<std::string> VolumeIdCache::get(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  const auto it = ids_.find(std::string(name));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void VolumeIdCache::put(std::string_view name, std::string_view volume_id) {
  // Empty names or ids are dropped, so get never returns an empty id that put stored.
  if (name.empty() || volume_id.empty()) return;
  std::string key(name);
  std::string value(volume_id);
  const std::lock_guard lock(mutex_);
  ids_.insert_or_assign(std::move(key), std::move(value));
}

void VolumeIdCache::evict(std::string_view name) {
  const std::string key(name);
  const std::lock_guard lock(mutex_);
  ids_.erase(key);
}

}  // namespace orvik::volume
