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
  kCanceled = 0,
  kUnknown = 1,
  kInvalidArgument = 2,
  kDeadlineExceeded = 3,
  kNotFound = 4,
  kAlreadyExists = 5,
  kPermissionDenied = 6,
  kResourceExhausted = 7,
  kFailedPrecondition = 8,
  kAborted = 9,
  kOutOfRange = 10,
  kUnimplemented = 11,
  kInternal = 12,
  kUnavailable = 13,
  kDataLoss = 14,
  kUnauthenticated = 15,
};

/// The wire name of a code ("canceled" ... "unauthenticated"); also its display form.
[[nodiscard]] std::string_view wire_name(ConnectCode code);

/// The code whose wire name equals `text` exactly; any other text is Unknown.
[[nodiscard]] ConnectCode from_wire_str(std::string_view text);

/// A service error: its code and message.
struct ConnectError {
  ConnectCode code = ConnectCode::kUnknown;
  std::string message;

  /// "{wire name}: {message}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

/// The volume engine's error: a service answer (Rpc), or a Transport,
/// Encode or Decode failure with its text.
class VolumeClientError {
 public:
  enum class Kind : std::uint8_t { kRpc, kTransport, kEncode, kDecode };

  [[nodiscard]] static VolumeClientError rpc(ConnectError error) {
    return VolumeClientError(Kind::kRpc, std::move(error));
  }
  [[nodiscard]] static VolumeClientError rpc(ConnectCode code, std::string message) {
    return rpc(ConnectError{code, std::move(message)});
  }
  [[nodiscard]] static VolumeClientError transport(std::string text) {
    return VolumeClientError(Kind::kTransport, ConnectError{ConnectCode::kUnknown, std::move(text)});
  }
  [[nodiscard]] static VolumeClientError encode(std::string text) {
    return VolumeClientError(Kind::kEncode, ConnectError{ConnectCode::kUnknown, std::move(text)});
  }
  [[nodiscard]] static VolumeClientError decode(std::string text) {
    return VolumeClientError(Kind::kDecode, ConnectError{ConnectCode::kUnknown, std::move(text)});
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_rpc(ConnectCode code) const { return kind_ == Kind::kRpc && error_.code == code; }
  /// The code and message of an Rpc error. \pre kind() == Kind::kRpc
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

/// Whether a transport failure's text is a browser's fetch failure
/// ("Failed to fetch" or "TypeError"), which both delivery-failure messages
/// explain differently.
[[nodiscard]] bool is_browser_fetch_failure(std::string_view text);

}  // namespace orvik::volume

#endif  // ORVIK_VOLUME_ERROR_H_
