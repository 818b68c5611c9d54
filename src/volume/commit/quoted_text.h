#ifndef ORVIK_VOLUME_COMMIT_QUOTED_TEXT_H_
#define ORVIK_VOLUME_COMMIT_QUOTED_TEXT_H_

#include <string>
#include <string_view>

namespace orvik::volume {

/// A path or digest as commit errors show it: in double quotes, with a
/// backslash before every backslash and double quote, tab, carriage return
/// and line feed as \t, \r and \n, other control characters (C0, DEL, C1)
/// as \u{hex code point}. Printable UTF-8 passes through; a byte that is
/// not part of valid UTF-8 is shown as \x{hex byte}.
[[nodiscard]] std::string quoted_text(std::string_view text);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_COMMIT_QUOTED_TEXT_H_
