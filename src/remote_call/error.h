#ifndef ORVIK_REMOTE_CALL_ERROR_H_
#define ORVIK_REMOTE_CALL_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "grpc/status.h"

namespace orvik::remote_call {

/// gRPC status codes, numbered as on the wire; the same enumeration the gRPC
/// bridge reports.
using StatusCode = ::orvik::grpc::StatusCode;

/// CamelCase name of a code ("Unavailable"); numbers outside 0..16 read "Unknown".
[[nodiscard]] std::string_view status_code_name(int code);

/// A failed call's gRPC status as the engine keeps it.
struct CallStatus {
  int code = static_cast<int>(StatusCode::kUnknown);
  std::string message;
  /// Binary status details ("grpc-status-details-bin"), often empty.
  std::string details;
  /// Trailing metadata of the failed call, in arrival order.
  std::vector<std::pair<std::string, std::string>> metadata;

  /// "status: {code}, message: {message}, details: {details}, metadata: {metadata}".
  [[nodiscard]] std::string to_string() const;
};

/// The remote-call engine's single error type. The core never throws; every
/// operation returns `Result<T>`.
class RemoteCallError {
 public:
  enum class Kind {
    kInvalidEndpoint,
    kInvalidMetadataKey,
    kInvalidMetadataValue,
    kTransport,
    kStatus,
    kServiceAuth,
    kRemoteCall,
    kRuntime,
  };

  static RemoteCallError invalid_endpoint(std::string endpoint, std::string message);
  static RemoteCallError invalid_metadata_key(std::string key, std::string message);
  static RemoteCallError invalid_metadata_value(std::string key, std::string message);
  static RemoteCallError transport(std::string error);
  static RemoteCallError status(CallStatus status);
  static RemoteCallError status(StatusCode code, std::string message);
  static RemoteCallError service_auth(std::string message);
  static RemoteCallError remote_call(std::string message);
  static RemoteCallError runtime(std::string error);

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The gRPC status of a `kStatus` error; nullptr for every other kind.
  [[nodiscard]] const CallStatus* call_status() const;
  /// The error's text form, e.g. "gRPC status: status: Unavailable, ...".
  [[nodiscard]] std::string to_string() const;

 private:
  RemoteCallError(Kind kind, std::string subject, std::string message)
      : kind_(kind), subject_(std::move(subject)), message_(std::move(message)) {}

  Kind kind_;
  // Endpoint or metadata key for the kinds that name one; empty otherwise.
  std::string subject_;
  std::string message_;
  CallStatus status_;
};

template <class T>
using Result = std::expected<T, RemoteCallError>;

/// `uri` with the user information of its authority ("user:password@")
/// replaced by "***"; unchanged when it has none.
[[nodiscard]] std::string redact_userinfo(std::string_view uri);

/// Quotes text the way the status rendering shows strings: in double quotes,
/// with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace orvik::remote_call

#endif  // ORVIK_REMOTE_CALL_ERROR_H_
