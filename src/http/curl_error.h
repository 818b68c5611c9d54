#ifndef ORVIK_HTTP_CURL_ERROR_H_
#define ORVIK_HTTP_CURL_ERROR_H_

#include "http/http_types.h"

namespace orvik::http {

/// The kind of a libcurl easy error code (a CURLcode, passed as int so that
/// callers need not include curl). Every code has a kind; codes this
/// version of libcurl does not define, and CURLE_OK, are kOther.
[[nodiscard]] HttpErrorKind curl_error_kind(int curl_code);

}  // namespace orvik::http

#endif  // ORVIK_HTTP_CURL_ERROR_H_
