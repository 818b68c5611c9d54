/*
 * Implements bearer-token credentials and the 401 retry. Every copy of a BearerSession shares the
 * token cell, the refresher and the refresh lock. headers() reads the current token for each
 * request. On a 401, authenticated_request calls refresh_rejected with the exact headers it sent.
 * That call takes the shared async lock and calls the refresher only when the sent authorization
 * header still matches the current one. It then writes the new token to the shared cell, and the
 * request is resent once.
 */
#include "volume/transport/session.h"

#include <utility>

#include "http/http_types.h"

namespace orvik::volume {
namespace {

// The shared pointer is held in the coroutine frame, so the wrapped function outlives the closure
// that started the call.
runtime::Task<Result<std::string>> call_sync(std::shared_ptr<const std::function<Result<std::string>()>> fn) {
  co_return (*fn)();
}

runtime::Task<Result<void>> nothing_to_refresh() { co_return Result<void>(); }

// Every argument is taken by value so the coroutine frame owns them across suspensions. The lock
// handle and shared pointers are copies that still refer to the session's shared state.
runtime::Task<Result<bool>> refresh_rejected_impl(BearerSession session, http::HeaderList rejected,
                                                  std::shared_ptr<const TokenRefresher> refresher,
                                                  std::shared_ptr<runtime::RwLocked<std::string>> token,
                                                  runtime::AsyncMutex lock) {
  // This returns before locking, so sessions without a refresher never contend for the lock.
  if (!refresher) co_return false;
  // Held until this coroutine returns, on every path.
  runtime::AsyncMutex::Guard guard = co_await lock.lock();
  // The first caller of a concurrent group refreshes. Each later caller, once it gets the lock,
  // finds its rejected header differs from the current one and only asks for a resend.
  if (authorization_header(session.headers()) != authorization_header(rejected)) {
    // Someone refreshed since the rejected request was built.
    co_return true;
  }
  // The refresher runs with the lock held, so a second rejection of the same token waits here
  // instead of calling it again.
  Result<std::string> fresh = co_await (*refresher)();
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // The error is returned before the write, so a failed or empty refresh leaves the old token in
  // place.
  if (fresh->empty()) co_return std::unexpected(VolumeClientError::transport("token refresher returned an empty token"));
  token->write(std::move(*fresh));
  co_return true;
}

runtime::Task<Result<http::HttpResponse>> authenticated_request_impl(http::HttpClient transport,
                                                                     BearerSession session, http::HttpMethod method,
                                                                     std::string url,
                                                                     std::optional<http::SharedBytes> body) {
  // The exact headers sent are kept so the refresh can compare the token that was actually
  // rejected.
  http::HeaderList sent = session.headers();
  http::HttpResult first = co_await transport.request(method, url, sent, body);
  if (!first) co_return std::unexpected(VolumeClientError::transport(std::move(first.error().message)));
  if (first->status != 401) co_return std::move(*first);
  Result<bool> refreshed = co_await session.refresh_rejected(std::move(sent));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  // false means there is no refresher, so the original 401 is returned as a normal response, not
  // an error.
  if (!*refreshed) co_return std::move(*first);
  http::HeaderList fresh = session.headers();
  // The resend's answer is returned whatever its status; a second 401 does not trigger another
  // refresh.
  http::HttpResult second = co_await transport.request(method, std::move(url), std::move(fresh), std::move(body));
  if (!second) co_return std::unexpected(VolumeClientError::transport(std::move(second.error().message)));
  co_return std::move(*second);
}

}  // namespace

TokenRefresher sync_token_refresher(std::function<Result<std::string>()> refresher) {
  auto shared = std::make_shared<const std::function<Result<std::string>()>>(std::move(refresher));
  // The closure only forwards to a separate coroutine function, so that frame gets its own copy of
  // the shared pointer and does not point into the closure.
  return [shared] { return call_sync(shared); };
}

runtime::Task<Result<void>> Session::refresh() const { return nothing_to_refresh(); }

BearerSession::BearerSession(std::string token)
    : token_(std::make_shared<runtime::RwLocked<std::string>>(std::move(token))) {}

// The copy keeps sharing the token and lock. An empty refresher stores nullptr, so
// has_token_refresher becomes false.
BearerSession BearerSession::with_token_refresher(TokenRefresher refresher) const {
  BearerSession copy = *this;
  copy.refresher_ = refresher ? std::make_shared<const TokenRefresher>(std::move(refresher)) : nullptr;
  return copy;
}

http::HeaderList BearerSession::headers() const {
  http::HeaderList out;
  // The reserve covers authorization, the environment id and the server header, plus the extra
  // headers.
  out.reserve(3 + extra_headers_.size());
  // The token is read under the read lock, so a concurrent refresh cannot expose a partly written
  // string.
  out.emplace_back("authorization", token_->with_read([](const std::string& t) { return "Bearer " + t; }));
  if (environment_id_) out.emplace_back("x-orvik-env-id", *environment_id_);
  if (server_) out.emplace_back("x-orvik-server", *server_);
  out.insert(out.end(), extra_headers_.begin(), extra_headers_.end());
  return out;
}

runtime::Task<Result<bool>> BearerSession::refresh_rejected(http::HeaderList rejected) const {
  return refresh_rejected_impl(*this, std::move(rejected), refresher_, token_, refresh_lock_);
}

std::optional<std::string> authorization_header(const http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // The first match wins in any letter case, which is why headers() puts the session's own
    // authorization header ahead of the extras.
    if (http::header_name_equals(name, "authorization")) return value;
  }
  return std::nullopt;
}

runtime::Task<Result<http::HttpResponse>> authenticated_request(const http::HttpClient& transport,
                                                                const BearerSession& session,
                                                                http::HttpMethod method, std::string url,
                                                                std::optional<http::SharedBytes> body) {
  return authenticated_request_impl(transport, session, method, std::move(url), std::move(body));
}

}  // namespace orvik::volume
