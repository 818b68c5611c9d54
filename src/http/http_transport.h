#ifndef ORVIK_HTTP_HTTP_TRANSPORT_H_
#define ORVIK_HTTP_HTTP_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "http/http_types.h"
#include "http/request_body.h"
#include "http/response_sink.h"
#include "runtime/task.h"

namespace orvik::http {

/// What an error body may contribute to a message: more is never read.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

/// One request for an `HttpTransport`.
struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  HeaderList headers;
  RequestBody body;
  /// Receives the body of a 2xx answer as it arrives; without one the body
  /// is collected into `HttpResponse::body`.
  std::shared_ptr<ResponseSink> sink;
  /// A non-2xx body is read up to this many bytes, then the transfer stops.
  std::size_t max_error_body_bytes = kMaxErrorBodyBytes;
};

/// Sends HTTP requests. Implementations: `CurlTransport` (libcurl multi) and
/// the scripted `testing::FakeTransport`. Thread-safe; the Task returned by
/// `send` keeps alive what it needs, so the transport object may go away
/// before it completes.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  /// One request; any status is a response. A failure means no response
  /// arrived, or the body could not be sent or stored. Never follows
  /// redirects.
  [[nodiscard]] virtual runtime::Task<HttpResult> send(HttpRequest request) = 0;
};

/// A new libcurl transport (see curl_transport.h).
[[nodiscard]] std::shared_ptr<HttpTransport> make_curl_transport();

}  // namespace orvik::http

#endif  // ORVIK_HTTP_HTTP_TRANSPORT_H_
