/*
 * Quotes a byte string for error messages by walking it one UTF-8 sequence at a time. A valid
 * sequence is copied or turned into a backslash escape. A byte that starts no valid sequence is
 * written as its hex value and skipped alone, so the next byte is tried as a fresh start.
 */
#include "volume/commit/quoted_text.h"

#include <cstdint>
#include <cstdio>

namespace orvik::volume {
namespace {

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code_point = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code_point = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i + k) & 0x3f);
  }
  // The minimum rejects overlong forms: e0 80 80 builds code point 0, which is below 0x800.
  // Surrogates are refused too, which is why an encoded surrogate comes out as three \x escapes.
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return 0;
  return length;
}

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t value) {
  char buffer[24];
  // The buffer holds a three-character prefix, at most eight hex digits and the closing brace.
  std::snprintf(buffer, sizeof buffer, "%s%x}", prefix, value);
  out += buffer;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, i, code_point);
    if (length == 0) {
      append_hex_escape(out, "\\x{", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    switch (code_point) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        // The test is on the decoded code point, so the two-byte C1 control U+0085 is escaped as
        // well.
        if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) {
          append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(code_point));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace orvik::volume
