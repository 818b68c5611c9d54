/*
 * Asks the service who the authenticated caller is and turns a 2xx JSON reply into a user and
 * environment id. `whoami_author` copies its arguments into the `whoami_impl` coroutine. Statuses
 * other than 2xx, or missing fields, give an empty optional rather than an error.
 */
#include "volume/transport/author.h"

#include <utility>

#include "logging/log.h"
#include "volume/log_targets.h"
#include "volume/transport/connect_codec.h"

namespace orvik::volume {
namespace {

// The transport and session are taken by value, so the coroutine owns copies and does not refer to
// the caller's objects.
runtime::Task<Result<std::optional<WhoAmI>>> whoami_impl(http::HttpClient transport, BearerSession session,
                                                         std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string url = base_url + "/v1/who-am-i";
  Result<http::HttpResponse> answer =
      co_await authenticated_request(transport, session, http::HttpMethod::kGet, std::move(url));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A status outside 2xx is not an error; the caller receives no identity.
  if (answer->status < 200 || answer->status > 299) {
    ORVIK_LOG(logging::Level::Debug, kClientLogTarget, "who-am-i returned status ", answer->status);
    co_return std::optional<WhoAmI>();
  }
  std::optional<std::string> user = json_string_field(answer->body, "user");
  // The session's environment id takes precedence; the body's field is read only when the session
  // has none.
  std::optional<std::string> environment_id = session.environment_id();
  if (!environment_id) environment_id = json_string_field(answer->body, "environment_id");
  if (!user || !environment_id) co_return std::optional<WhoAmI>();
  WhoAmI who;
  who.user = std::move(*user);
  who.environment_id = std::move(*environment_id);
  co_return std::optional<WhoAmI>(std::move(who));
}

}  // namespace

runtime::Task<Result<std::optional<WhoAmI>>> whoami_author(const http::HttpClient& transport,
                                                           const BearerSession& session, std::string base_url) {
  return whoami_impl(transport, session, std::move(base_url));
}

}  // namespace orvik::volume
