/*
 * Implements the method names and verbs, ASCII case-insensitive header-name matching and lookup,
 * and retry-after parsing. All are pure functions of their arguments.
 */
#include "http/http_types.h"

#include <limits>

namespace orvik::http {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPost:
      return "POST";
  }
  // Reached only for a value outside the three enumerators.
  return "GET";
}

std::string_view method_verb(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "download";
    case HttpMethod::kPut:
      return "upload";
    case HttpMethod::kPost:
      return "make a request";
  }
  return "make a request";
}

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A-Z is folded; every other byte, non-ASCII included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The first match wins, and later duplicates are ignored.
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after_ms(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This check runs before multiplying. With seconds 1844674407370955161 and digit 6, (kMax - 6)
    // / 10 = 1844674407370955160, so 18446744073709551616 is rejected.
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  // A count can fit yet overflow when scaled: 18446744073709552 exceeds kMax / 1000 =
  // 18446744073709551.
  if (seconds > kMax / 1000) return std::nullopt;
  return seconds * 1000;
}

}  // namespace orvik::http
