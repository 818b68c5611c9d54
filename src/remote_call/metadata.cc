#include "remote_call/metadata.h"

#include <algorithm>

namespace orvik::remote_call {
namespace {

// An HTTP field name is a token (RFC 9110 section 5.6.2); letters are folded
// to lower case before this check, as HTTP/2 sends them.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Control bytes other than horizontal tab cannot travel in a header value
// (HTTP/2 forbids NUL, CR and LF outright); tab and bytes from 0x80 up can.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

const std::string* MetadataMap::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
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
  auto [it, inserted] = map.index_.try_emplace(folded, map.entries_.size());
  if (inserted) {
    map.entries_.emplace_back(std::move(folded), std::string(value));
  } else {
    map.entries_[it->second].second.assign(value);
  }
  return {};
}

Result<MetadataMap> metadata_map(const MetadataPairs& pairs) {
  MetadataMap map;
  map.entries_.reserve(pairs.size());
  map.index_.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    if (auto inserted = insert_metadata(map, key, value); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return map;
}

}  // namespace orvik::remote_call
