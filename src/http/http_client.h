#ifndef ORVIK_HTTP_HTTP_CLIENT_H_
#define ORVIK_HTTP_HTTP_CLIENT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/http_transport.h"
#include "http/http_types.h"
#include "http/signed_url_limiter.h"
#include "runtime/task.h"

namespace orvik::http {

/// The volume engine's HTTP client: one shared transport (and with it one
/// connection pool) and an optional limiter on concurrent signed-URL
/// requests. Copies share both. Every operation returns a lazily started
/// Task that holds what it needs; the client value need not outlive it.
class HttpClient {
 public:
  /// A client over a new libcurl transport, without a signed-URL limiter.
  /// Starts no thread and opens no connection until the first request.
  HttpClient();
  /// A client over `transport` (a fake in tests), without a limiter.
  explicit HttpClient(std::shared_ptr<HttpTransport> transport);

  /// This client (same transport) with a new limiter of max(1, permits)
  /// concurrent signed-URL requests.
  [[nodiscard]] HttpClient with_signed_url_concurrency(std::size_t permits) const;

  /// One request through the transport; any status is a response.
  [[nodiscard]] runtime::Task<HttpResult> send(HttpRequest request) const;

  /// `send` holding one permit of the signed-URL limiter, when there is one,
  /// for the whole request. A closed limiter gives the failure "signed URL
  /// limiter closed".
  [[nodiscard]] runtime::Task<HttpResult> send_signed_url(HttpRequest request) const;

  /// One request with an optional in-memory body; any status is a response.
  /// A failure means no response arrived; its text is the HTTP library's.
  [[nodiscard]] runtime::Task<HttpResult> request(HttpMethod method, std::string url, HeaderList headers,
                                                  std::optional<SharedBytes> body = std::nullopt) const;

  /// `request` under the signed-URL limiter.
  [[nodiscard]] runtime::Task<HttpResult> request_signed_url(HttpMethod method, std::string url, HeaderList headers,
                                                             std::optional<SharedBytes> body = std::nullopt) const;

  /// `request_signed_url` with PUT.
  [[nodiscard]] runtime::Task<HttpResult> upload_signed_url(std::string url, SharedBytes body,
                                                            HeaderList headers) const;

  [[nodiscard]] bool has_signed_url_limiter() const { return limiter_.has_value(); }
  [[nodiscard]] const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

  /// Closes the signed-URL limiter (if any): waiting and later signed-URL
  /// requests of every copy fail with "signed URL limiter closed".
  void close_signed_url_limiter() const;

 private:
  std::shared_ptr<HttpTransport> transport_;
  std::optional<SignedUrlLimiter> limiter_;
};

/// `request` as one HttpRequest value.
[[nodiscard]] HttpRequest make_request(HttpMethod method, std::string url, HeaderList headers,
                                       std::optional<SharedBytes> body = std::nullopt);

}  // namespace orvik::http

#endif  // ORVIK_HTTP_HTTP_CLIENT_H_
