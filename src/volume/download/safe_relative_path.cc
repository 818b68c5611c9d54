/*
 * Turns a volume path into a relative local path by splitting on "/", dropping empty and "."
 * components and rejoining the rest with single slashes. A leading "/", a NUL byte or any ".."
 * component fails with a transport error that quotes the input.
 */
#include "volume/download/safe_relative_path.h"

namespace orvik::volume {

Result<std::string> safe_relative_path(std::string_view volume_path) {
  auto escapes = [volume_path] {
    return std::unexpected(
        VolumeClientError::transport("volume path escapes download directory: " + std::string(volume_path)));
  };
  if (volume_path.starts_with('/') || volume_path.find('\0') != std::string_view::npos) return escapes();
  std::string out;
  std::size_t start = 0;
  // Running while start <= size also reads the part after the last "/". For "a/" that final part
  // is empty and skipped, giving "a".
  while (start <= volume_path.size()) {
    std::size_t end = volume_path.find('/', start);
    if (end == std::string_view::npos) end = volume_path.size();
    const std::string_view part = volume_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return escapes();
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace orvik::volume
