#include "protos/server_v1.h"

// The codec of each message is compiled here once.
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::server_v1::GetInternalWorkingTokenRequest);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::server_v1::GetInternalWorkingTokenResponse);
