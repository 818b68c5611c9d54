#ifndef ORVIK_WIRE_UTF8_H_
#define ORVIK_WIRE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The one UTF-8 validator and decoder of the library: well-formed UTF-8 as
/// Unicode defines it (no overlong forms, no surrogates, nothing above
/// U+10FFFF), with the maximal-subpart rule for invalid input.
namespace orvik::wire {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view bytes);

/// One decoded character: its length in bytes and its code point, or, for
/// invalid input, the length of the maximal invalid subpart (at least 1)
/// and -1.
struct Utf8Char {
  std::size_t length;
  std::int32_t code_point;
};

/// The character at byte `i` of `s`. \pre i < s.size()
[[nodiscard]] Utf8Char decode_utf8(std::string_view s, std::size_t i);

/// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
/// appends U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp);

/// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace orvik::wire

#endif  // ORVIK_WIRE_UTF8_H_
