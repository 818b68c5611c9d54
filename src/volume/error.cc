/*
 * Maps Connect status codes to and from their wire names through one table whose order matches the
 * enum's numbering, and renders service and volume errors as text. wire_name indexes the table by
 * the code's number, and from_wire_str scans it linearly and returns Unknown when nothing matches.
 * VolumeClientError::to_string prefixes transport, encoding and decoding texts and defers Rpc
 * errors to ConnectError's "code: message" form.
 */
#include "volume/error.h"

#include <array>

namespace orvik::volume {
namespace {

constexpr std::array<std::string_view, 16> kWireNames = {
    "canceled",          "unknown",        "invalid_argument",    "deadline_exceeded",
    "not_found",         "already_exists", "permission_denied",   "resource_exhausted",
    "failed_precondition", "aborted",      "out_of_range",        "unimplemented",
    "internal",          "unavailable",    "data_loss",           "unauthenticated",
};

}  // namespace

std::string_view wire_name(ConnectCode code) {
  const auto index = static_cast<std::size_t>(code);
  // An out-of-range number, which only a cast can produce, reads as "unknown" instead of indexing
  // past the table.
  return index < kWireNames.size() ? kWireNames[index] : std::string_view("unknown");
}

ConnectCode from_wire_str(std::string_view text) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == text) return static_cast<ConnectCode>(i);
  }
  return ConnectCode::kUnknown;
}

std::string ConnectError::to_string() const {
  std::string out(wire_name(code));
  out += ": ";
  out += message;
  return out;
}

std::string VolumeClientError::to_string() const {
  switch (kind_) {
    case Kind::kRpc:
      return error_.to_string();
    case Kind::kTransport:
      return "transport error: " + error_.message;
    case Kind::kEncode:
      return "encoding error: " + error_.message;
    case Kind::kDecode:
      return "decoding error: " + error_.message;
  }
  return error_.message;
}

bool is_browser_fetch_failure(std::string_view text) {
  return text.find("Failed to fetch") != std::string_view::npos || text.find("TypeError") != std::string_view::npos;
}

}  // namespace orvik::volume
