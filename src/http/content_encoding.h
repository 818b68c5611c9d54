#ifndef ORVIK_HTTP_CONTENT_ENCODING_H_
#define ORVIK_HTTP_CONTENT_ENCODING_H_

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {

/// A body decoded by its "content-encoding": none or "identity" as it is,
/// "gzip" inflated, producing at most `max_bytes` (more is an error, so a
/// small compressed answer cannot expand without bound). Any other encoding
/// is an error naming it. Errors are texts.
[[nodiscard]] std::expected<std::string, std::string> decode_content(std::optional<std::string_view> encoding,
                                                                     std::string body, std::size_t max_bytes);

}  // namespace orvik::http

#endif  // ORVIK_HTTP_CONTENT_ENCODING_H_
