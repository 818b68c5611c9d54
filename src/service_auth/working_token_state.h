#ifndef ORVIK_SERVICE_AUTH_WORKING_TOKEN_STATE_H_
#define ORVIK_SERVICE_AUTH_WORKING_TOKEN_STATE_H_

#include <optional>
#include <string>

#include "runtime/rw_locked.h"

namespace orvik::service_auth {

/// The current "authorization" value ("Bearer {working token}"), absent until
/// the first successful exchange. Every call reads it under the shared lock;
/// a refresh takes the exclusive lock only to swap in the new value.
using WorkingTokenState = runtime::RwLocked<std::optional<std::string>>;

}  // namespace orvik::service_auth

#endif  // ORVIK_SERVICE_AUTH_WORKING_TOKEN_STATE_H_
