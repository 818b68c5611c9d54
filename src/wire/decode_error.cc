/*
 * Builds the full error text: the fixed prefix, one "message.field: " per path frame with the
 * innermost first, then the reason.
 */
#include "wire/decode_error.h"

namespace orvik::wire {

std::string DecodeError::message() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const Frame& frame : path_) {
    text.append(frame.message).append(".").append(frame.field).append(": ");
  }
  text += reason_;
  return text;
}

}  // namespace orvik::wire
