/*
 * Builds a volume-service call's URL and VolumeRef from the context's base URL and shared id
 * cache.
 */
#include "volume/call/call_context.h"


namespace orvik::volume {

std::string CallContext::method_url(std::string_view method) const {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + protos::volume_v2::kVolumeService.size() + method.size() + 2);
  url.append(base).append("/").append(protos::volume_v2::kVolumeService).append("/").append(method);
  return url;
}

protos::volume_v2::VolumeRef CallContext::volume_ref(std::string_view name) const {
  protos::volume_v2::VolumeRef ref;
  ref.name = std::string(name);
  ref.volume_id = ids->get(name).value_or(std::string());
  return ref;
}

}  // namespace orvik::volume
