#ifndef ORVIK_HTTP_HTTP_TRANSPORT_H_
#define ORVIK_HTTP_HTTP_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/http_types.h"
#include "runtime/task.h"

namespace orvik::http {

class CurlClient;
class SignedUrlLimiter;

/// The volume engine's HTTP client: one shared connection pool (libcurl
/// multi handle and its thread) and an optional limiter on concurrent
/// signed-URL requests. Copies share both. Every operation returns a lazily
/// started Task; the transport value need not outlive the returned Task.
class HttpTransport {
 public:
  /// A transport with a new client and no signed-URL limiter. Starts no
  /// thread and opens no connection until the first request.
  HttpTransport();

  /// This transport (same client) with a new limiter of max(1, permits)
  /// concurrent signed-URL requests.
  [[nodiscard]] HttpTransport with_signed_url_concurrency(std::size_t permits) const;

  /// One request; any status is a response. A failure means no response
  /// arrived; its text is the HTTP library's.
  [[nodiscard]] runtime::Task<HttpResult> request(HttpMethod method, std::string url, HeaderList headers,
                                                  std::optional<SharedBytes> body = std::nullopt) const;

  /// The worker behind `request`; same arguments and result.
  [[nodiscard]] runtime::Task<HttpResult> request_with_orvik_credentials(
      HttpMethod method, std::string url, HeaderList headers, std::optional<SharedBytes> body = std::nullopt) const;

  /// `request` holding one permit of the signed-URL limiter, when there is
  /// one, for the whole request. A closed limiter gives the failure
  /// "signed URL limiter closed".
  [[nodiscard]] runtime::Task<HttpResult> request_signed_url(HttpMethod method, std::string url, HeaderList headers,
                                                             std::optional<SharedBytes> body = std::nullopt) const;

  /// `request_signed_url` with PUT.
  [[nodiscard]] runtime::Task<HttpResult> upload_signed_url(std::string url, SharedBytes body,
                                                            HeaderList headers) const;

  [[nodiscard]] bool has_signed_url_limiter() const { return limiter_ != nullptr; }

  /// Closes the signed-URL limiter (if any): waiting and later signed-URL
  /// requests of every copy fail with "signed URL limiter closed".
  void close_signed_url_limiter() const;

 private:
  std::shared_ptr<CurlClient> client_;
  std::shared_ptr<SignedUrlLimiter> limiter_;
};

}  // namespace orvik::http

#endif  // ORVIK_HTTP_HTTP_TRANSPORT_H_
