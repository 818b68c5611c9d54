#include "protos/well_known.h"

// The codec of each message is compiled here once.
ORVIK_WIRE_INSTANTIATE_MESSAGE(orvik::protos::Timestamp);
