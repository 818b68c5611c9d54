#include "remote_call/metadata.h"

#include <algorithm>

namespace orvik::remote_call {
namespace {

// gRPC core accepts only [0-9a-z-_.] in keys and aborts the whole process on
// anything else (an assertion inside the call batch), so this is stricter than
// an HTTP field name: the other token characters ("!#$%&'*+^`|~") are refused.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// gRPC core likewise aborts on values outside 0x20..0x7e (tab and bytes from
// 0x80 up included), so those are refused here too rather than crash later.
bool is_value_byte(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

const std::string* MetadataMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<void> insert_metadata(MetadataMap& map, std::string_view key, std::string_view value) {
  std::string folded(key);
  std::ranges::transform(folded, folded.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (folded.empty() || !std::ranges::all_of(folded, is_key_char) || folded.ends_with("-bin")) {
    return std::unexpected(
        RemoteCallError::invalid_metadata_key(std::string(key), std::string(kInvalidKeyMessage)));
  }
  if (!std::ranges::all_of(value, [](char c) { return is_value_byte(static_cast<unsigned char>(c)); })) {
    return std::unexpected(
        RemoteCallError::invalid_metadata_value(std::string(key), std::string(kInvalidValueMessage)));
  }
  auto it = std::ranges::find_if(map.entries_, [&](const auto& e) { return e.first == folded; });
  if (it != map.entries_.end()) {
    it->second.assign(value);
  } else {
    map.entries_.emplace_back(std::move(folded), std::string(value));
  }
  return {};
}

Result<MetadataMap> metadata_map(const MetadataPairs& pairs) {
  MetadataMap map;
  for (const auto& [key, value] : pairs) {
    if (auto inserted = insert_metadata(map, key, value); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return map;
}

}  // namespace orvik::remote_call
