#ifndef ORVIK_VOLUME_TRANSPORT_SESSION_H_
#define ORVIK_VOLUME_TRANSPORT_SESSION_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "http/http_types.h"
#include "runtime/rw_locked.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "volume/error.h"

namespace orvik::volume {

/// Yields a new bearer token, or an error. Called with no lock of the
/// session's held but the refresh lock.
using TokenRefresher = std::function<runtime::Task<Result<std::string>>()>;

/// Wraps a synchronous refresher (it runs on the runtime thread that needs
/// the token, so it may block only briefly).
[[nodiscard]] TokenRefresher sync_token_refresher(std::function<Result<std::string>()> refresher);

/// The credentials interface the volume client is written against.
class Session {
 public:
  virtual ~Session() = default;
  /// The headers of one volume-service request.
  [[nodiscard]] virtual http::HeaderList headers() const = 0;
  /// After a rejection of a request sent with `rejected`: true when it
  /// should be sent again with fresh headers, false when there is nothing
  /// to refresh, or the refresher's error.
  [[nodiscard]] virtual runtime::Task<Result<bool>> refresh_rejected(http::HeaderList rejected) const = 0;
  /// A proactive refresh; does nothing by default.
  [[nodiscard]] virtual runtime::Task<Result<void>> refresh() const;
};

/// Bearer-token credentials. Copies share the token, the refresher and the
/// refresh lock, and copy the other fields.
class BearerSession final : public Session {
 public:
  /// A session with `token` and nothing else.
  explicit BearerSession(std::string token);

  /// This session with `refresher` installed (replacing any earlier one).
  [[nodiscard]] BearerSession with_token_refresher(TokenRefresher refresher) const;

  void set_environment_id(std::string environment_id) { environment_id_ = std::move(environment_id); }
  void set_server(std::string server) { server_ = std::move(server); }
  void set_commit_author(std::string commit_author) { commit_author_ = std::move(commit_author); }
  /// Appends one extra header; extra headers go after the session's own.
  void add_extra_header(std::string name, std::string value) {
    extra_headers_.emplace_back(std::move(name), std::move(value));
  }

  [[nodiscard]] const std::optional<std::string>& environment_id() const { return environment_id_; }
  [[nodiscard]] const std::optional<std::string>& server() const { return server_; }
  [[nodiscard]] const std::optional<std::string>& commit_author() const { return commit_author_; }
  [[nodiscard]] const http::HeaderList& extra_headers() const { return extra_headers_; }
  [[nodiscard]] bool has_token_refresher() const { return refresher_ != nullptr; }
  /// The current token.
  [[nodiscard]] std::string token() const { return token_->read(); }

  /// ("authorization", "Bearer {token}"), then "x-orvik-env-id" and
  /// "x-orvik-server" when set, then the extra headers in order.
  [[nodiscard]] http::HeaderList headers() const override;

  /// Serialised by the refresh lock. When the token has changed since
  /// `rejected` was built, true without calling the refresher, so concurrent
  /// rejections of one token cause one refresher call. An empty new token is
  /// refused ("token refresher returned an empty token") and the old one kept.
  [[nodiscard]] runtime::Task<Result<bool>> refresh_rejected(http::HeaderList rejected) const override;

 private:
  std::shared_ptr<runtime::RwLocked<std::string>> token_;
  std::optional<std::string> environment_id_;
  std::optional<std::string> server_;
  std::optional<std::string> commit_author_;
  http::HeaderList extra_headers_;
  std::shared_ptr<const TokenRefresher> refresher_;
  runtime::AsyncMutex refresh_lock_;
};

/// The value of the first header named "authorization" (any letter case).
[[nodiscard]] std::optional<std::string> authorization_header(const http::HeaderList& headers);

/// A request with the session's headers; after a 401, one refresh and, when
/// it says so, one resend with fresh headers. No response: a Transport error.
[[nodiscard]] runtime::Task<Result<http::HttpResponse>> authenticated_request(
    const http::HttpClient& transport, const BearerSession& session, http::HttpMethod method, std::string url,
    std::optional<http::SharedBytes> body = std::nullopt);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TRANSPORT_SESSION_H_
