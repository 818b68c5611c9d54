/*
 * Decides whether a UTF-8 string is a Python identifier by decoding one code point at a time and
 * classifying each one. ASCII code points are judged inline, with digits allowed only after the
 * first position. Other code points go to the interpreter's Unicode start or continue predicates,
 * and any decoding failure rejects the whole string.
 */
#include "notebook/python_identifier.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::notebook {
namespace {

// Decodes one UTF-8 sequence at `pos`, rejecting overlong forms, surrogates and
// values beyond U+10FFFF, as a strict decoder does.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  // Precondition: pos < s.size(). The caller's loop condition guarantees it.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes (10xxxxxx) and lead bytes of 0xF8 and above end up here.
    return std::nullopt;
  }
  // A lead byte that promises more bytes than remain fails here, for example a two-byte lead that
  // is the last byte of the string.
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms. A two-byte sequence must encode at least 0x80, so one that encodes
  // an ASCII value fails.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_python_identifier(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const auto cp = decode_utf8(text, pos);
    if (!cp) return false;
    const char32_t c = *cp;
    bool ok;
    if (c < 0x80) {
      ok = c == '_' || is_ascii_letter(c) || (!first && c >= '0' && c <= '9');
    } else {
      ok = first ? _PyUnicode_IsXidStart(static_cast<Py_UCS4>(c)) != 0
                 : _PyUnicode_IsXidContinue(static_cast<Py_UCS4>(c)) != 0;
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace orvik::notebook
