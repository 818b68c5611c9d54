/*
 * Validates, decodes and encodes UTF-8 within Unicode's well-formed byte ranges. is_utf8 and
 * decode_utf8 share the same lead-byte classes and the same narrowed second-byte ranges, which
 * reject overlong forms, surrogates and values above U+10FFFF. utf8_lossy walks its input with
 * decode_utf8, copying valid characters as they are and writing one U+FFFD for each invalid run
 * reported. append_utf8 is the inverse of decode_utf8 for every valid code point.
 */
#include "wire/utf8.h"

#include <cstring>

namespace orvik::wire {

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Large payloads are mostly ASCII: test eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask picks the high bit of each of the eight bytes; zero means all eight are ASCII.
      // memcpy allows unaligned reads, and byte order does not matter because the mask is the same
      // in every byte.
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte gets a narrowed range; later bytes need only be continuation bytes
    // (10xxxxxx). E0 80 80 would be an overlong U+0000 and ED A0 80 the surrogate U+D800; both
    // fail this check.
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong two-byte forms, so they fall with 80 to BF and F5 to FF
    // into the rejecting branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// Stops at the first byte that cannot continue the sequence and reports how many bytes it covered:
// "E2 82" at the end of input gives {2, -1}, and "ED A0" gives {1, -1} because A0 is outside ED's
// second-byte range. Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, b0};
  std::size_t length;
  std::int32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, -1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {k, -1};
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {k, -1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {length, cp};
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so U+FFFD is written in their place.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A good guess, not a bound: each invalid byte can become three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.code_point < 0) {
      out += kReplacementCharacter;
    } else {
      // Valid characters are copied from the input rather than encoded again from their code
      // point.
      out.append(bytes.substr(i, c.length));
    }
    // decode_utf8 always reports a length of at least one, so the loop always advances.
    i += c.length;
  }
  return out;
}

}  // namespace orvik::wire
