/*
 * Runs HTTP requests as coroutines on a shared CurlClient, optionally behind a signed-URL limiter.
 * Each public method forwards to one of two free coroutines that take the client, limiter and
 * request parts by value, so the returned Task owns everything it uses. Copies of a transport
 * share the client, and copies made after the limiter is set share that limiter as well.
 */
#include "http/http_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <tuple>
#include <utility>

#include "http/curl_client.h"
#include "http/signed_url_limiter.h"

namespace orvik::http {
namespace asio = boost::asio;
namespace {

// Free coroutines taking everything by value: the Task must not refer to the
// transport object, which may be a temporary.
runtime::Task<HttpResult> perform(std::shared_ptr<CurlClient> client, HttpMethod method, std::string url,
                                  HeaderList headers, std::optional<SharedBytes> body) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  // as_tuple makes the awaited operation yield (error code, result) instead of throwing, so the
  // code can be checked before the result is used.
  auto token = asio::as_tuple(asio::use_awaitable_t<runtime::Executor>());
  auto [ec, result] = co_await client->async_perform(std::move(request), token);
  // An error code from async_perform leaves the Task as a thrown system_error, not as an
  // HttpResult failure.
  if (ec) throw boost::system::system_error(ec);
  co_return std::move(result);
}

runtime::Task<HttpResult> perform_limited(std::shared_ptr<CurlClient> client,
                                          std::shared_ptr<SignedUrlLimiter> limiter, HttpMethod method,
                                          std::string url, HeaderList headers, std::optional<SharedBytes> body) {
  // The permit stays in the coroutine frame until the awaited perform below finishes, so the
  // request counts against the limit for its whole run. Without a limiter the permit stays null
  // and nothing waits.
  std::unique_ptr<SignedUrlLimiter::Permit> permit;
  if (limiter) {
    permit = co_await limiter->acquire();
    // A null permit means the limiter was closed, and the request is never sent.
    if (!permit) co_return std::unexpected(HttpError{"signed URL limiter closed"});
  }
  co_return co_await perform(std::move(client), method, std::move(url), std::move(headers), std::move(body));
}

}  // namespace

HttpTransport::HttpTransport() : client_(CurlClient::create()) {}

// The copy keeps the same client_ but gets a fresh limiter, so any limiter the original holds is
// untouched.
HttpTransport HttpTransport::with_signed_url_concurrency(std::size_t permits) const {
  HttpTransport copy = *this;
  copy.limiter_ = SignedUrlLimiter::create(permits);
  return copy;
}

runtime::Task<HttpResult> HttpTransport::request(HttpMethod method, std::string url, HeaderList headers,
                                                 std::optional<SharedBytes> body) const {
  return request_with_orvik_credentials(method, std::move(url), std::move(headers), std::move(body));
}

runtime::Task<HttpResult> HttpTransport::request_with_orvik_credentials(HttpMethod method, std::string url,
                                                                        HeaderList headers,
                                                                        std::optional<SharedBytes> body) const {
  return perform(client_, method, std::move(url), std::move(headers), std::move(body));
}

runtime::Task<HttpResult> HttpTransport::request_signed_url(HttpMethod method, std::string url, HeaderList headers,
                                                            std::optional<SharedBytes> body) const {
  return perform_limited(client_, limiter_, method, std::move(url), std::move(headers), std::move(body));
}

runtime::Task<HttpResult> HttpTransport::upload_signed_url(std::string url, SharedBytes body,
                                                           HeaderList headers) const {
  return request_signed_url(HttpMethod::Put, std::move(url), std::move(headers), std::move(body));
}

// Without a limiter this does nothing.
void HttpTransport::close_signed_url_limiter() const {
  if (limiter_) limiter_->close();
}

}  // namespace orvik::http
