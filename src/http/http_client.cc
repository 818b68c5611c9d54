/*
 * Implements HttpClient as a thin layer over a shared HttpTransport. The convenience calls build
 * an HttpRequest with make_request and pass it to send or send_signed_url. Only the signed-URL
 * path goes through the optional limiter: send_limited waits there for a permit before handing the
 * request on, while plain send calls the transport directly. Copies of a client share the
 * transport pointer, and with_signed_url_concurrency returns a copy that carries a new limiter.
 */
#include "http/http_client.h"

#include <utility>

namespace orvik::http {
namespace {

runtime::Task<HttpResult> send_limited(std::shared_ptr<HttpTransport> transport,
                                       std::optional<SignedUrlLimiter> limiter, HttpRequest request) {
  // The permit stays in this coroutine frame until the transport's answer has been awaited, so it
  // covers the whole transfer.
  std::optional<runtime::Semaphore::Permit> permit;
  if (limiter) {
    permit = co_await limiter->acquire();
    // An empty permit means the limiter was closed. The request is then never sent.
    if (!permit) co_return std::unexpected(HttpError{HttpErrorKind::kCancelled, "signed URL limiter closed"});
  }
  co_return co_await transport->send(std::move(request));
}

}  // namespace

HttpRequest make_request(HttpMethod method, std::string url, HeaderList headers, std::optional<SharedBytes> body) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  if (body) request.body = std::move(*body);
  return request;
}

HttpClient::HttpClient() : transport_(make_curl_transport()) {}

HttpClient::HttpClient(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {}

HttpClient HttpClient::with_signed_url_concurrency(std::size_t permits) const {
  HttpClient copy = *this;
  // emplace replaces any limiter the copy inherited, so the result gets a fresh one with its own
  // permits. The client it was copied from keeps its own limiter, or none.
  copy.limiter_.emplace(permits);
  return copy;
}

runtime::Task<HttpResult> HttpClient::send(HttpRequest request) const { return transport_->send(std::move(request)); }

runtime::Task<HttpResult> HttpClient::send_signed_url(HttpRequest request) const {
  // The transport pointer and the limiter are passed by value, so the task does not refer to this
  // client once it starts.
  return send_limited(transport_, limiter_, std::move(request));
}

runtime::Task<HttpResult> HttpClient::request(HttpMethod method, std::string url, HeaderList headers,
                                              std::optional<SharedBytes> body) const {
  return send(make_request(method, std::move(url), std::move(headers), std::move(body)));
}

runtime::Task<HttpResult> HttpClient::request_signed_url(HttpMethod method, std::string url, HeaderList headers,
                                                         std::optional<SharedBytes> body) const {
  return send_signed_url(make_request(method, std::move(url), std::move(headers), std::move(body)));
}

runtime::Task<HttpResult> HttpClient::upload_signed_url(std::string url, SharedBytes body, HeaderList headers) const {
  return request_signed_url(HttpMethod::kPut, std::move(url), std::move(headers), std::move(body));
}

void HttpClient::close_signed_url_limiter() const {
  // Without a limiter there is nothing to close, and the call does nothing.
  if (limiter_) limiter_->close();
}

}  // namespace orvik::http
