#include "protos/common_v1.h"

// The codec of each message is compiled here once.
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::common_v1::OrvikException);
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::common_v1::OrvikError);
