/*
 * Sends one Connect unary POST and passes any response it gets to `connect_answer`. The public
 * function copies its arguments into the coroutine.
 */
#include "volume/transport/connect_call.h"

#include <utility>

#include "volume/transport/connect_codec.h"

namespace orvik::volume {
namespace {

// The parameters are taken by value, so the coroutine owns everything it uses after it suspends.
runtime::Task<Result<std::string>> connect_unary_impl(http::HttpClient transport, std::string url,
                                                      http::SharedBytes body, http::HeaderList headers) {
  http::HeaderList all;
  all.reserve(headers.size() + 2);
  // The two protocol headers come first, followed by the caller's headers in their original order.
  all.emplace_back("content-type", "application/proto");
  all.emplace_back("connect-protocol-version", "1");
  for (auto& pair : headers) all.push_back(std::move(pair));
  http::HttpResult answer =
      co_await transport.request(http::HttpMethod::kPost, std::move(url), std::move(all), std::move(body));
  if (!answer) co_return std::unexpected(VolumeClientError::transport(std::move(answer.error().message)));
  // A response of any status goes to `connect_answer`; only a request with no response becomes an
  // error here.
  co_return connect_answer(std::move(*answer));
}

}  // namespace

runtime::Task<Result<std::string>> connect_unary(const http::HttpClient& transport, std::string url,
                                                 http::SharedBytes body, http::HeaderList headers) {
  return connect_unary_impl(transport, std::move(url), std::move(body), std::move(headers));
}

}  // namespace orvik::volume
