#ifndef ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_
#define ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_

#include "remote_call/client.h"

namespace orvik::python {

/// Installs the service-auth step of connecting for every RemoteCallClient
/// constructed afterwards (see remote_call::ServiceAuthStarter). Until one is
/// installed, a client given auth_endpoint and exchange_token fails to
/// connect with "service auth error: service authentication is not available
/// in this build". Call it from module initialisation, before any client.
void set_remote_call_service_auth_starter(remote_call::ServiceAuthStarter starter);

}  // namespace orvik::python

#endif  // ORVIK_PYTHON_REMOTE_CALL_CLIENT_H_
