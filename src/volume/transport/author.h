#ifndef ORVIK_VOLUME_TRANSPORT_AUTHOR_H_
#define ORVIK_VOLUME_TRANSPORT_AUTHOR_H_

#include <optional>
#include <string>

#include "http/http_client.h"
#include "runtime/task.h"
#include "volume/error.h"
#include "volume/transport/session.h"

namespace orvik::volume {

/// Who the service says the caller is.
struct WhoAmI {
  std::string user;
  std::string environment_id;
};

/// GET "{base URL without trailing '/'}/v1/who-am-i" as an authenticated
/// request. On 2xx: the body's "user" and, unless the session has an
/// environment id, the body's "environment_id"; nothing when either is
/// missing. Other statuses: nothing (logged at debug level). A failed
/// request or refresh is an error.
[[nodiscard]] runtime::Task<Result<std::optional<WhoAmI>>> whoami_author(const http::HttpClient& transport,
                                                                         const BearerSession& session,
                                                                         std::string base_url);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_TRANSPORT_AUTHOR_H_
