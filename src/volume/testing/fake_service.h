#ifndef ORVIK_VOLUME_TESTING_FAKE_SERVICE_H_
#define ORVIK_VOLUME_TESTING_FAKE_SERVICE_H_

#include <string>
#include <string_view>

namespace orvik::volume::testing {

/// The base URL of the volume service that fake transports script.
inline constexpr const char* kBase = "http://volumes.test";

/// The URL a volume service method is called at on `kBase`.
inline std::string rpc_url(std::string_view method) {
  return std::string(kBase) + "/orvik.volume.v2.VolumeService/" + std::string(method);
}

}  // namespace orvik::volume::testing

#endif  // ORVIK_VOLUME_TESTING_FAKE_SERVICE_H_
