#ifndef ORVIK_VOLUME_ERROR_H_
#define ORVIK_VOLUME_ERROR_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvik::volume {

/// Connect status codes, numbered as on the wire.
enum class ConnectCode : std::uint8_t {
  Canceled = 0,
  Unknown = 1,
  InvalidArgument = 2,
  DeadlineExceeded = 3,
  NotFound = 4,
  AlreadyExists = 5,
  PermissionDenied = 6,
  ResourceExhausted = 7,
  FailedPrecondition = 8,
  Aborted = 9,
  OutOfRange = 10,
  Unimplemented = 11,
  Internal = 12,
  Unavailable = 13,
  DataLoss = 14,
  Unauthenticated = 15,
};

/// The wire name of a code ("canceled" ... "unauthenticated"); also its display form.
[[nodiscard]] std::string_view wire_name(ConnectCode code);

/// The code whose wire name equals `text` exactly; any other text is Unknown.
[[nodiscard]] ConnectCode from_wire_str(std::string_view text);

/// A service error: its code and message.
struct ConnectError {
  ConnectCode code = ConnectCode::Unknown;
  std::string message;

  /// "{wire name}: {message}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

/// The volume engine's error: a service answer (Rpc), or a Transport,
/// Encode or Decode failure with its text.
class VolumeClientError {
 public:
  enum class Kind : std::uint8_t { Rpc, Transport, Encode, Decode };

  [[nodiscard]] static VolumeClientError rpc(ConnectError error) {
    return VolumeClientError(Kind::Rpc, std::move(error));
  }
  [[nodiscard]] static VolumeClientError rpc(ConnectCode code, std::string message) {
    return rpc(ConnectError{code, std::move(message)});
  }
  [[nodiscard]] static VolumeClientError transport(std::string text) {
    return VolumeClientError(Kind::Transport, ConnectError{ConnectCode::Unknown, std::move(text)});
  }
  [[nodiscard]] static VolumeClientError encode(std::string text) {
    return VolumeClientError(Kind::Encode, ConnectError{ConnectCode::Unknown, std::move(text)});
  }
  [[nodiscard]] static VolumeClientError decode(std::string text) {
    return VolumeClientError(Kind::Decode, ConnectError{ConnectCode::Unknown, std::move(text)});
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_rpc(ConnectCode code) const { return kind_ == Kind::Rpc && error_.code == code; }
  /// The code and message of an Rpc error. \pre kind() == Kind::Rpc
  [[nodiscard]] const ConnectError& connect_error() const { return error_; }
  /// The payload text: the message of an Rpc error, the text of the others.
  [[nodiscard]] const std::string& message() const { return error_.message; }

  /// Rpc: "{code}: {message}"; Transport: "transport error: {text}";
  /// Encode: "encoding error: {text}"; Decode: "decoding error: {text}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const VolumeClientError&, const VolumeClientError&) = default;

 private:
  VolumeClientError(Kind kind, ConnectError error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  ConnectError error_;
};

template <class T>
using Result = std::expected<T, VolumeClientError>;

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_ERROR_H_
