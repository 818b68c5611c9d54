#include "service_auth/header_value.h"

#include <string.h>

#include <algorithm>

namespace orvik::service_auth {

bool is_valid_header_value(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string bearer_header_value(std::string_view token) {
  std::string value;
  value.reserve(kBearerPrefix.size() + token.size());
  value.append(kBearerPrefix);
  value.append(token);
  return value;
}

void wipe(std::string& secret) noexcept {
  // Growing to the capacity never reallocates, and makes the whole buffer
  // (short-string storage included) addressable for the wipe.
  secret.resize(secret.capacity());
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace orvik::service_auth
