#ifndef ORVIK_VOLUME_TRANSPORT_CONNECT_CALL_H_
#define ORVIK_VOLUME_TRANSPORT_CONNECT_CALL_H_

#include <string>

#include "http/http_client.h"
#include "http/http_types.h"
#include "runtime/task.h"
#include "volume/error.h"

namespace orvik::volume {

/// One Connect unary call: POST `body` to `url` with ("content-type",
/// "application/proto"), ("connect-protocol-version", "1"), then `headers`.
/// The answer means what `connect_answer` says; no response is a Transport
/// error with the HTTP library's text.
[[nodiscard]] runtime::Task<Result<std::string>> connect_unary(const http::HttpClient& transport, std::string url,
                                                               http::SharedBytes body, http::HeaderList headers);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TRANSPORT_CONNECT_CALL_H_
