#include "protos/runtime_v1.h"

// The codec of each message is compiled here once; other files see the
// extern declarations of the header.
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::RemoteCallInput);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::EnqueueRemoteCallRequest);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::EnqueueRemoteCallResponse);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::PollRemoteCallRequest);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::PollRemoteCallResponse);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::CallFunctionRequest);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::CallFunctionResponse);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::PurgeQueueRequest);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::runtime_v1::PurgeQueueResponse);
