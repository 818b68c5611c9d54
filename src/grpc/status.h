#ifndef ORVIK_GRPC_STATUS_H_
#define ORVIK_GRPC_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::grpc {

/// gRPC status codes (same numbers as grpc::StatusCode).
enum class StatusCode : std::int32_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

/// The code's CamelCase name ("Ok", "Unavailable", ...); "Unknown" for
/// numbers outside 0..16.
[[nodiscard]] std::string_view status_code_name(StatusCode code) noexcept;

/// Ordered (key, value) pairs as they travel on the wire.
using Metadata = std::vector<std::pair<std::string, std::string>>;

/// The final status of a call, with what the server sent along with it.
struct CallStatus {
  StatusCode code = StatusCode::kOk;
  std::string message;
  std::string details;         // binary error details (grpc-status-details-bin)
  Metadata initial_metadata;   // response headers
  Metadata trailing_metadata;  // response trailers

  [[nodiscard]] bool ok() const noexcept { return code == StatusCode::kOk; }
};

}  // namespace orvik::grpc

#endif  // ORVIK_GRPC_STATUS_H_
