#ifndef ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_
#define ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_

#include "remote_call/client.h"

namespace orvik::python {

/// Replaces the service-auth step of connecting for every RemoteCallClient
/// constructed afterwards (see remote_call::ServiceAuthStarter); an empty
/// starter restores the real token exchange
/// (service_auth::make_service_auth_starter), which is the default.
/// \pre GIL must be held.
void set_remote_call_service_auth_starter(remote_call::ServiceAuthStarter starter);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_
