#ifndef ORVIK_WIRE_TEST_UTIL_H_
#define ORVIK_WIRE_TEST_UTIL_H_

// Hex helpers for codec tests: cases are written as "0a 01 78".

#include <cctype>
#include <string>
#include <string_view>

namespace orvik::wire::testing {

/// Bytes from hexadecimal pairs; blanks between pairs are ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

/// Lower-case hexadecimal pairs separated by single blanks.
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace orvik::wire::testing

#endif  // ORVIK_WIRE_TEST_UTIL_H_
