#ifndef ORVIK_HTTP_TESTING_GZIP_H_
#define ORVIK_HTTP_TESTING_GZIP_H_

#include <string>

namespace orvik::http::testing {

/// `text` compressed as one gzip member, as a server with
/// "content-encoding: gzip" sends it.
[[nodiscard]] std::string gzip(const std::string& text);

}  // namespace orvik::http::testing

#endif  // ORVIK_HTTP_TESTING_GZIP_H_
